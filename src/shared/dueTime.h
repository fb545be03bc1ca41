#pragma once

#include <ctime>

// Waits stored as a next-due time survive a backward step of the wall clock:
// a due time further ahead of now than the longest lead its owner ever sets
// can only come from a clock that went back, so it counts as due now.
// The three times share one unit (seconds, or milliseconds as time_t).
inline bool isDueNow(time_t now, time_t due, time_t maxLead) {
  return now >= due || due - now > maxLead;
}

// A last-done time in the future likewise means the clock went back: the
// interval counts as elapsed.
inline bool hasElapsed(time_t now, time_t last, time_t interval) {
  return last > now || now - last >= interval;
}
