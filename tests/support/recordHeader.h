#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <vector>

// Re-stamping the fixed header of a real big-endian record, so that tests,
// the recorder simulator and the benchmarks send real data as a recorder of
// their own would.

inline void putBe16(std::vector<uint8_t>& r, std::size_t at, int v) {
  r[at] = static_cast<uint8_t>((v >> 8) & 0xFF);
  r[at + 1] = static_cast<uint8_t>(v & 0xFF);
}

inline int getBe16(const std::vector<uint8_t>& r, std::size_t at) {
  return (r[at] << 8) | r[at + 1];
}

// A code left-aligned in its blank-padded field, cut to the field.
inline void putCode(std::vector<uint8_t>& r, std::size_t at, std::size_t width, const char* code) {
  const std::size_t length = std::strlen(code);
  for (std::size_t i = 0; i < width; ++i) r[at + i] = static_cast<uint8_t>(i < length ? code[i] : ' ');
}

// Rewrites the record's codes, its start time (microseconds since 1970,
// kept to 100 µs as the format holds) and its rate (a whole number of
// samples per second, multiplier 1); no time correction is left to apply.
// Returns the time just after its last sample, where the next record of
// the channel starts.
inline int64_t restampRecord(std::vector<uint8_t>& rec, int64_t startMicros, int rate, const char* network,
                             const char* station, const char* location, const char* channel) {
  putCode(rec, 8, 5, station);
  putCode(rec, 13, 2, location);
  putCode(rec, 15, 3, channel);
  putCode(rec, 18, 2, network);
  startMicros -= startMicros % 100;
  const time_t seconds = static_cast<time_t>(startMicros / 1000000);
  tm t{};
  gmtime_r(&seconds, &t);
  putBe16(rec, 20, t.tm_year + 1900);
  putBe16(rec, 22, t.tm_yday + 1);
  rec[24] = static_cast<uint8_t>(t.tm_hour);
  rec[25] = static_cast<uint8_t>(t.tm_min);
  rec[26] = static_cast<uint8_t>(t.tm_sec);
  rec[27] = 0;
  putBe16(rec, 28, static_cast<int>((startMicros % 1000000) / 100));
  putBe16(rec, 32, rate);
  putBe16(rec, 34, 1);
  rec[36] = 0;  // activity flags: no time correction to apply
  std::memset(&rec[40], 0, 4);
  return startMicros + static_cast<int64_t>(getBe16(rec, 30)) * 1000000 / rate;
}
