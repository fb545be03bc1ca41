#include "archive/GapsTable.h"

#include <sys/stat.h>

#include <climits>
#include <condition_variable>
#include <mutex>
#include <cstdio>
#include <unistd.h>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "archive/Gaps.h"
#include "naming/lastTimeFile.h"
#include "server/hubStartup.h"
#include "shared/Log.h"
#include "shared/folders.h"
#include "support/BaseDirScope.h"
#include "support/CaptureLog.h"
#include "support/ConsoleCapture.h"
#include "support/FakeClock.h"
#include "support/TempDir.h"
#include "support/CaptureLog.h"
#include "support/files.h"
#include "support/plantedEntries.h"
#include "support/utcTm.h"

namespace {

const time_t kNoon = utcSeconds(2023, 11, 15, 12, 0, 0);  // 1700049600
const char kId[] = "ABC.01000abc";

// Gap lists keep their files in a fresh base folder; the clock stands at
// 12:00:00 and printing is off.
class GapsTest : public ::testing::Test {
 protected:
  GapsTest() : base(tmp.path()), clock(kNoon * 1000000LL) { makeDirs((tmp.path() + "time/").c_str(), true); }

  void setNow(time_t t) { clock.setSeconds(t); }
  std::string gapsFile(const char* id = kId) const { return tmp.path() + "time/" + id + ".gaps"; }
  void writeLastTime(const char* id, const std::string& text) {
    char path[kLastTimePathSize];
    ASSERT_TRUE(lastTimeFilePath(path, id));
    writeWholeFile(path, text);
  }

  TempDir tmp;
  BaseDirScope base;
  FakeClock clock;
  QuietConsole quiet;
};

// "<type> <start>..<end> pop <pop>", times in seconds from noon.
std::string spanOf(const Gap* gap) {
  if (gap == nullptr) return "none";
  return std::string(Gap::typeName(gap->getType())) + " " + std::to_string(gap->getStart() - kNoon) + ".." +
         std::to_string(gap->getEnd() - kNoon) + " pop " + std::to_string(gap->getPopTime() - kNoon);
}

std::string spanOf(const std::unique_ptr<Gap>& gap) { return spanOf(gap.get()); }

}  // namespace

TEST_F(GapsTest, AddRefusesDuplicatesAndEarlyTimesAndMergesBackfill) {
  Gaps list;
  list.assign(kId);
  EXPECT_TRUE(list.add(nullptr, nullptr));
  EXPECT_TRUE(list.add(std::make_unique<Gap>(kNoon, kNoon + 59, DLTRIG), nullptr));
  EXPECT_FALSE(list.add(std::make_unique<Gap>(kNoon + 5, kNoon + 50, DLTRIG), nullptr));  // the same minute
  EXPECT_EQ(1, list.count());

  EXPECT_TRUE(list.add(std::make_unique<Gap>(kNoon, kNoon, DLBACK), nullptr));
  EXPECT_TRUE(list.add(std::make_unique<Gap>(kNoon + 60, kNoon + 60, DLBACK), nullptr));  // the minute after
  EXPECT_EQ(2, list.count());
  EXPECT_EQ("DLBACK 0..119 pop 120", spanOf(list.at(1)));

  EXPECT_FALSE(list.add(std::make_unique<Gap>(1546300799, 1546300800, REQHIS), nullptr));
  EXPECT_TRUE(list.add(std::make_unique<Gap>(1546300800, 1546300800, REQHIS), nullptr));
  EXPECT_EQ(3, list.count());
}

TEST_F(GapsTest, TheTwoHundredFirstGapWaitsForAPop) {
  Gaps list;
  list.assign(kId);
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(list.add(std::make_unique<Gap>(kNoon - 7200 + i * 10, kNoon - 7200 + i * 10, UPLREQ), nullptr));
  }
  EXPECT_FALSE(list.add(std::make_unique<Gap>(kNoon, kNoon, UPLREQ), nullptr));
  ASSERT_NE(nullptr, list.pop(nullptr, REQHIS, UPLREQ, 24, 0, true));
  EXPECT_TRUE(list.add(std::make_unique<Gap>(kNoon, kNoon, UPLREQ), nullptr));
  EXPECT_EQ(200, list.count());
}

TEST_F(GapsTest, RestartGapFromTheLastDataTime) {
  struct Row {
    const char* why;
    const char* lastFile;  // null: no file
    time_t start;
    time_t end;
    time_t now = 0;  // 0: t, the data came in as it was recorded
  };
  const time_t t = kNoon + 10 * 60 + 5;  // 12:10:05
  const Row rows[] = {
      {"last data at 12:00:30", "1700049630", kNoon - 60, kNoon + 11 * 60 + 59},
      {"no last-data file", nullptr, kNoon + 7 * 60, kNoon + 11 * 60 + 59},
      {"garbage in the file", "soon", kNoon + 7 * 60, kNoon + 11 * 60 + 59},
      {"a last time after t", "1800000000", kNoon + 7 * 60, kNoon + 11 * 60 + 59},
      {"a line end after the time", "1700049630\n", kNoon - 60, kNoon + 11 * 60 + 59},
      // Each of these would queue no backfill or a wrong one.
      {"a cut write", "17", kNoon + 7 * 60, kNoon + 11 * 60 + 59},
      {"a negative time", "-5", kNoon + 7 * 60, kNoon + 11 * 60 + 59},
      {"a time of 2018", "1546300000", kNoon + 7 * 60, kNoon + 11 * 60 + 59},
      {"a span that would start in 2018", "1546300859", kNoon + 7 * 60, kNoon + 11 * 60 + 59},
      {"a span from the first second of 2019", "1546300860", 1546300800, kNoon + 11 * 60 + 59},
      {"a time with a tail", "1700049630x", kNoon + 7 * 60, kNoon + 11 * 60 + 59},
      {"two times", "1700049630 1700049631", kNoon + 7 * 60, kNoon + 11 * 60 + 59},
      {"after now though before t", "1700050200", kNoon + 7 * 60, kNoon + 11 * 60 + 59, kNoon + 8 * 60},
  };
  ASSERT_EQ(kNoon + 30, 1700049630);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    char path[kLastTimePathSize];
    ASSERT_TRUE(lastTimeFilePath(path, kId));
    std::remove(path);
    if (r.lastFile != nullptr) writeLastTime(kId, r.lastFile);
    setNow(r.now != 0 ? r.now : t);
    Gaps list;
    list.assign(kId);
    list.addRestartGap(t, nullptr);
    ASSERT_EQ(1, list.count());
    EXPECT_EQ(DLBACK, list.at(0)->getType());
    EXPECT_EQ(r.start, list.at(0)->getStart());
    EXPECT_EQ(r.end, list.at(0)->getEnd());
    EXPECT_EQ(kNoon + 12 * 60, list.at(0)->getPopTime());
  }
}

TEST_F(GapsTest, BackfillIsHandedOutNewestMinuteFirst) {
  writeLastTime(kId, "1700049630");  // 12:00:30
  GapsTable table;
  setNow(kNoon + 10 * 60 + 5);
  table.addRestartGap(kId, kNoon + 10 * 60 + 5, nullptr);
  setNow(kNoon + 12 * 60 + 4);  // due only when now - lag - 4 > pop time
  EXPECT_EQ(nullptr, table.popGap(kId, nullptr, 0));
  setNow(kNoon + 12 * 60 + 5);
  EXPECT_EQ(nullptr, table.popGap(kId, nullptr, 1));
  EXPECT_EQ("DLBACK 660..719 pop 720", spanOf(table.popGap(kId, nullptr, 0)));
  // The minute handed out stays named, apart, until its download ends.
  EXPECT_EQ(2, table.gapCount(kId));
  EXPECT_TRUE(table.endMinuteAsk(kId, kNoon + 660, true));
  EXPECT_EQ(1, table.gapCount(kId));
  EXPECT_EQ("DLBACK 600..659 pop 660", spanOf(table.popGap(kId, nullptr, 0)));
  // The gaps file was written at each pop, and at each end.
  EXPECT_EQ("1700050200 1700049540 1700050199 6    \n1700050260 1700050200 1700050259 6    \n",
            readWholeFile(gapsFile()));
  EXPECT_TRUE(table.endMinuteAsk(kId, kNoon + 600, true));
  EXPECT_EQ("1700050200 1700049540 1700050199 6    \n", readWholeFile(gapsFile()));
}

TEST_F(GapsTest, PopOrderByTypeAndPopTime) {
  Gaps list;
  list.assign(kId);
  setNow(kNoon + 3600);
  list.add(std::make_unique<Gap>(kNoon, kNoon, DLBACK), nullptr);
  list.add(std::make_unique<Gap>(kNoon + 100, kNoon + 180, BLDTRI), nullptr);
  list.add(std::make_unique<Gap>(kNoon + 150, kNoon + 180, BLDTRI), nullptr);  // same pop time, nearer the end
  list.add(std::make_unique<Gap>(kNoon + 141, kNoon + 141, DLTRIG), nullptr);  // pop 180 as well
  list.add(std::make_unique<Gap>("a.bin", "in/"), nullptr);
  EXPECT_EQ(nullptr, list.pop(nullptr, DLFILE, kGapNoType, 24, 0, true));  // due once now - 4 > now - 1
  setNow(kNoon + 3604);
  EXPECT_EQ("DLFILE 3599..3599 pop 3599", spanOf(list.nextGap(nullptr, 24, 0)));
  EXPECT_EQ("BLDTRI 150..180 pop 180", spanOf(list.nextGap(nullptr, 24, 0)));  // first type wins a tie
  EXPECT_EQ("BLDTRI 100..180 pop 180", spanOf(list.nextGap(nullptr, 24, 0)));
  EXPECT_EQ("DLTRIG 120..179 pop 180", spanOf(list.nextGap(nullptr, 24, 0)));

  // A histogram request that is not yet due and is the latest holds back
  // all backfill.
  list.add(std::make_unique<Gap>(kNoon + 3700, kNoon + 3760, REQHIS), nullptr);
  EXPECT_EQ(nullptr, list.nextGap(nullptr, 24, 0));
  setNow(kNoon + 3765);
  EXPECT_EQ("REQHIS 3700..3760 pop 3760", spanOf(list.nextGap(nullptr, 24, 0)));
  EXPECT_EQ("DLBACK 0..59 pop 60", spanOf(list.nextGap(nullptr, 24, 0)));
  EXPECT_EQ(0, list.count());
  EXPECT_EQ(nullptr, list.nextGap(nullptr, 24, 0));
}

TEST_F(GapsTest, SplitOnAFullListKeepsTheRemainder) {
  Gaps list;
  list.assign(kId);
  ASSERT_TRUE(list.add(std::make_unique<Gap>(kNoon, kNoon + 179, DLBACK), nullptr));
  for (int i = 0; i < 199; ++i) {  // not due: they hold nothing back from pop with DLBACK alone
    ASSERT_TRUE(list.add(std::make_unique<Gap>(kNoon + 7200 + i, kNoon + 7200 + i, UPLREQ), nullptr));
  }
  ASSERT_EQ(200, list.count());
  setNow(kNoon + 300);
  EXPECT_EQ("DLBACK 120..179 pop 180", spanOf(list.pop(nullptr, DLBACK, kGapNoType, 24, 0, false)));
  EXPECT_EQ(200, list.count());
  EXPECT_EQ("DLBACK 0..119 pop 120", spanOf(list.at(199)));
}

TEST_F(GapsTest, AgeLimitDropsOldBackfillOnly) {
  struct Row {
    int maxHours;
    bool handedOut;
  };
  const Row rows[] = {{0, false}, {24, false}, {31, true}, {INT_MAX, true}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.maxHours);
    setNow(kNoon);
    Gaps list;
    list.assign(kId);
    list.add(std::make_unique<Gap>(kNoon - 30 * 3600, kNoon - 30 * 3600 + 179, DLBACK), nullptr);  // 30 h old
    list.add(std::make_unique<Gap>(kNoon - 30 * 3600, kNoon - 30 * 3600, DELHIS), nullptr);
    EXPECT_NE(nullptr, list.nextGap(nullptr, r.maxHours, 0));  // other types go out whatever their age
    for (int minute = 0; minute < 3; ++minute) {
      EXPECT_EQ(r.handedOut, list.nextGap(nullptr, r.maxHours, 0) != nullptr);
      EXPECT_EQ(minute < 2 ? 1 : 0, list.count());  // consumed minute by minute either way
    }
  }
}

TEST_F(GapsTest, RefusedNamesAndTheTwoHundredFirstRecorderGetNoList) {
  const std::string twenty(20, 'a');
  GapsTable table;
  {
    Log log("gaps");
    for (const std::string& name : {std::string(), twenty, std::string("../x.01000abc"), std::string("a/b")}) {
      SCOPED_TRACE(name);
      EXPECT_FALSE(table.push(name.c_str(), kNoon, 59, DLTRIG, &log));
      EXPECT_FALSE(table.pushFileGap(name.c_str(), "a.bin", "in/", &log));
      table.setDataTime(name.c_str(), kNoon);
      table.addRestartGap(name.c_str(), kNoon, &log);
      EXPECT_EQ(nullptr, table.popGap(name.c_str(), &log, 0));
    }
    EXPECT_FALSE(table.push(nullptr, kNoon, 59, DLTRIG, &log));
  }
  EXPECT_EQ(0, table.usedSlots());
  EXPECT_NE(std::string::npos,
            onlyLogText(tmp).find("GapsTable.push(), no gap list for recorder [aaaaaaaaaaaaaaaaaaaa]: DLTRIG pop:"));

  const std::string nineteen(19, 'b');
  EXPECT_TRUE(table.push(nineteen.c_str(), kNoon, 59, DLTRIG, nullptr));
  for (int i = 1; i < GapsTable::kSlots; ++i) table.setDataTime(("R" + std::to_string(i)).c_str(), kNoon);
  EXPECT_EQ(200, table.usedSlots());
  EXPECT_FALSE(table.push("R200", kNoon + 60, 59, DLTRIG, nullptr));
  EXPECT_FALSE(table.pushFileGap("R200", "a.bin", "in/", nullptr));
  EXPECT_EQ(-1, table.gapCount("R200"));
  EXPECT_EQ(1, table.gapCount(nineteen.c_str()));  // nobody else's gaps landed in the first list
  EXPECT_EQ(0, table.gapCount("R1"));
}

TEST_F(GapsTest, RemoveBackfillsOfOneRecorder) {
  GapsTable table;
  for (const char* id : {"A.00000001", "B.00000002"}) {
    table.push(id, kNoon, 59, DLBACK, nullptr);
    table.push(id, kNoon + 600, 59, DLTRIG, nullptr);
  }
  table.removeBackfills("A.00000001");
  EXPECT_EQ(1, table.gapCount("A.00000001"));
  EXPECT_EQ(2, table.gapCount("B.00000002"));
  setNow(kNoon + 3600);
  EXPECT_EQ(DLTRIG, table.popGap("A.00000001", nullptr, 0)->getType());
  EXPECT_EQ(nullptr, table.popGap("A.00000001", nullptr, 0));
}

TEST_F(GapsTest, SaveAndLoadRoundTrip) {
  {
    Gaps list;
    list.assign(kId);
    list.add(std::make_unique<Gap>(kNoon, kNoon, DLBACK), nullptr);
    list.add(std::make_unique<Gap>(kNoon + 600, kNoon + 659, DLTRIG), nullptr);
    list.add(std::make_unique<Gap>("a.bin", "in/"), nullptr);
    ASSERT_TRUE(list.save());
  }
  const std::string first =
      "1700049660 1700049600 1700049659 6    \n"
      "1700050260 1700050200 1700050259 1    \n"
      "1700049599 1700049599 1700049599 7    \n";
  EXPECT_EQ(first, readWholeFile(gapsFile()));
  struct stat st {};
  ASSERT_EQ(0, stat(gapsFile().c_str(), &st));
  EXPECT_EQ(0666u, st.st_mode & 0777);

  Gaps loaded;
  loaded.assign(kId);
  loaded.load();
  ASSERT_EQ(2, loaded.count());  // the DLFILE line names no file and is dropped
  EXPECT_EQ("DLBACK 0..119 pop 59", spanOf(loaded.at(0)));
  EXPECT_EQ("DLTRIG 600..719 pop 659", spanOf(loaded.at(1)));
  ASSERT_TRUE(loaded.save());
  EXPECT_EQ("1700049659 1700049600 1700049719 6    \n"
            "1700050259 1700050200 1700050319 1    \n",
            readWholeFile(gapsFile()));
}

TEST_F(GapsTest, LoadReadsAtMostTwoHundredAndOneLines) {
  std::string text = "1 2 3 4\n";  // short: skipped, but counted
  text += "1700049660 1546300799 1700049659 6    \n";  // before 2019: refused
  for (int i = 0; i < 248; ++i) {
    text += std::to_string(kNoon + i * 120) + " " + std::to_string(kNoon + i * 120) + " " +
            std::to_string(kNoon + i * 120 + 59) + " 1    \n";
  }
  writeWholeFile(gapsFile(), text);
  Gaps list;
  list.assign(kId);
  list.load();
  EXPECT_EQ(199, list.count());
  EXPECT_EQ(kNoon, list.at(0)->getStart());
  EXPECT_EQ(kNoon + 198 * 120, list.at(198)->getStart());

  writeWholeFile(gapsFile(), "1700049660 99999999999999999999 99999999999999999999 6\n");
  Gaps odd;
  odd.assign(kId);
  odd.load();
  EXPECT_EQ(0, odd.count());
}

// No step of the pop order takes a type outside 0..7: loaded, 200 such lines
// would fill the list for good, across restarts.
TEST_F(GapsTest, LoadDropsUnknownTypesWithOneMessage) {
  std::string text;
  for (int i = 0; i < 200; ++i) {
    const int type = i % 4 == 0 ? -1 : 8 + i % 4;  // -1, 9, 10, 11
    text += std::to_string(kNoon + i * 120) + " " + std::to_string(kNoon + i * 120) + " " +
            std::to_string(kNoon + i * 120 + 59) + " " + std::to_string(type) + "    \n";
  }
  writeWholeFile(gapsFile(), text);
  Gaps list;
  list.assign(kId);
  PrintCapture printed(1);
  list.load();
  const std::string out = printed.text();
  EXPECT_EQ(0, list.count());
  const std::string line = std::string("Gaps.load(), ") + kId + ": 200 lines of unknown gap types dropped\n";
  ASSERT_NE(std::string::npos, out.find(line));
  EXPECT_EQ(out.find(line), out.rfind(line));
  EXPECT_TRUE(list.add(std::make_unique<Gap>(kNoon, kNoon, DLTRIG), nullptr));
}

// However long a line is, it costs one read of the 201: the 200 lines after
// a 100,000-character one all load. A line of exactly 78 characters with a
// CR LF end is no over-long line.
TEST_F(GapsTest, AnOverLongLineIsSkippedAsOneRead) {
  std::string text(100000, '7');
  text += "\n";
  for (int i = 0; i < 200; ++i) {
    std::string line = std::to_string(kNoon + i * 120) + " " + std::to_string(kNoon + i * 120) + " " +
                       std::to_string(kNoon + i * 120 + 59) + " 1";
    if (i == 0) line.resize(78, ' ');
    text += line + (i == 0 ? "\r\n" : "\n");
  }
  writeWholeFile(gapsFile(), text);
  Gaps list;
  list.assign(kId);
  PrintCapture printed(1);
  list.load();
  const std::string out = printed.text();
  ASSERT_EQ(200, list.count());
  EXPECT_EQ(kNoon, list.at(0)->getStart());
  EXPECT_EQ(kNoon + 199 * 120, list.at(199)->getStart());
  EXPECT_NE(std::string::npos, out.find(std::string("Gaps.load(), ") + kId + ": 1 over-long lines skipped\n"));
}

// A line holding a NUL byte costs only itself: the good line after it
// loads, wherever the NUL lies and however long the damaged line is.
TEST_F(GapsTest, ALineWithANulByteCostsOnlyThatLine) {
  const std::string good = "1700049660 1700049600 1700049659 6    ";
  const std::string damaged[] = {
      std::string("\0", 1) + "700050260 1700050200 1700050259 6    ",  // at its start
      "1700050260 17000" + std::string("\0", 1) + "0200 1700050259 6    ",  // inside
      "1700050260 1700050200 1700050259 6   " + std::string("\0", 1),  // at its end
      std::string("\0\0\0", 3),                                        // nothing else
      "1700050260 1700050200 " + std::string("\0", 1) + std::string(200, '7'),  // and over-long
  };
  for (const std::string& line : damaged) {
    SCOPED_TRACE(testing::PrintToString(line));
    writeWholeFile(gapsFile(), line + "\n" + good + "\n" + line + "\r\n");
    Gaps list;
    list.assign(kId);
    PrintCapture printed(1);
    list.load();
    ASSERT_EQ(1, list.count());
    EXPECT_EQ("DLBACK 0..119 pop 59", spanOf(list.at(0)));
    EXPECT_NE(std::string::npos,
              printed.text().find(std::string("Gaps.load(), ") + kId + ": 2 lines holding a NUL byte skipped\n"));
  }
}

TEST_F(GapsTest, ANewRecorderGetsTheFirstFreeSlotLoaded) {
  writeWholeFile(gapsFile(), "1700049660 1700049600 1700049659 6    \n");
  GapsTable table;
  table.setDataTime("OTHER.00000001", kNoon);
  EXPECT_EQ(-1, table.gapCount(kId));
  table.setDataTime(kId, kNoon);
  EXPECT_EQ(2, table.usedSlots());
  EXPECT_EQ(1, table.gapCount(kId));
}

TEST_F(GapsTest, SaveBeforeExitWritesEveryUsedList) {
  GapsTable table;
  table.push("A.00000001", kNoon, 59, DLTRIG, nullptr);
  table.pushReqHis("B.00000002", kNoon, nullptr);
  table.setDataTime("C.00000003", kNoon);
  Log log("qh");
  saveBeforeExit(&log, &table);
  EXPECT_EQ("1700049660 1700049600 1700049659 1    \n", readWholeFile(gapsFile("A.00000001")));
  EXPECT_EQ("1700049660 1700049600 1700049660 2    \n", readWholeFile(gapsFile("B.00000002")));
  EXPECT_TRUE(tmp.exists("time/C.00000003.gaps"));
  EXPECT_EQ("", readWholeFile(gapsFile("C.00000003")));
}

TEST_F(GapsTest, ThreadsPushAndPopTogether) {
  GapsTable table;
  table.setMaxHours(24);
  setNow(kNoon + 86400);
  constexpr int kThreads = 8;
  constexpr int kRounds = 150;
  std::vector<std::thread> threads;
  std::vector<int> popped(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&table, &popped, t] {
      const std::string own = "T" + std::to_string(t) + ".0000000" + std::to_string(t);
      for (int i = 0; i < kRounds; ++i) {
        table.push(own.c_str(), kNoon + i * 60, 59, DLTRIG, nullptr);
        table.push("SHARED.00000000", kNoon + (t * kRounds + i) * 60, 59, DLREQU, nullptr);
        table.setDataTime(own.c_str(), kNoon);
        if (const std::unique_ptr<Gap> gap = table.popGap(own.c_str(), nullptr, 0)) {
          ++popped[t];
          table.endMinuteAsk(own.c_str(), gap->getStart(), true);  // its download stored it
        }
        if (i % 3 == 0) table.removeBackfills("SHARED.00000000");
      }
    });
  }
  for (std::thread& th : threads) th.join();
  int sharedLeft = table.gapCount("SHARED.00000000");
  EXPECT_EQ(200, sharedLeft);  // the list filled up and then refused
  for (int t = 0; t < kThreads; ++t) {
    const std::string own = "T" + std::to_string(t) + ".0000000" + std::to_string(t);
    EXPECT_EQ(kRounds, popped[t] + table.gapCount(own.c_str()));
  }
  EXPECT_EQ(kThreads + 1, table.usedSlots());
}

// Threads that first see one recorder at the same moment (its gaps file
// read while the table is let go) end with one slot for it, holding its
// file's gap and every gap pushed: none lands in a second slot.
TEST_F(GapsTest, ThreadsFirstSeeingOneRecorderShareOneSlot) {
  constexpr int kRecorders = 40;
  constexpr int kThreads = 4;
  GapsTable table;
  for (int n = 0; n < kRecorders; ++n) {
    writeWholeFile(gapsFile(("R" + std::to_string(n) + ".00000001").c_str()),
                   "1700049660 1700049600 1700049659 6    \n");
  }
  for (int n = 0; n < kRecorders; ++n) {
    const std::string id = "R" + std::to_string(n) + ".00000001";
    std::mutex mutex;
    std::condition_variable go;
    int ready = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        {
          std::unique_lock<std::mutex> lock(mutex);
          if (++ready == kThreads) go.notify_all();
          go.wait(lock, [&] { return ready == kThreads; });
        }
        table.push(id.c_str(), kNoon + 3600 + 60 * t, 59, DLTRIG, nullptr);
      });
    }
    for (std::thread& th : threads) th.join();
    SCOPED_TRACE(id);
    EXPECT_EQ(1 + kThreads, table.gapCount(id.c_str()));
  }
  EXPECT_EQ(kRecorders, table.usedSlots());
}

// A minute the archive could not store: queued as backfill and written out
// at once; held back when asked to be; not queued past the age limit.
TEST_F(GapsTest, AnUnstoredMinuteIsQueuedAndWrittenAtOnce) {
  GapsTable table;
  table.setMaxHours(24);
  setNow(kNoon + 600);
  EXPECT_TRUE(table.pushUnstoredMinute(kId, kNoon + 75, 0, nullptr));
  EXPECT_NE(std::string::npos, readWholeFile(gapsFile()).find(std::to_string(kNoon + 120) + " " +
                                                             std::to_string(kNoon + 60) + " " +
                                                             std::to_string(kNoon + 119) + " 6 "));
  EXPECT_EQ("DLBACK 60..119 pop 120", spanOf(table.popGap(kId, nullptr, 0)));

  // Asked again later: not handed out before that. The download that
  // could not store it ends after queuing it so.
  EXPECT_TRUE(table.pushUnstoredMinute(kId, kNoon + 60, kNoon + 1200, nullptr));
  EXPECT_TRUE(table.endMinuteAsk(kId, kNoon + 60, true));
  EXPECT_EQ(nullptr, table.popGap(kId, nullptr, 0));
  setNow(kNoon + 1205);
  EXPECT_EQ("DLBACK 60..119 pop 1200", spanOf(table.popGap(kId, nullptr, 0)));
  EXPECT_TRUE(table.endMinuteAsk(kId, kNoon + 60, true));

  // Past the backfill age limit it would never be handed out.
  CaptureLog log("gaps");
  setNow(kNoon + 25 * 3600);
  std::string whyNot;
  EXPECT_FALSE(table.pushUnstoredMinute(kId, kNoon + 60, 0, &log, &whyNot));
  EXPECT_TRUE(log.hasPrefix("GapsTable.pushUnstoredMinute(), DLBACK")) << log.all();
  EXPECT_EQ("older than the backfill limit of 24 hours", whyNot);
  EXPECT_EQ(0, table.gapCount(kId));
}

// A minute handed out stays named in the gaps file while it is fetched
// and, once downloaded, while it waits for the zip worker: apart from the
// span it came from, under the kind it was asked as, and never handed out
// again meanwhile. Stored it leaves; given up it is due again.
TEST_F(GapsTest, AnAskedOrHeldMinuteStaysNamedAndIsNotHandedOutAgain) {
  writeLastTime(kId, "1700049630");  // 12:00:30: the span 11:59..12:11
  GapsTable table;
  setNow(kNoon + 10 * 60 + 5);
  table.addRestartGap(kId, kNoon + 10 * 60 + 5, nullptr);
  setNow(kNoon + 13 * 60);
  const auto fileNames = [&](time_t minute, int type) {
    return readWholeFile(gapsFile()).find(" " + std::to_string(minute) + " " + std::to_string(minute + 59) + " " +
                                          std::to_string(type) + " ") != std::string::npos;
  };
  ASSERT_EQ("DLBACK 660..719 pop 720", spanOf(table.popGap(kId, nullptr, 0)));
  EXPECT_TRUE(fileNames(kNoon + 660, DLBACK)) << "not named while asked";
  EXPECT_TRUE(table.pushHeldMinute(kId, kNoon + 690, nullptr));
  EXPECT_TRUE(table.pushHeldMinute(kId, kNoon + 660, nullptr));  // the same minute once
  EXPECT_TRUE(table.endMinuteAsk(kId, kNoon + 660, true));       // its download stored it, held
  EXPECT_EQ(2, table.gapCount(kId));
  EXPECT_TRUE(fileNames(kNoon + 660, DLBACK)) << "not named while held";
  EXPECT_EQ("DLBACK 600..659 pop 660", spanOf(table.popGap(kId, nullptr, 0)));
  EXPECT_TRUE(table.endMinuteAsk(kId, kNoon + 600, true));
  table.dropHeldMinute(kId, kNoon + 660);
  EXPECT_EQ(1, table.gapCount(kId));
  EXPECT_FALSE(fileNames(kNoon + 660, DLBACK));

  // Held without a gap of its own: a line of its own, not handed out
  // until its download is given up; then due again.
  EXPECT_TRUE(table.pushHeldMinute(kId, kNoon + 660, nullptr));
  EXPECT_EQ("DLBACK 540..599 pop 600", spanOf(table.popGap(kId, nullptr, 0)));
  EXPECT_TRUE(table.endMinuteAsk(kId, kNoon + 540, true));
  EXPECT_TRUE(table.releaseHeldMinute(kId, kNoon + 660));
  EXPECT_FALSE(table.releaseHeldMinute(kId, kNoon + 660)) << "let go twice";
  EXPECT_EQ("DLBACK 660..719 pop 720", spanOf(table.popGap(kId, nullptr, 0)));
  // Its download ends unanswered (a relink): due again, still named.
  EXPECT_TRUE(table.endMinuteAsk(kId, kNoon + 660, false));
  EXPECT_TRUE(fileNames(kNoon + 660, DLBACK));
  EXPECT_EQ("DLBACK 660..719 pop 720", spanOf(table.popGap(kId, nullptr, 0)));
  EXPECT_TRUE(table.endMinuteAsk(kId, kNoon + 660, true));
  EXPECT_FALSE(fileNames(kNoon + 660, DLBACK));
  table.dropHeldMinute(kId, kNoon + 60);  // nothing held there: takes nothing
  EXPECT_EQ(1, table.gapCount(kId));

  // A trigger minute is held as a trigger minute.
  ASSERT_TRUE(table.push(kId, kNoon + 900, 0, DLTRIG, nullptr));
  setNow(kNoon + 17 * 60);
  ASSERT_EQ("DLTRIG 900..959 pop 960", spanOf(table.popGap(kId, nullptr, 0)));
  EXPECT_TRUE(table.pushHeldMinute(kId, kNoon + 900, nullptr));
  EXPECT_TRUE(table.endMinuteAsk(kId, kNoon + 900, true));
  EXPECT_TRUE(fileNames(kNoon + 900, DLTRIG));
  EXPECT_FALSE(fileNames(kNoon + 900, DLBACK));
  table.dropHeldMinute(kId, kNoon + 900);
  EXPECT_FALSE(fileNames(kNoon + 900, DLTRIG));

  // A minute queued again meanwhile (an archive could not store it) stays.
  EXPECT_TRUE(table.pushHeldMinute(kId, kNoon + 720, nullptr));
  EXPECT_TRUE(table.pushUnstoredMinute(kId, kNoon + 720, kNoon + 1800, nullptr));
  table.dropHeldMinute(kId, kNoon + 720);
  EXPECT_EQ(2, table.gapCount(kId));

  // Past the backfill age limit it would never be handed out.
  CaptureLog log("gaps");
  setNow(kNoon + 25 * 3600);
  EXPECT_FALSE(table.pushHeldMinute(kId, kNoon + 60, &log));
  EXPECT_TRUE(log.hasPrefix("GapsTable.pushHeldMinute(), DLBACK")) << log.all();
}

// A minute whose gap cannot be written to the gaps file is not said to be
// queued, with the file's own reason, also when the same minute waits in
// the list already; once the file can be written it is (its folder made
// again when it is missing). A held download's
// minute alike.
TEST_F(GapsTest, AnUnstoredMinuteWhoseGapsFileCannotBeWrittenIsNotQueued) {
  GapsTable table;
  table.setMaxHours(24);
  setNow(kNoon + 600);
  std::remove(gapsFile().c_str());
  ASSERT_EQ(0, rmdir((tmp.path() + "time").c_str()));
  tmp.write("time", "the operator's own file");
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    std::string whyNot;
    EXPECT_FALSE(table.pushUnstoredMinute(kId, kNoon + 75, 0, nullptr, &whyNot));
    EXPECT_EQ("the gaps file " + gapsFile() + " cannot be written: Not a directory", whyNot);
    // A downloaded minute held for the zip worker is said not queued alike.
    whyNot.clear();
    EXPECT_FALSE(table.pushHeldMinute(kId, kNoon + 135, nullptr, &whyNot));
    EXPECT_EQ("the gaps file " + gapsFile() + " cannot be written: Not a directory", whyNot);
  }
  // The file taken away: a missing folder is made again.
  std::remove((tmp.path() + "time").c_str());
  EXPECT_TRUE(table.pushUnstoredMinute(kId, kNoon + 75, 0, nullptr));
  EXPECT_NE(std::string::npos, readWholeFile(gapsFile()).find(" 6 "));
}

// A link, FIFO or folder planted at a recorder's gaps file: the first use
// of the recorder neither hangs nor reads through it (one console line,
// an empty list); the next save replaces a FIFO with the gaps file, leaves
// another user's link (as a folder) alone and never writes through it. At the last-data file, the
// restart gap counts as having no last time.
TEST_F(GapsTest, PlantedEntriesAtTheGapsAndLastFilesAreLeftAlone) {
  for (const PlantRow& plant : kPlantRows) {
    SCOPED_TRACE(plant.why);
    std::remove(gapsFile().c_str());
    rmdir(gapsFile().c_str());
    GapsTable table;
    const PlantedEntry entry(tmp, plant.kind, gapsFile());
    PrintCapture capture(1);
    returnsWithin([&] { table.setDataTime(kId, kNoon); }, entry.path());
    const std::string text = capture.text();  // taken once: the capture ends there
    EXPECT_EQ(1, linesMentioning(splitLines(text), entry.path())) << text;
    entry.expectLeftAlone();
    EXPECT_EQ(0, table.gapCount(kId));
    ASSERT_TRUE(table.push(kId, kNoon - 600, 59, DLREQU, nullptr));
    returnsWithin([&] { EXPECT_NE(nullptr, table.popGap(kId, nullptr, 0)); }, entry.path());
    entry.expectTargetUntouched();
    EXPECT_EQ(plant.kind == Plant::kFifo, isRegularEntry(entry.path()));
    returnsWithin([&] { table.saveAll(); }, entry.path());
    entry.expectTargetUntouched();
    if (plant.kind != Plant::kFifo) entry.expectLeftAlone();
  }
  for (const PlantRow& plant : kPlantRows) {
    SCOPED_TRACE(std::string("last-data file: ") + plant.why);
    TempDir other;
    BaseDirScope otherBase(other.path());
    makeDirs((other.path() + "time/").c_str(), true);
    char last[kLastTimePathSize];
    ASSERT_TRUE(lastTimeFilePath(last, kId));
    const PlantedEntry entry(other, plant.kind, last);
    GapsTable table;
    CaptureLog log("test");
    PrintCapture capture(1);
    returnsWithin([&] { table.addRestartGap(kId, kNoon + 605, &log); }, entry.path());
    const std::string text = capture.text();  // taken once: the capture ends there
    EXPECT_EQ(1, linesMentioning(splitLines(text), entry.path())) << text;
    EXPECT_TRUE(log.hasPart("ADDING RESTART GAP " + std::string(kId) + " " +
                            std::to_string(kNoon + 605 - 180)))
        << log.all();
    entry.expectLeftAlone();
  }
}
