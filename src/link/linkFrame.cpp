#include "link/linkFrame.h"

uint32_t linkCheck(const uint8_t* bytes, std::size_t n, uint32_t check) {
  if (bytes == nullptr) return check;
  // Four rotations of 8 bits bring the check back where it was, so four bytes
  // in a row, from any starting value, simply XOR their little-endian word
  // into it. The byte rule below handles what is left.
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) check ^= getLe32(bytes + i);
  for (; i < n; ++i) {
    const uint32_t c = check ^ bytes[i];
    check = (c >> 8) | (c << 24);
  }
  return check;
}
