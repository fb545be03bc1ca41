#pragma once

#include <cstddef>
#include <cstdint>

// The byte layout of one link frame, written field by field, little-endian:
//
//   offset  size  field
//        0     1  header byte 0x55
//        1     1  packet type
//        2     2  payload length
//        4     4  sender id ("from")
//        8     4  receiver id ("to")
//       12     4  seconds since 2000-01-01 00:00:00 UTC
//       16     1  sequence number
//       17     n  payload
//     17+n     4  check over the header and the payload

constexpr uint8_t kFrameHeaderByte = 0x55;
constexpr int kFrameTypeOffset = 1;
constexpr int kFrameLengthOffset = 2;
constexpr int kFrameFromOffset = 4;
constexpr int kFrameToOffset = 8;
constexpr int kFrameTimeOffset = 12;
constexpr int kFrameSeqOffset = 16;
constexpr int kFrameHeaderSize = 17;
constexpr int kFrameCheckSize = 4;
constexpr int kFrameOverhead = kFrameHeaderSize + kFrameCheckSize;  // 21
constexpr int kMaxPayload = 2099;                                   // the most either side sends
constexpr int kMaxFrameSize = kFrameOverhead + kMaxPayload;         // 2120

// Recorder serials are the sender ids 0x01000000 to 0x03FFFFFF.
constexpr uint32_t kFirstRecorderId = 0x01000000;
constexpr uint32_t kRecorderIdSpan = 0x02FFFFFF;

// Unix time of 2000-01-01 00:00:00 UTC, the origin of frame times.
constexpr int64_t kEpoch2000 = 946684800;

inline uint16_t getLe16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
inline uint32_t getLe32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
inline void putLe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void putLe32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

// The frame check, continued from check over n more bytes: for every byte b,
// check = rotate-right-32(check XOR b, 8). Starting from 0 over 'abc' it
// gives 0x63626100.
uint32_t linkCheck(const uint8_t* bytes, std::size_t n, uint32_t check = 0);

// Whether id is a recorder serial (0x01000000 to 0x03FFFFFF).
inline bool isRecorderId(uint32_t id) {
  return id - kFirstRecorderId <= kRecorderIdSpan;  // unsigned: ids below wrap far above
}
