#pragma once

#include <ctime>

// The broken-down time of a calendar date and time of day, as written
// (month 1..12); nothing else in it is set.
inline tm utcTm(int year, int month, int day, int hour, int minute, int second) {
  tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  return t;
}

// The Unix seconds of a calendar date and time of day in UTC.
inline time_t utcSeconds(int year, int month, int day, int hour, int minute, int second) {
  tm t = utcTm(year, month, day, hour, minute, second);
  return timegm(&t);
}
