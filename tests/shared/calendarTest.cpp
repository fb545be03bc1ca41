/*
 * Checks the calendar helpers against fixed instants with the zone forced to Europe/London, so the
 * UTC helpers are shown to ignore daylight saving while the local ones follow it. Tables give each
 * input with its expected text, compared through tmText, and FakeClock pins the time that nowUtcTm
 * reads.
 */
#include "shared/calendar.h"

#include <cstring>
#include <ctime>
#include <string>

#include <gtest/gtest.h>

#include "support/ConsoleCapture.h"
#include "support/FakeClock.h"
#include "support/ScopedTimeZone.h"
#include "support/utcTm.h"

namespace {

// Forty bytes are ample for the 19 characters plus the terminator.
std::string tmText(const tm& t) {
  char text[40];
  strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &t);
  return text;
}

constexpr time_t kApril7 = 1680877925;  // 2023-04-07 14:32:05 UTC (date -u -d @1680877925)

}  // namespace

TEST(CalendarTime, UtcConversionsClampAndFormat) {
  struct Row {
    time_t t;
    const char* brokenDown;   // gmtimeSafe
    const char* formatted;    // formatTimeUtc
  };
  // gmtimeSafe clamps a negative time to the epoch, while formatTimeUtc shows -5 as five seconds
  // before it.
  const Row rows[] = {
      {-5, "1970-01-01 00:00:00", "1969-12-31 23:59:55"},
      {0, "1970-01-01 00:00:00", "1970-01-01 00:00:00"},
      {kApril7, "2023-04-07 14:32:05", "2023-04-07 14:32:05"},
  };
  ScopedTimeZone zone("Europe/London");  // none of these depends on the local zone
  for (const Row& r : rows) {
    SCOPED_TRACE(r.t);
    tm out;
    gmtimeSafe(&out, r.t);
    EXPECT_EQ(r.brokenDown, tmText(out));
    // UTC results carry tm_isdst -1, unknown, rather than 0.
    EXPECT_EQ(-1, out.tm_isdst);
    char buf[20];
    EXPECT_STREQ(r.formatted, formatTimeUtc(buf, r.t));
  }
  tm out;
  gmtimeSafe(&out, kApril7);
  // Friday is 5 counting from Sunday as 0; day 96 is zero-based: 31 + 28 + 31 = 90 days before
  // April, plus 6.
  EXPECT_EQ(5, out.tm_wday);
  EXPECT_EQ(96, out.tm_yday);

  // 999999 microseconds past the second are dropped, not rounded up.
  FakeClock clock(kApril7 * 1000000LL + 999999);
  nowUtcTm(&out);
  EXPECT_EQ("2023-04-07 14:32:05", tmText(out));
}

TEST(CalendarTime, LocalCopyKeepsDaylightSaving) {
  ScopedTimeZone zone("Europe/London");
  tm out;
  localtimeCopy(kApril7, &out);
  // Summer time in London is an hour ahead of UTC, so 14:32 becomes 15:32 with tm_isdst 1.
  EXPECT_EQ("2023-04-07 15:32:05", tmText(out));
  EXPECT_EQ(1, out.tm_isdst);
  localtimeCopy(1673000000, &out);  // 2023-01-06 10:13:20, winter
  EXPECT_EQ("2023-01-06 10:13:20", tmText(out));
  EXPECT_EQ(0, out.tm_isdst);
}

TEST(CalendarTime, ParseTimestampIsUtcWhateverTheZone) {
  struct Row {
    const char* text;
    time_t expected;
  };
  // A missing field counts as 0, and parsing stops at the first character that breaks the pattern,
  // so the 'T' row yields midnight.
  const Row rows[] = {
      {"2023-04-07 1432 05", kApril7},
      {"2023-04-07 1432", kApril7 - 5},                  // seconds missing stay 0
      {"2023-04-07", 1680825600},                        // midnight
      {"2023-04-07 14", 1680825600 + 14 * 3600},          // minutes missing
      {"2023-04-07T1432 05", 1680825600},                // stops at the 'T'
  };
  ScopedTimeZone zone("Europe/London");
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(r.expected, parseTimestamp(r.text));
  }
}

TEST(CalendarTime, AddToTmNormalisesInLocalTime) {
  ScopedTimeZone zone("Europe/London");
  struct Row {
    const char* why;
    tm in;
    int add[6];
    const char* expected;
  };
  // 31 January plus a month is 31 February, which normalises to 3 March in 2023; 00:30 plus an
  // hour is 01:30, a local time that does not exist that night, so it becomes 02:30.
  const Row rows[] = {
      {"month overflow rolls into the year", utcTm(2023, 11, 15, 10, 0, 0), {0, 3, 0, 0, 0, 0},
       "2024-02-15 10:00:00"},
      {"31 January plus one month is 3 March", utcTm(2023, 1, 31, 0, 0, 0), {0, 1, 0, 0, 0, 0},
       "2023-03-03 00:00:00"},
      {"negative minutes borrow from the hour", utcTm(2023, 4, 7, 14, 5, 0), {0, 0, 0, 0, -10, 0},
       "2023-04-07 13:55:00"},
      {"the local spring-forward gap moves 01:30 to 02:30", utcTm(2023, 3, 26, 0, 30, 0),
       {0, 0, 0, 1, 0, 0}, "2023-03-26 02:30:00"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    tm in = r.in;
    // -1 lets the conversion decide for itself whether daylight saving applies.
    in.tm_isdst = -1;
    tm out;
    EXPECT_EQ(&out, addToTm(&in, &out, r.add[0], r.add[1], r.add[2], r.add[3], r.add[4], r.add[5]));
    EXPECT_EQ(r.expected, tmText(out));
  }
}

TEST(CalendarTime, AddToTmUtcIgnoresTheLocalDaylightSavingHour) {
  ScopedTimeZone zone("Europe/London");
  // 00:30 + 1 hour in UTC is 01:30, although 01:30 does not exist in London
  // on that night.
  const tm in = utcTm(2023, 3, 26, 0, 30, 0);
  tm out;
  EXPECT_EQ(&out, addToTmUtc(&in, &out, 0, 0, 0, 1, 0, 0));
  EXPECT_EQ("2023-03-26 01:30:00", tmText(out));
  EXPECT_EQ(0, out.tm_wday);  // a Sunday
  EXPECT_EQ(84, out.tm_yday);

  const tm minute = utcTm(2023, 12, 31, 23, 59, 0);
  addToTmUtc(&minute, &out, 0, 0, 0, 0, 1, 0);
  EXPECT_EQ("2024-01-01 00:00:00", tmText(out));
  EXPECT_EQ(timegm(&out), 1704067200);
}

TEST(CalendarTime, AddToTmWarnsAboutResultsUpTo2010) {
  ScopedTimeZone zone("Europe/London");
  struct Row {
    int addYears;
    const char* printed;
  };
  // tm_year counts from 1900, so 110 is 2010: minus 13 years from 2023 is warned about, minus 12
  // years, 2011, is not.
  const Row rows[] = {
      {-13, "Huh?  year=110\n"},  // 2010
      {-14, "Huh?  year=109\n"},
      {-12, ""},                  // 2011
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.addYears);
    const tm in = utcTm(2023, 6, 1, 12, 0, 0);
    tm out;
    {
      PrintCapture capture(1);
      addToTm(&in, &out, r.addYears, 0, 0, 0, 0, 0);
      EXPECT_EQ(r.printed, capture.text());
    }
    {
      PrintCapture capture(1);
      addToTmUtc(&in, &out, r.addYears, 0, 0, 0, 0, 0);
      EXPECT_EQ(r.printed, capture.text());
    }
  }
}
