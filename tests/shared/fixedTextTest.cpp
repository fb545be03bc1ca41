/*
 * Checks the bounded text helpers, the path-code checks and the clock seam through tables of
 * cases. Each row is traced by its label, so a failing row names itself. The text cases pin the
 * cut points at a destination's size, and the clock case swaps in a fake for one scope only.
 */
#include "shared/fixedText.h"

#include <string>

#include <gtest/gtest.h>

#include "shared/Clock.h"
#include "shared/safeName.h"
#include "support/FakeClock.h"

TEST(FixedText, CopyCutKeepsTheEdgeLengths) {
  struct Row { const char* why; std::string src; std::string kept; bool whole; };
  const Row rows[] = {
      {"N-2 characters fit", "abc", "abc", true},
      {"N-1 characters fit exactly", "abcd", "abcd", true},
      {"N characters are cut by one", "abcde", "abcd", false},
      {"null copies as empty", "", "", true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    // Five bytes hold four characters and the terminator, so "abcde" keeps "abcd" and copyCut
    // returns false, while "abcd" still fits whole.
    char dst[5];
    EXPECT_EQ(r.whole, copyCut(dst, r.src.c_str()));
    EXPECT_EQ(r.kept, std::string(dst));
  }
  char dst[5];
  EXPECT_TRUE(copyCut(dst, nullptr));
  EXPECT_STREQ("", dst);
}

TEST(FixedText, FormatCutSaysWhenItCut) {
  char dst[6];
  // "12-ab" is five characters and fits six bytes; "123-ab" needs seven, so it is cut to "123-a"
  // and formatCut reports false.
  EXPECT_TRUE(formatCut(dst, sizeof dst, "%d-%s", 12, "ab"));
  EXPECT_STREQ("12-ab", dst);
  EXPECT_FALSE(formatCut(dst, sizeof dst, "%d-%s", 123, "ab"));
  EXPECT_STREQ("123-a", dst);
}

TEST(SafeName, RefusesWhatCouldLeaveItsFolder) {
  struct Row { const char* code; bool safe; };
  const Row rows[] = {
      {"COLA", true}, {"", true}, {"IU", true}, {"a.b", true},
      {"a/b", false}, {"a\\b", false}, {"..", false}, {"x..y", false}, {".", false},
      {"ab\ncd", false}, {"\x7f", false}, {"\xc3\xa9", false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.code);
    // A single dot inside a code passes; any separator, a "." or ".." run, a control byte, 0x7F or
    // any byte above 0x7F refuses it.
    EXPECT_EQ(r.safe, isSafePathCode(r.code));
  }
  EXPECT_FALSE(isSafePathCode(nullptr));
}

TEST(SafeName, ParentElementsInEitherSeparator) {
  const struct {
    const char* path;
    bool climbs;
  } rows[] = {
      {"..", true},          {"../x", true},     {"a/../b", true},  {"a\\..\\b", true},
      {"a/..", true},        {"a/b", false},     {"..a/b", false},  {"a../b", false},
      {"...", false},        {"", false},        {"./a", false},    {"a//b", false},
  };
  // Only ".." standing as a whole element counts, with '/' or '\\' as separator; "..a", "a.." and
  // "..." do not.
  for (const auto& r : rows) EXPECT_EQ(r.climbs, hasParentElement(r.path)) << r.path;
  EXPECT_FALSE(hasParentElement(nullptr));
}

TEST(SafeName, PrintableCodeMasksAndCuts) {
  const struct {
    const char* code;
    std::size_t size;
    const char* shown;
  } rows[] = {
      {"AB~ C", 10, "AB~ C"},         {"A\x01" "B\x7F\x80\xFF", 10, "A?B???"},
      {"ABCDEFG", 4, "ABC"},          {"\n\t", 10, "??"},
      {nullptr, 10, ""},              {"ABC", 1, ""},
  };
  for (const auto& r : rows) {
    char out[10];
    // Bytes outside printable ASCII become '?' and the text is cut to size minus one: size 4 shows
    // "ABC", size 1 shows nothing.
    printableCode(r.code, out, r.size);
    EXPECT_STREQ(r.shown, out) << (r.code == nullptr ? "null" : r.code);
  }
}

TEST(ClockSeam, FakeClockAnswersAndRecordsSleeps) {
  {
    // The fake starts at 5,000,000 microseconds, so seconds read 5; the 30-second sleep only
    // advances it to 35,000,000 and is recorded.
    FakeClock fake(5000000);
    EXPECT_EQ(5, clockNowSeconds());
    clockSleepMicros(30000000);
    EXPECT_EQ(35000000, clockNowMicros());
    EXPECT_EQ(std::vector<int64_t>{30000000}, fake.sleeps());
  }
  EXPECT_GT(clockNowSeconds(), 1700000000);  // the real clock is back
}
