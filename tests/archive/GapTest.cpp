/*
 * Tests Gap's three constructors (span and type, file and destination, text line) and what they
 * set for start, end, pop time and type. It also covers describe and toLine, which write into a
 * caller's buffer of Gap::kTextSize, and touches, merge and equals. Times are built from kNoon,
 * and a FakeClock fixes the current second wherever a file gap reads it.
 */
#include "archive/Gap.h"

#include <string>

#include <gtest/gtest.h>

#include "support/FakeClock.h"
#include "support/utcTm.h"

namespace {

// The text is copied into the std::string before the stack buffer it was written to goes out of
// scope.
std::string describe(Gap& gap) {
  char text[Gap::kTextSize];
  return gap.describe(text);
}

std::string toLine(Gap& gap) {
  char text[Gap::kTextSize];
  return gap.toLine(text);
}

const time_t kNoon = utcSeconds(2023, 11, 14, 12, 0, 0);

}  // namespace

TEST(Gap, SpanConstructorRoundsMinuteTypesOnly) {
  const time_t t = kNoon + 34 * 60 + 56;  // 12:34:56
  struct Row {
    const char* why;
    time_t start;
    time_t end;
    int type;
    time_t wantStart;
    time_t wantEnd;
    time_t wantPop;
  };
  // Minute types (DLBACK, DLTRIG, DLREQU) widen to whole minutes: a 12:34:56 start becomes
  // 12:34:00, the end moves to :59 of its minute, and the pop time is the second after. For
  // example, the trigger end t + 59 = 12:35:55 becomes 12:35:59 and pops at 12:36:00. REQHIS and
  // BLDTRI keep their span and pop at the end.
  const Row rows[] = {
      {"backfill over three minutes", t, kNoon + 36 * 60 + 10, DLBACK, kNoon + 34 * 60, kNoon + 36 * 60 + 59,
       kNoon + 37 * 60},
      {"backfill within one minute", t, t + 2, DLBACK, kNoon + 34 * 60, kNoon + 34 * 60 + 59, kNoon + 35 * 60},
      {"trigger minute", t, t + 59, DLTRIG, kNoon + 34 * 60, kNoon + 35 * 60 + 59, kNoon + 36 * 60},
      {"requested minute", t, t, DLREQU, kNoon + 34 * 60, kNoon + 34 * 60 + 59, kNoon + 35 * 60},
      {"histogram request keeps its span", t, t + 60, REQHIS, t, t + 60, t + 60},
      {"trigger build keeps its span", t, t + 91, BLDTRI, t, t + 91, t + 91},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    Gap gap(r.start, r.end, r.type);
    EXPECT_EQ(r.type, gap.getType());
    EXPECT_EQ(r.wantStart, gap.getStart());
    EXPECT_EQ(r.wantEnd, gap.getEnd());
    EXPECT_EQ(r.wantPop, gap.getPopTime());
    EXPECT_EQ(r.wantEnd - r.wantStart, gap.length());
    EXPECT_EQ("", gap.getName());
  }
}

TEST(Gap, FileGapIsDueAtOnce) {
  FakeClock clock(kNoon * 1000000LL);
  Gap gap("/data/x.bin", "download/x.bin");
  EXPECT_EQ(DLFILE, gap.getType());
  // At a clock of noon a file gap's times are all noon - 1, so it is already due.
  EXPECT_EQ(kNoon - 1, gap.getPopTime());
  EXPECT_EQ(kNoon - 1, gap.getStart());
  EXPECT_EQ(kNoon - 1, gap.getEnd());
  EXPECT_EQ("/data/x.bin", gap.getName());
  EXPECT_EQ("download/x.bin", gap.getDest());
}

TEST(Gap, LineConstructorTakesThePopTimeFromTheEnd) {
  struct Row {
    const char* line;
    time_t start;
    time_t end;
    int type;
  };
  // A line reads pop, start, end and type; missing or unreadable fields count as 0. The pop time
  // comes from the end, so the leading 1700000100 is ignored.
  const Row rows[] = {
      {"1700000100 1700000040 1700000099 6    ", 1700000040, 1700000099, 6},
      {"1700000100 1700000040 1700000099", 1700000040, 1700000099, 0},
      {"1700000100 1700000040", 1700000040, 0, 0},
      {"garbage", 0, 0, 0},
      {"1 2 3 99999999999", 2, 3, 2147483647},  // a type out of range is clamped, not undefined
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    Gap gap(r.line);
    EXPECT_EQ(r.start, gap.getStart());
    EXPECT_EQ(r.end, gap.getEnd());
    EXPECT_EQ(r.end, gap.getPopTime());
    EXPECT_EQ(r.type, gap.getType());
  }
}

TEST(Gap, TextForms) {
  Gap backfill(1699999980, 1699999980, DLBACK);  // the minute 2023-11-14 22:13
  EXPECT_EQ("DLBACK pop:20231114_2214_00 20231114_2213_00->20231114_2213_59", describe(backfill));

  Gap line(1700000040, 1700000099, DLBACK);
  EXPECT_EQ("1700000100 1700000040 1700000099 6    ", toLine(line));
  EXPECT_EQ(38u, toLine(line).size());

  Gap early(-5, 0, REQHIS);
  // REQHIS keeps the -5 start, yet every time in the text prints as the epoch.
  EXPECT_EQ("REQHIS pop:19700101_0000_00 19700101_0000_00->19700101_0000_00", describe(early));

  struct Row {
    int type;
    int kept;
    const char* name;
  };
  // Types above 11 become 11 and print LAST, and -3 becomes 10 (ALMOST); 7 and 8 keep their own
  // names.
  const Row rows[] = {{15, 11, "LAST  "}, {12, 11, "LAST  "}, {-3, 10, "ALMOST "}, {8, 8, "EIGHT "}, {7, 7, "DLFILE"}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.type);
    Gap gap(1700000040, 1700000040, r.type);
    EXPECT_EQ(0u, describe(gap).find(std::string(r.name) + " pop:"));
    EXPECT_EQ(r.kept, gap.getType());
    // The 33 characters are three ten-digit times, each followed by a space.
    EXPECT_EQ(std::string("1700000040 1700000040 1700000040 ") + std::to_string(r.kept),
              toLine(gap).substr(0, 33 + std::to_string(r.kept).size()));
  }
}

TEST(Gap, TouchesMergesAndEquals) {
  Gap first(kNoon, kNoon + 59, DLBACK);
  Gap next(kNoon + 60, kNoon + 119, DLBACK);
  Gap apart(kNoon + 121, kNoon + 179, DLREQU);
  Gap trigger(kNoon + 60, kNoon + 119, DLTRIG);
  Gap build1(kNoon + 10, kNoon + 59, BLDTRI);
  Gap build2(kNoon + 61, kNoon + 90, BLDTRI);
  EXPECT_TRUE(first.touches(next));
  EXPECT_TRUE(next.touches(first));
  EXPECT_FALSE(first.touches(trigger));
  // Gaps touch only when one starts the second after the other ends and their types match: first
  // and trigger meet but differ in type.
  EXPECT_FALSE(build1.touches(build2));  // a second between them
  EXPECT_FALSE(next.touches(apart));

  first.merge(next);
  EXPECT_EQ(kNoon, first.getStart());
  EXPECT_EQ(kNoon + 119, first.getEnd());
  EXPECT_EQ(kNoon + 120, first.getPopTime());

  Gap same(kNoon + 60, kNoon + 119, DLBACK);
  EXPECT_TRUE(next.equals(same));
  EXPECT_FALSE(next.equals(trigger));

  // The clock is fixed before the file gaps are made, so fileA and fileA2 get equal times and only
  // the name and destination separate them.
  FakeClock clock(kNoon * 1000000LL);
  Gap fileA("a.bin", "x/");
  Gap fileB("b.bin", "x/");
  Gap fileA2("a.bin", "x/");
  Gap fileAElsewhere("a.bin", "y/");
  EXPECT_FALSE(fileA.equals(fileB));  // made in the same second, for other files
  EXPECT_FALSE(fileA.equals(fileAElsewhere));
  EXPECT_TRUE(fileA.equals(fileA2));
}
