#pragma once

#include <cstdint>

// The IEEE 802.3 CRC-32, 0 for no bytes. An overload of zlib's three-argument
// crc32, which computes it.
uint32_t crc32(const uint8_t* data, uint32_t n);
