/*
 * Computes CRC-32 with zlib from seed 0; null or empty input gives 0.
 */
#include "shared/crc32.h"

#include <cstdint>
#include <zlib.h>

uint32_t crc32(const uint8_t* data, uint32_t n) {
  if (data == nullptr || n == 0) return 0;
  return static_cast<uint32_t>(::crc32(0L, data, n));
}
