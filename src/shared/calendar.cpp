/*
 * Converts between time_t and broken-down fields in UTC or local time, adds amounts to broken-down
 * times, and formats and parses timestamp text. The reentrant _r calls need no lock; only
 * formatTimeUtc, which reads gmtime's shared buffer, takes timeMutex.
 */
#include "shared/calendar.h"

#include <climits>
#include <ctime>
#include <mutex>

#include "shared/Clock.h"
#include "shared/printing.h"

std::mutex timeMutex;

namespace {

// Saturates, so adding a large amount to a field cannot overflow int: tm_mday 30 plus INT_MAX days
// stays at INT_MAX.
int clampToInt(long long v) {
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

void addFields(const tm* in, tm* out, int years, int months, int days, int hours, int minutes,
               int seconds) {
  *out = *in;
  // Fields may leave their ranges here (tm_mon 14, tm_sec -5); the caller's mktime or timegm then
  // normalises them, carrying into the next field.
  out->tm_year = clampToInt(static_cast<long long>(out->tm_year) + years);
  out->tm_mon = clampToInt(static_cast<long long>(out->tm_mon) + months);
  out->tm_mday = clampToInt(static_cast<long long>(out->tm_mday) + days);
  out->tm_hour = clampToInt(static_cast<long long>(out->tm_hour) + hours);
  out->tm_min = clampToInt(static_cast<long long>(out->tm_min) + minutes);
  out->tm_sec = clampToInt(static_cast<long long>(out->tm_sec) + seconds);
}

}  // namespace

void gmtimeSafe(tm* out, time_t t) {
  if (out == nullptr) return;
  if (t < 0) t = 0;
  // A failed conversion leaves every field zero rather than partly filled.
  if (gmtime_r(&t, out) == nullptr) *out = tm{};
  out->tm_isdst = -1;
}

void nowUtcTm(tm* out) {
  gmtimeSafe(out, clockNowSeconds());
}

char* formatTimeUtc(char* buf, time_t t) {
  std::lock_guard<std::mutex> lock(timeMutex);
  const tm* utc = gmtime(&t);
  // strftime returns 0 when the text does not fit in 20 bytes, and buf then comes out empty.
  if (utc == nullptr || strftime(buf, 20, "%Y-%m-%d %H:%M:%S", utc) == 0) buf[0] = '\0';
  return buf;
}

void localtimeCopy(time_t t, tm* out) {
  if (out == nullptr) return;
  if (localtime_r(&t, out) == nullptr) *out = tm{};
}

tm* addToTm(const tm* in, tm* out, int years, int months, int days, int hours, int minutes,
            int seconds) {
  addFields(in, out, years, months, days, hours, minutes, seconds);
  mktime(out);
  if (out->tm_year <= 110) printMsg("Huh?  year=%d\n", out->tm_year);
  return out;
}

tm* addToTmUtc(const tm* in, tm* out, int years, int months, int days, int hours, int minutes,
               int seconds) {
  addFields(in, out, years, months, days, hours, minutes, seconds);
  const time_t t = timegm(out);
  if (gmtime_r(&t, out) != nullptr) out->tm_isdst = 0;
  if (out->tm_year <= 110) printMsg("Huh?  year=%d\n", out->tm_year);
  return out;
}

time_t parseTimestamp(const char* text) {
  tm parsed{};
  if (text != nullptr) strptime(text, "%Y-%m-%d %H%M %S", &parsed);
  return timegm(&parsed);
}
