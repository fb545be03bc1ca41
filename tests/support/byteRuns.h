#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// n bytes counting up from first, wrapping after 255.
inline std::vector<uint8_t> bytesFrom(int n, int first = 0) {
  std::vector<uint8_t> v(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) v[static_cast<std::size_t>(i)] = static_cast<uint8_t>(first + i);
  return v;
}

// 0x00 to 0xFF once each, in order: what a transport must carry untouched.
inline std::vector<uint8_t> allByteValues() { return bytesFrom(256); }
