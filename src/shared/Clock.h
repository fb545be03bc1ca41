#pragma once

#include <cstdint>
#include <ctime>

// The one seam for time: every wall-clock read, every elapsed-time read and
// every sleep of the hub goes through the active Clock, so tests can run the
// hub's waits instantly and assert what was asked for. The real clock is
// active by default.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual int64_t nowMicros() = 0;               // microseconds since 1970-01-01 UTC
  virtual void sleepMicros(int64_t micros) = 0;  // exact; callers round as they need
  // Microseconds from an arbitrary start, never stepped when the wall clock
  // is set: for measuring how long something lasted. A clock that models no
  // steps may answer its wall reading.
  virtual int64_t monotonicMicros() { return nowMicros(); }
};

// Makes clock the active one (nullptr restores the real clock) and returns the
// previous one. The caller keeps ownership and must outlive its use.
Clock* setClock(Clock* clock);

int64_t clockNowMicros();
time_t clockNowSeconds();
int64_t clockMonotonicMicros();
void clockSleepMicros(int64_t micros);
