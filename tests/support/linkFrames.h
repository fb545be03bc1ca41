#pragma once

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "link/MorvathPacket.h"
#include "link/linkFrame.h"
#include "support/TempDir.h"

// Link frames built byte by byte, the way a recorder sends them, and small
// helpers to break one: bump a byte, fix the check again, drop the tail.

constexpr uint32_t kTestRecorder = 0x01000001;  // a valid recorder serial
constexpr uint32_t kTestHub = 0x00000001;       // the hub's own id in the tests

inline void appendLe(std::vector<uint8_t>& out, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Header, payload and check; payloadLen is the payload's size unless given.
inline std::vector<uint8_t> makeFrame(uint8_t type, uint32_t from, uint8_t seq,
                                      const std::vector<uint8_t>& payload = {},
                                      uint32_t to = kTestHub, uint32_t time = 734140800,
                                      int payloadLen = -1) {
  std::vector<uint8_t> f;
  f.push_back(0x55);
  f.push_back(type);
  appendLe(f, payloadLen < 0 ? static_cast<uint32_t>(payload.size()) : static_cast<uint32_t>(payloadLen), 2);
  appendLe(f, from, 4);
  appendLe(f, to, 4);
  appendLe(f, time, 4);
  f.push_back(seq);
  f.insert(f.end(), payload.begin(), payload.end());
  appendLe(f, linkCheck(f.data(), f.size()), 4);
  return f;
}

// A packet's payload as text; empty when it has none.
inline std::string payloadOf(const MorvathPacket& pkt) {
  return pkt.payloadLen == 0 ? std::string()
                             : std::string(reinterpret_cast<const char*>(pkt.payload.get()), pkt.payloadLen);
}

inline std::vector<uint8_t> bytesOf(const std::string& text) {
  return std::vector<uint8_t>(text.begin(), text.end());
}

// Rewrites the last four bytes as the check of everything before them.
inline void fixCheck(std::vector<uint8_t>& frame) {
  frame.resize(frame.size() - 4);
  appendLe(frame, linkCheck(frame.data(), frame.size()), 4);
}

inline std::vector<uint8_t> concat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Record `index` (512 bytes) of a file of the shared MiniSEED recordings;
// empty when the file is missing.
inline std::vector<uint8_t> sharedRecord(const std::string& name, int index = 0) {
  std::ifstream in(sharedDataDir() + "mseed/" + name, std::ios::binary);
  std::vector<uint8_t> all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t at = static_cast<std::size_t>(index) * 512;
  if (all.size() < at + 512) return {};
  return std::vector<uint8_t>(all.begin() + static_cast<std::ptrdiff_t>(at),
                              all.begin() + static_cast<std::ptrdiff_t>(at + 512));
}
