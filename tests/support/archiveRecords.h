#pragma once

#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "link/MorvathPacket.h"
#include "support/linkFrames.h"

// A real 512-byte record of the shared recordings (XX.TEST..BHZ, Steim-1,
// big-endian) re-stamped as a recorder's record: codes, start time, rate
// and sample count rewritten in the fixed header, so that a record of rate r
// and r samples spans one second.
struct RecordFields {
  const char* station = "STA";
  const char* network = "XX";
  const char* channel = "HHZ";
  const char* location = "";
  int64_t startMicros = 0;  // Unix microseconds
  int rate = 100;           // samples per second (factor; multiplier 1)
  int samples = -1;         // -1: as many as the rate (one second)
};

inline void putBe16(std::vector<uint8_t>& r, std::size_t at, int v) {
  r[at] = static_cast<uint8_t>((v >> 8) & 0xFF);
  r[at + 1] = static_cast<uint8_t>(v & 0xFF);
}

inline void putCode(std::vector<uint8_t>& r, std::size_t at, std::size_t width, const char* code) {
  for (std::size_t i = 0; i < width; ++i) {
    r[at + i] = static_cast<uint8_t>(i < std::strlen(code) ? code[i] : ' ');
  }
}

inline std::vector<uint8_t> makeRecord(const RecordFields& fields) {
  std::vector<uint8_t> r = sharedRecord("XX.TEST..BHZ.steim1.512.mseed", 0);
  if (r.empty()) return r;
  putCode(r, 8, 5, fields.station);
  putCode(r, 13, 2, fields.location);
  putCode(r, 15, 3, fields.channel);
  putCode(r, 18, 2, fields.network);
  const time_t seconds = static_cast<time_t>(fields.startMicros / 1000000);
  const int64_t micros = fields.startMicros % 1000000;
  tm t{};
  gmtime_r(&seconds, &t);
  putBe16(r, 20, t.tm_year + 1900);
  putBe16(r, 22, t.tm_yday + 1);
  r[24] = static_cast<uint8_t>(t.tm_hour);
  r[25] = static_cast<uint8_t>(t.tm_min);
  r[26] = static_cast<uint8_t>(t.tm_sec);
  r[27] = 0;
  putBe16(r, 28, static_cast<int>(micros / 100));
  putBe16(r, 30, fields.samples >= 0 ? fields.samples : fields.rate);
  putBe16(r, 32, fields.rate);
  putBe16(r, 34, 1);
  r[40] = r[41] = r[42] = r[43] = 0;  // no time correction
  return r;
}

// A MINSEED packet around a record (its sender id the recorder serial).
inline MorvathPacket minseedPacket(const std::vector<uint8_t>& record, uint32_t serial = 0xabcd) {
  MorvathPacket p;
  p.setData(kPacketMinSeed, serial, 0, 1, record.data(), static_cast<int>(record.size()));
  return p;
}
