#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <pthread.h>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shared/calendar.h"
#include "shared/fixedText.h"
#include "shared/milliseconds.h"
#include "shared/printing.h"
#include "shared/randomNumbers.h"
#include "shared/textHelpers.h"
#include "shared/threadExit.h"
#include "shared/userFolders.h"
#include "support/ConsoleCapture.h"
#include "support/EnvScope.h"
#include "support/FakeClock.h"
#include "support/ScopedTimeZone.h"
#include "support/utcTm.h"

namespace {

std::string tmText(const tm& t) {
  char text[40];
  strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &t);
  return text;
}

constexpr time_t kApril7 = 1680877925;  // 2023-04-07 14:32:05 UTC (date -u -d @1680877925)

}  // namespace

TEST(Sleeping, SleepsWholeMillisecondsAndYieldsBelowOne) {
  struct Row {
    int micros;
    int64_t asked;  // what reaches the clock
  };
  const Row rows[] = {
      {999, 0}, {0, 0}, {-5, 0}, {1000, 1000}, {5017, 5000}, {20013, 20000},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.micros);
    FakeClock clock;
    sleepMicros(r.micros);
    ASSERT_EQ(1u, clock.sleeps().size());
    EXPECT_EQ(r.asked, clock.sleeps()[0]);
    EXPECT_EQ(1680877925LL * 1000000 + r.asked, clock.nowMicros());
  }
}

TEST(Clocks, MillisecondsComeFromTheClock) {
  FakeClock clock(1680871234567890LL);
  EXPECT_EQ(1680871234567LL, nowMillis());
  // 32-bit arithmetic wraps; the difference of two readings still holds.
  EXPECT_EQ(static_cast<uint32_t>(1680871234567LL), millis32());
  const uint32_t before = millis32();
  clock.advance(2500000);
  EXPECT_EQ(2500u, millis32() - before);
}

TEST(CalendarTime, UtcConversionsClampAndFormat) {
  struct Row {
    time_t t;
    const char* brokenDown;   // gmtimeSafe
    const char* formatted;    // formatTimeUtc
  };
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
    EXPECT_EQ(-1, out.tm_isdst);
    char buf[20];
    EXPECT_STREQ(r.formatted, formatTimeUtc(buf, r.t));
  }
  tm out;
  gmtimeSafe(&out, kApril7);
  EXPECT_EQ(5, out.tm_wday);
  EXPECT_EQ(96, out.tm_yday);

  FakeClock clock(kApril7 * 1000000LL + 999999);
  nowUtcTm(&out);
  EXPECT_EQ("2023-04-07 14:32:05", tmText(out));
}

TEST(CalendarTime, LocalCopyKeepsDaylightSaving) {
  ScopedTimeZone zone("Europe/London");
  tm out;
  localtimeCopy(kApril7, &out);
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

TEST(RandomNumbers, NeverZeroAndBelowN) {
  FakeClock clock(kApril7 * 1000000LL + 999000);  // millisecond 999: the largest offset
  seedRandom();
  EXPECT_EQ(1, randomInt(1));
  for (int n : {2, 3, 10, 32767}) {
    SCOPED_TRACE(n);
    bool sawAbove1 = false;
    for (int i = 0; i < 5000; ++i) {
      const int r = randomInt(n);
      ASSERT_GE(r, 1);
      ASSERT_LT(r, n);
      sawAbove1 = sawAbove1 || r > 1;
    }
    EXPECT_EQ(n > 2, sawAbove1);
  }
}

TEST(ConsolePrinting, GatedByPrintFlagAndStamped) {
  FakeClock clock(1680871234567890LL);
  {
    PrintCapture capture(1);
    printMsg("a=%d %s\n", 7, "x");
    printTimed("text %d", 3);
    EXPECT_EQ("a=7 x\n1680871234.567 - [text 3]\n", capture.text());
  }
  {
    PrintCapture capture(0);
    printMsg("a=%d\n", 7);
    printTimed("text");
    EXPECT_EQ("", capture.text());
  }
  {
    PrintCapture capture(1);
    const std::string longText(300, 'm');
    printTimed("%s", longText.c_str());
    EXPECT_EQ("1680871234.567 - [" + std::string(198, 'm') + "]\n", capture.text());
  }
}

TEST(UserDirs, ProfileNeedsUserElseDriveC) {
  struct Row {
    const char* profile;  // null: unset
    const char* userDir;
    const char* root;
  };
  const std::string longProfile = "/home/Users/" + std::string(120, 'p');
  const Row rows[] = {
      {nullptr, "C:", "C:/lxsuitefiles"},
      {"/home/user/me", "C:", "C:/lxsuitefiles"},
      {"C:\\Users\\me", "C:/Users/me", "C:/Users/me/lxsuitefiles"},
      {"/data//Users/me/", "/data/Users/me/", "/data/Users/me//lxsuitefiles"},
  };
  char savedUser[sizeof userDir];
  char savedRoot[sizeof lxsuiteRoot];
  std::memcpy(savedUser, userDir, sizeof userDir);
  std::memcpy(savedRoot, lxsuiteRoot, sizeof lxsuiteRoot);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.profile == nullptr ? "unset" : r.profile);
    EnvScope env("USERPROFILE", r.profile);
    EXPECT_EQ(userDir, initUserDirs());
    EXPECT_STREQ(r.userDir, userDir);
    EXPECT_STREQ(r.root, lxsuiteRoot);
  }
  {
    SCOPED_TRACE("long profile is cut");
    EnvScope env("USERPROFILE", longProfile.c_str());
    initUserDirs();
    EXPECT_EQ(longProfile.substr(0, 99), userDir);
    EXPECT_EQ((longProfile.substr(0, 99) + "/lxsuitefiles").substr(0, 113), lxsuiteRoot);
  }
  std::memcpy(userDir, savedUser, sizeof userDir);
  std::memcpy(lxsuiteRoot, savedRoot, sizeof lxsuiteRoot);
}

TEST(UserDirs, ExpandUserDirKeepsEverythingButTheLeadingCode) {
  struct Row {
    const char* dir;  // null: none
    std::size_t size;
    const char* expanded;
    const char* folder;  // userFolderPath of the same
  };
  const Row rows[] = {
      {"%U/hub/", 40, "/home/me/hub/", "/home/me/hub"},
      {"%U/", 40, "/home/me/", "%U"},
      {"%U", 40, "%U", "%U"},
      {"/data/%U/", 40, "/data/%U/", "/data/%U"},
      {"", 40, "", ""},
      {nullptr, 40, "", ""},
      {"%U/hub/", 8, "/home/m", "/home/m"},
  };
  char saved[sizeof userDir];
  copyCut(saved, userDir);
  copyCut(userDir, "/home/me");
  for (const Row& r : rows) {
    SCOPED_TRACE(r.dir == nullptr ? "null" : r.dir);
    char out[40];
    expandUserDir(out, r.size, r.dir);
    EXPECT_STREQ(r.expanded, out);
    userFolderPath(out, r.size, r.dir);
    EXPECT_STREQ(r.folder, out);
  }
  char small[4];
  expandUserDir(small, "%U/hub/");
  EXPECT_STREQ("/ho", small);
  copyCut(userDir, saved);
}

TEST(TextHelpers, NormalisePath) {
  struct Row {
    const char* in;
    const char* out;
  };
  const Row rows[] = {
      {"C:\\Users\\me\\\\x//", "C:/Users/me/x/"},
      {"a/:b", "a:b"},
      {"", ""},
      {"///", "/"},
      {"plain", "plain"},
      {"\\\\server\\share", "/server/share"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.in);
    char text[64];
    std::strcpy(text, r.in);
    EXPECT_EQ(text, normalisePath(text));
    EXPECT_STREQ(r.out, text);
  }
  EXPECT_EQ(nullptr, normalisePath(nullptr));
}

TEST(TextHelpers, TrimTail) {
  struct Row {
    const char* in;
    const char* out;
  };
  const Row rows[] = {
      {"BHZ  ", "BHZ"},
      {"  ", ""},
      {"", ""},
      {"AB{|~", "AB"},                                 // above 'z'
      {"EH1\t\r\n", "EH1"},
      {"  X", "  X"},                                  // only the tail
      {"ABCDEFGHIJKLMNOPQR  ", "ABCDEFGHIJKLMNOPQR"},   // 20 characters are trimmed
  };
  PrintCapture capture(1);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.in);
    char text[32];
    std::strcpy(text, r.in);
    EXPECT_EQ(text, trimTail(text));
    EXPECT_STREQ(r.out, text);
  }
  EXPECT_EQ("", capture.text());
}

TEST(TextHelpers, TrimTailReportsLongTextsAndLeavesThem) {
  FakeClock clock(1680871234567890LL);
  char text[] = "ABCDEFGHIJKLMNOPQRS  ";  // 21 characters
  {
    PrintCapture capture(1);
    trimTail(text);
    EXPECT_EQ("1680871234.567 - [trimTail len=21  ]\ns=[ABCDEFGHIJKLMNOPQRS  ]\n", capture.text());
  }
  EXPECT_STREQ("ABCDEFGHIJKLMNOPQRS  ", text);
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
  EXPECT_TRUE(splitAt("abcdef:uvwxyz", ':', before, after));
  EXPECT_STREQ("abc", before);
  EXPECT_STREQ("uv", after);
}

TEST(TextHelpers, ClearString) {
  char text[] = "abc";
  EXPECT_EQ(text, clearString(text));
  EXPECT_STREQ("", text);
  EXPECT_EQ('b', text[1]);
}

namespace {

std::atomic<int> threadEnded{0};

void markEnded(void*) {
  threadEnded.store(1);
}

void* endThroughClose(void* key) {
  pthread_setspecific(*static_cast<pthread_key_t*>(key), &threadEnded);
  closePthread();
}

}  // namespace

TEST(Threads, ClosePthreadEndsTheCallingThread) {
  pthread_key_t key;
  ASSERT_EQ(0, pthread_key_create(&key, markEnded));
  pthread_t id;
  ASSERT_EQ(0, pthread_create(&id, nullptr, endThroughClose, &key));
  // The key's destructor runs only when the thread really ends.
  for (int i = 0; i < 5000 && threadEnded.load() == 0; ++i) {
    timespec pause{0, 1000000};
    nanosleep(&pause, nullptr);
  }
  EXPECT_EQ(1, threadEnded.load());
  pthread_key_delete(key);
}
