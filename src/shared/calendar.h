#pragma once

#include <ctime>
#include <mutex>

// Calendar conversion and time text: broken-down UTC and local times, adding
// to them, and the timestamp texts of the hub's files.

// Held around every use of the runtime's shared calendar buffer (gmtime,
// localtime) together with the strftime that reads it.
extern std::mutex timeMutex;

// UTC broken-down time of t (t <= 0 taken as 0), tm_isdst = -1. No lock.
void gmtimeSafe(tm* out, time_t t);
void nowUtcTm(tm* out);
// "%Y-%m-%d %H:%M:%S" of t in UTC into buf (at least 20 bytes); returns buf.
char* formatTimeUtc(char* buf, time_t t);
// Local broken-down time of t, all fields. No lock.
void localtimeCopy(time_t t, tm* out);
// Copies in to out, adds the amounts and normalises out as local time
// (mktime). A result at or before year 2010 prints "Huh?  year=%d\n".
tm* addToTm(const tm* in, tm* out, int years, int months, int days, int hours, int minutes,
            int seconds);
// The same for UTC fields: normalised with timegm, so no daylight-saving
// hour of the local zone can shift the result. tm_isdst comes out 0.
tm* addToTmUtc(const tm* in, tm* out, int years, int months, int days, int hours, int minutes,
               int seconds);
// "%Y-%m-%d %H%M %S" (e.g. "2023-04-07 1432 05") read as UTC; fields that
// do not match stay 0. Never fails.
time_t parseTimestamp(const char* text);
