/*
 * Table-driven checks of the small C-string helpers. trimTail trims trailing characters in place
 * and returns its argument, but a text longer than 20 characters is reported instead of trimmed.
 * splitAt cuts a text at the first separator into two caller buffers. clearString empties a string
 * through its first byte alone, and endsWith matches a suffix and rejects null arguments.
 */
#include "shared/textHelpers.h"

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "support/ConsoleCapture.h"
#include "support/FakeClock.h"

TEST(TextHelpers, TrimTail) {
  struct Row {
    const char* in;
    const char* out;
  };
  // 'AB{|~' shows that bytes above 'z' count as tail too. The last row, 18 letters plus two
  // spaces, is the longest length that is still trimmed.
  const Row rows[] = {
      {"BHZ  ", "BHZ"},
      {"  ", ""},
      {"", ""},
      {"AB{|~", "AB"},                                 // above 'z'
      {"EH1\t\r\n", "EH1"},
      {"  X", "  X"},                                  // only the tail
      {"ABCDEFGHIJKLMNOPQR  ", "ABCDEFGHIJKLMNOPQR"},   // 20 characters are trimmed
  };
  // Output is captured at level 1, the level at which an overlong text is reported in the next
  // test. The empty result checked after the loop shows that no text of 20 characters or fewer
  // prints anything.
  PrintCapture capture(1);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.in);
    // 32 bytes hold the longest row, 20 characters plus the terminating NUL.
    char text[32];
    std::strcpy(text, r.in);
    EXPECT_EQ(text, trimTail(text));
    EXPECT_STREQ(r.out, text);
  }
  EXPECT_EQ("", capture.text());
}

TEST(TextHelpers, TrimTailReportsLongTextsAndLeavesThem) {
  // The fixed clock value is in microseconds, and the report shows it as seconds with three
  // decimals: 1680871234567890 prints as 1680871234.567.
  FakeClock clock(1680871234567890LL);
  char text[] = "ABCDEFGHIJKLMNOPQRS  ";  // 21 characters
  {
    PrintCapture capture(1);
    trimTail(text);
    EXPECT_EQ("1680871234.567 - [trimTail len=21  ]\ns=[ABCDEFGHIJKLMNOPQRS  ]\n", capture.text());
  }
  // An overlong text is only reported. Its trailing spaces stay.
  EXPECT_STREQ("ABCDEFGHIJKLMNOPQRS  ", text);
  // At level 0 the same overlong text prints nothing.
  PrintCapture quiet(0);
  trimTail(text);
  EXPECT_EQ("", quiet.text());
}

TEST(TextHelpers, SplitAt) {
  struct Row {
    const char* s;
    char c;
    bool found;
    const char* before;
    const char* after;
  };
  // Only the first separator splits, so 'a=b=c' keeps 'b=c' after it. When the separator is
  // missing, both buffers keep their previous contents.
  const Row rows[] = {
      {"key=value", '=', true, "key", "value"},
      {"a=b=c", '=', true, "a", "b=c"},
      {"=x", '=', true, "", "x"},
      {"x=", '=', true, "x", ""},
      {"novalue", '=', false, "untouched", "untouched"},
      {"", '=', false, "untouched", "untouched"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.s);
    char before[16] = "untouched";
    char after[16] = "untouched";
    EXPECT_EQ(r.found, splitAt(r.s, r.c, before, after));
    EXPECT_STREQ(r.before, before);
    EXPECT_STREQ(r.after, after);
  }
  // Each side is cut to its own buffer.
  char before[4];
  char after[3];
  // Each cut leaves room for the NUL: 'abcdef' in 4 bytes keeps 'abc', and 'uvwxyz' in 3 bytes
  // keeps 'uv'.
  EXPECT_TRUE(splitAt("abcdef:uvwxyz", ':', before, after));
  EXPECT_STREQ("abc", before);
  EXPECT_STREQ("uv", after);
}

TEST(TextHelpers, ClearString) {
  char text[] = "abc";
  EXPECT_EQ(text, clearString(text));
  EXPECT_STREQ("", text);
  // Only the first byte is zeroed, so the rest of the old text stays in the buffer.
  EXPECT_EQ('b', text[1]);
}

TEST(EndsWith, Table) {
  struct Row {
    const char* text;
    const char* suffix;
    bool expected;
  };
  // An empty suffix matches any text, a suffix longer than the text never matches, and a null on
  // either side gives false.
  const Row rows[] = {
      {"a.pkt", ".pkt", true}, {".pkt", ".pkt", true}, {"pkt", ".pkt", false},
      {"a.pkt.x", ".pkt", false}, {"abc", "", true}, {nullptr, "x", false}, {"x", nullptr, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.text ? r.text : "null") + "|" + (r.suffix ? r.suffix : "null"));
    EXPECT_EQ(r.expected, endsWith(r.text, r.suffix));
  }
}
