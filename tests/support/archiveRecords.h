#pragma once

#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "link/MorvathPacket.h"
#include "support/linkFrames.h"
#include "support/recordHeader.h"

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

inline std::vector<uint8_t> makeRecord(const RecordFields& fields) {
  std::vector<uint8_t> r = sharedRecord("XX.TEST..BHZ.steim1.512.mseed", 0);
  if (r.empty()) return r;
  putBe16(r, 30, fields.samples >= 0 ? fields.samples : fields.rate);
  restampRecord(r, fields.startMicros, fields.rate, fields.network, fields.station, fields.location,
                fields.channel);
  return r;
}

// A MINSEED packet around a record (its sender id the recorder serial).
inline MorvathPacket minseedPacket(const std::vector<uint8_t>& record, uint32_t serial = 0xabcd) {
  MorvathPacket p;
  p.setData(kPacketMinSeed, serial, 0, 1, record.data(), static_cast<int>(record.size()));
  return p;
}
