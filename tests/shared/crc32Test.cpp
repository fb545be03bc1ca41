/*
 * Feeds crc32 four strings, each by pointer and strlen length so the terminator is never included,
 * and compares every result with its known value; the empty input must give zero.
 */
#include "shared/crc32.h"

#include <cstring>

#include <gtest/gtest.h>

TEST(Crc32, KnownValues) {
  struct Row {
    const char* text;
    uint32_t crc;
  };
  // The standard check values of the IEEE 802.3 CRC-32.
  const Row rows[] = {
      {"", 0x00000000},
      {"a", 0xE8B7BE43},
      {"123456789", 0xCBF43926},
      {"The quick brown fox jumps over the lazy dog", 0x414FA339},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(r.crc, crc32(reinterpret_cast<const uint8_t*>(r.text),
                           static_cast<uint32_t>(std::strlen(r.text))));
  }
}
