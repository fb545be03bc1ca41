/*
 * Checks isFirmwareImageName against a table of paths. The table expects true only when the last
 * path element contains "Morvath" with that exact capitalisation and ends in exactly ".bin". An
 * empty string or a trailing slash gives false.
 */
#include "link/firmwareImage.h"

#include <gtest/gtest.h>

TEST(FirmwareImageName, OnlyTheLastElementCounts) {
  struct Row {
    const char* path;
    bool image;
  };
  const Row rows[] = {
      {"/up/AB01.01000001/Morvath.bin", true},
      {"/up/AB01.01000001/sub/fw_Morvath_v2.bin", true},
      {"Morvath.bin", true},
      {"/up/AB01.01000001/Morvath.bin.md5", false},
      {"/up/AB01.01000001/sub/notes-Morvath.bin.txt", false},
      {"/up/AB01.01000001/Morvath/readme.bin", false},
      {"/up/AB01.01000001/Morvath.binary", false},
      {"/up/AB01.01000001/morvath.bin", false},
      {"/up/AB01.01000001/Morvath.bin/", false},
      {"", false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.path);
    EXPECT_EQ(r.image, isFirmwareImageName(r.path));
  }
  // A null pointer is a separate case from the empty string, and it must also give false.
  EXPECT_FALSE(isFirmwareImageName(nullptr));
}
