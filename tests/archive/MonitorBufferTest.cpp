/*
 * Exercises MonitorBuffer, which gathers data records into files in a monitor folder and also
 * writes trigger XML files and copied files there. Records go in through addPacket and collect
 * until a size or time rule writes them out as one file, named by the first record's time and
 * codes. Each fixture starts on a fresh folder under the temporary directory, with the clock held
 * at kStart and the buffer enabled. Other tests cover clearing by station or whole folder, which
 * entries clearing spares, folder modes, the cached file count, folder text rules, trigger naming,
 * and folders that setDir refuses.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "archive/MonitorBuffer.h"
#include "shared/files.h"
#include "shared/fixedText.h"
#include "shared/folders.h"
#include "shared/userFolders.h"
#include "support/BaseDirScope.h"
#include "support/ConsoleCapture.h"
#include "support/FakeClock.h"
#include "support/TempDir.h"
#include "support/archiveRecords.h"
#include "support/files.h"

namespace {

// 2023-04-07 12:34:56.700000 UTC
constexpr int64_t kStart = 1680870896LL * 1000000 + 700000;

// Sorted so that comparisons with expected lists do not depend on the order in which the folder is
// read.
NameList filesIn(const std::string& dir) {
  NameList names;
  listFilesIn(dir, names, false);
  names.sort();
  return names;
}

class MonitorBufferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(monitor.setDir((tmp.path() + "mon/").c_str()));
    monitor.setEnabled(true);
  }
  // Builds one record with the given start and channel and location "00", then resizes it to
  // exactly size bytes, zero-filling any growth, so that tests can reach exact buffer totals.
  MorvathPacket record(int64_t micros, const char* channel = "HHZ", int size = 512) {
    RecordFields fields;
    fields.startMicros = micros;
    fields.channel = channel;
    fields.location = "00";
    std::vector<uint8_t> r = makeRecord(fields);
    r.resize(static_cast<std::size_t>(size), 0);
    return minseedPacket(r);
  }

  QuietConsole quiet;
  FakeClock clock{kStart};
  TempDir tmp;
  MonitorBuffer monitor;
};

// Eighteen records of 512 bytes make 9216 bytes, which stays under the limit; the nineteenth
// brings the total past 9400 and triggers the write.
TEST_F(MonitorBufferTest, NineteenQuickRecordsMakeOneFileNamedByTheFirst) {
  for (int i = 0; i < 18; ++i)
    monitor.addPacket(record(kStart + i * 1000000LL, i % 2 ? "HHN" : "HHZ"), nullptr);
  EXPECT_TRUE(filesIn(tmp.path() + "mon").empty());
  monitor.addPacket(record(kStart + 18000000LL), nullptr);  // 9728 bytes > 9400
  const NameList files = filesIn(tmp.path() + "mon");
  ASSERT_EQ(1u, files.size());
  // A file named for one channel holds every channel of the buffer.
  EXPECT_EQ("2023-04-07_1234_56.700000.XX.00.STA.HHZ.ms", files.front());
  const std::string path = tmp.path() + "mon/" + files.front();
  // The file holds all nineteen records, including the one that set off the write.
  EXPECT_EQ(19 * 512, fileSize(path.c_str()));
  struct stat st;
  ASSERT_EQ(0, stat(path.c_str(), &st));
  EXPECT_EQ(0666u, st.st_mode & 0777u);
  EXPECT_EQ(0, monitor.bufferedBytes());
}

// A timed write needs both conditions: half a second since the first record and at least 256 bytes
// buffered. After 600 ms, 200 + 40 = 240 bytes is still too few; adding 20 more makes 260, and
// that is enough.
TEST_F(MonitorBufferTest, TimedFlushNeedsHalfASecondAndTwoHundredFiftySixBytes) {
  monitor.addPacket(record(kStart, "HHZ", 200), nullptr);
  clock.advance(600000);
  monitor.addPacket(record(kStart, "HHZ", 40), nullptr);  // 240 bytes: too few
  EXPECT_EQ(240, monitor.bufferedBytes());
  monitor.addPacket(record(kStart, "HHZ", 20), nullptr);
  EXPECT_EQ(0, monitor.bufferedBytes());
  EXPECT_EQ(1u, filesIn(tmp.path() + "mon").size());
  // The flush just done restarts the half-second wait, so a 512-byte record added right after it
  // stays buffered.
  monitor.addPacket(record(kStart + 1000000), nullptr);  // within 500 ms of that flush
  EXPECT_EQ(512, monitor.bufferedBytes());
}

// A record that would push the buffer past 10000 bytes is dropped, and the 9400 already buffered
// are written. A record that makes exactly 10000 is kept and written with the rest.
TEST_F(MonitorBufferTest, OverflowDropsTheRecordAndFlushesTheRest) {
  struct Row {
    const char* why;
    int last;
    int fileBytes;
  };
  const Row rows[] = {{"1024 bytes do not fit beside 9400", 1024, 9400},
                      {"600 bytes fill exactly 10000", 600, 10000}};
  // Keeps record times rising across both rows.
  int n = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    TempDir dir;
    MonitorBuffer m;
    ASSERT_TRUE(m.setDir(dir.path().c_str()));
    for (int i = 0; i < 18; ++i)
      m.addPacket(record(kStart + (n++) * 1000000LL, "HHZ", 500), nullptr);
    m.addPacket(record(kStart + (n++) * 1000000LL, "HHZ", 400), nullptr);  // 9400
    EXPECT_EQ(9400, m.bufferedBytes());
    m.addPacket(record(kStart + (n++) * 1000000LL, "HHZ", r.last), nullptr);
    const NameList files = filesIn(dir.path());
    ASSERT_EQ(1u, files.size());
    EXPECT_EQ(r.fileBytes, fileSize((dir.path() + files.front()).c_str()));
  }
}

// Only data records are buffered. A trigger packet and a 1025-byte record both leave the buffer
// and the folder empty.
TEST_F(MonitorBufferTest, OtherPacketsAndBadSizesAreIgnored) {
  MorvathPacket trigger;
  const uint8_t bytes[12] = {};
  trigger.setData(kPacketTrigger, 1, 0, 1, bytes, 12);
  monitor.addPacket(trigger, nullptr);
  monitor.addPacket(record(kStart, "HHZ", 1025), nullptr);
  EXPECT_EQ(0, monitor.bufferedBytes());
  EXPECT_TRUE(filesIn(tmp.path() + "mon").empty());
}

// A location code holding a slash could point the file name into another folder. Such records are
// never buffered, even after enough of them to force a write.
TEST_F(MonitorBufferTest, CodesThatCouldNameAnotherFolderWriteNothing) {
  RecordFields fields;
  fields.startMicros = kStart;
  fields.location = "/a";
  MorvathPacket p = minseedPacket(makeRecord(fields));
  for (int i = 0; i < 19; ++i) monitor.addPacket(p, nullptr);
  EXPECT_EQ(0, monitor.bufferedBytes());
  EXPECT_TRUE(filesIn(tmp.path() + "mon").empty());
}

// Names match on the station field of each known pattern. STA2 and XSTA survive
// clearStation("STA"), and so do files with other stations. The call also empties the buffer.
TEST_F(MonitorBufferTest, ClearStationMatchesTheStationFieldOnly) {
  const std::string dir = tmp.path() + "mon/";
  const char* names[] = {
      "2023-04-07_1234_56.000000.XX.00.STA.HHZ.ms",
      "2023-04-07_1234_56.000000.XX.00.STA.HHZ.trig.xml",
      "STA.0000abcd.settings.ss",
      "2023-04-07_1234_56.000000.XX.00.STA2.HHZ.ms",
      "2023-04-07_1234_56.000000.XX.00.XSTA.HHZ.ms",
      "STA2.0000abcd.settings.ss",
      "2023-04-07_1234_56.000000.XX._._.HHZ.ms",
      "2023-04-07_1234_51.000000.XX.01.B1.HHZ.ms",
  };
  for (const char* n : names) tmp.write(std::string("mon/") + n, "x");
  monitor.addPacket(record(kStart), nullptr);
  monitor.clearStation("STA");
  EXPECT_EQ(0, monitor.bufferedBytes());
  NameList expected = {"2023-04-07_1234_56.000000.XX.00.STA2.HHZ.ms",
                       "2023-04-07_1234_56.000000.XX.00.XSTA.HHZ.ms", "STA2.0000abcd.settings.ss",
                       "2023-04-07_1234_56.000000.XX._._.HHZ.ms",
                       "2023-04-07_1234_51.000000.XX.01.B1.HHZ.ms"};
  expected.sort();
  EXPECT_EQ(expected, filesIn(dir));
  // "1" removes nothing here: it equals no station field, even though "01" and "B1" contain it.
  monitor.clearStation("_");  // setNetLocStn's empty station
  monitor.clearStation("1");
  expected.remove("2023-04-07_1234_56.000000.XX._._.HHZ.ms");
  EXPECT_EQ(expected, filesIn(dir));
  monitor.clearDir();
  EXPECT_TRUE(filesIn(dir).empty());
}

// The monitor folder may be a shared one (a web folder, a 1777 folder):
// clearing at start and at a station change takes only the hub's own
// files under the names it writes there.
TEST_F(MonitorBufferTest, ClearingTakesOnlyTheHubsOwnFilesUnderItsNames) {
  // Without root, the "other account" files belong to this test's own user, so their fate is not
  // checked.
  const bool root = geteuid() == 0;  // only root can give a file to another account
  enum Kind { kOwn, kOtherAccounts, kHardLink, kLink, kFolder };
  struct Row {
    const char* name;
    Kind kind;
    bool goesWithStation;  // removed by clearStation("STA")
    bool goesWithDir;      // removed by clearDir
  };
  const Row rows[] = {
      {"2023-04-07_1234_56.000000.XX.00.STA.HHZ.ms", kOwn, true, true},
      {"2023-04-07_1234_56.000000.XX.00.STA.HHZ.trig.xml", kOwn, true, true},
      {"STA.0000abcd.settings.ss", kOwn, true, true},
      {"OTH.0000abcd.settings.ss", kOwn, false, true},
      {"XX.OTH.2023.day.csv", kOwn, false, true},
      {"20230407_1234_OTH.zip", kOwn, false, true},
      {"index.html", kOwn, false, false},
      {"STA.notes.txt", kOwn, false, false},
      {"STA.0000abcd", kOwn, false, false},
      {"2023-04-07_1234_56.000000.XX.00.STA.HHZ.txt", kOwn, false, false},
      {"2023-04-07_1234_57.000000.XX.00.STA.HHZ.ms", kOtherAccounts, false, false},
      {"STA.0000abce.settings.ss", kOtherAccounts, false, false},
      {"2023-04-07_1234_58.000000.XX.00.STA.HHZ.ms", kHardLink, false, false},
      {"2023-04-07_1234_59.000000.XX.00.STA.HHZ.ms", kLink, false, false},
      {"STA.0000abcf.settings.ss", kFolder, false, false},
  };
  const std::string dir = tmp.path() + "mon/";
  tmp.write("elsewhere/file", "not the monitor's");
  for (bool byStation : {true, false}) {
    SCOPED_TRACE(byStation ? "clearStation" : "clearDir");
    // The same entries are planted before each pass. This lets clearStation and clearDir be judged
    // on identical folders.
    for (const Row& r : rows) {
      const std::string path = dir + r.name;
      switch (r.kind) {
        case kOwn:
        case kOtherAccounts:
          tmp.write(std::string("mon/") + r.name, "x");
          if (r.kind == kOtherAccounts && root) {
            ASSERT_EQ(0, chown(path.c_str(), kOtherUid, kOtherUid));
          }
          break;
        case kHardLink:
          ASSERT_EQ(0, link(tmp.file("elsewhere/file").c_str(), path.c_str()));
          break;
        case kLink:
          makeOwnLink(tmp.file("elsewhere/file"), path);
          break;
        case kFolder:
          makeFolder(path);
          break;
      }
    }
    if (byStation) {
      monitor.clearStation("STA");
    } else {
      monitor.clearDir();
    }
    for (const Row& r : rows) {
      if (r.kind == kOtherAccounts && !root) continue;
      const bool goes = byStation ? r.goesWithStation : r.goesWithDir;
      // Only recognised names owned by this account, and not hard links, links or folders, are
      // removed; clearDir spares unknown names such as index.html.
      EXPECT_EQ(!goes, entryExists(dir + r.name)) << r.name;
      // Survivors are removed so that the next pass plants afresh; folders need rmdir instead.
      if (!goes && r.kind != kFolder) {
        std::remove((dir + r.name).c_str());
      }
      if (r.kind == kFolder) rmdir((dir + r.name).c_str());
    }
  }
  // Neither the hard link nor the symbolic link led to a write or a removal of its target.
  EXPECT_EQ("not the monitor's", tmp.read("elsewhere/file"));
}

// A folder the hub makes is open to every program; one that was there
// (the operator's web folder, a shared 1777 folder) keeps its mode and
// owner, also when a flush finds the folder gone and makes it anew.
TEST_F(MonitorBufferTest, OnlyAFolderTheHubMakesGetsItsMode) {
  // With umask 022 a plain mkdir would give 0755. An expected 0777 therefore shows the mode is set
  // on purpose, past the umask.
  ScopedUmask mask(022);
  struct Row {
    const char* why;
    const char* name;
    mode_t before;  // 0: missing
    mode_t after;
  };
  const Row rows[] = {{"made here", "new/mon", 0, 0777},
                      {"the operator's web folder", "web", 0755, 0755},
                      {"a shared sticky folder", "shared", 01777, 01777}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    const std::string dir = tmp.path() + r.name;
    if (r.before != 0) {
      makeFolder(dir);
      ASSERT_EQ(0, chmod(dir.c_str(), r.before));
    }
    MonitorBuffer m;
    ASSERT_TRUE(m.setDir(dir.c_str()));
    m.setEnabled(true);
    // Nineteen 512-byte records force a write, and that write is what makes or reuses the folder.
    for (int i = 0; i < 19; ++i) m.addPacket(record(kStart + i * 1000), nullptr);
    m.clearDir();
    EXPECT_EQ(r.after, entryModeOf(dir));
    if (r.before == 0) {
      // The missing parent folder is made with the same open mode.
      EXPECT_EQ(0777u, entryModeOf(tmp.path() + "new"));
    }
  }
  // The folder removed under a running monitor: the flush makes it anew.
  ASSERT_TRUE(removeTree((tmp.path() + "new").c_str()));
  MonitorBuffer m;
  m.setEnabled(true);
  ASSERT_TRUE(m.setDir((tmp.path() + "new/mon").c_str()));
  // The folder goes away after setDir has made it. The next flush has to make it again rather than
  // fail.
  ASSERT_TRUE(removeTree((tmp.path() + "new").c_str()));
  for (int i = 0; i < 19; ++i) m.addPacket(record(kStart + i * 1000), nullptr);
  EXPECT_EQ(0777u, entryModeOf(tmp.path() + "new/mon"));
  EXPECT_EQ(1u, filesIn(tmp.path() + "new/mon").size());
}

TEST_F(MonitorBufferTest, CountIsRefreshedOnceInTwentyTwoCalls) {
  // The count includes "." and "..", so an empty folder counts 2.
  monitor.setMaxFiles(4);  // ".", ".." and two files
  EXPECT_EQ(2, monitor.countFiles());
  tmp.write("mon/a.ms", "x");
  tmp.write("mon/b.ms", "x");
  // The count is cached: the two new files go unseen until the kRecountCalls-th call refreshes it.
  for (int i = 1; i < MonitorBuffer::kRecountCalls; ++i) EXPECT_FALSE(monitor.isFull());
  EXPECT_TRUE(monitor.isFull());
  // A full folder refuses copies.
  EXPECT_FALSE(monitor.copyFile(tmp.file("mon/a.ms").c_str()));

  // With no folder set the count reads -1, and that is never treated as full.
  MonitorBuffer unreadable;
  EXPECT_EQ(-1, unreadable.countFiles());
  EXPECT_FALSE(unreadable.isFull());
}

TEST_F(MonitorBufferTest, FolderTextRules) {
  MonitorBuffer m;
  // A trailing backslash is trimmed just like a slash, and getDir then shows no trailing
  // separator.
  ASSERT_TRUE(m.setDir((tmp.path() + "a/b\\").c_str()));
  EXPECT_EQ(tmp.path() + "a/b", m.getDir());
  // userDir is a global that %U expands from, so it is saved and put back to keep other tests
  // unaffected.
  char saved[sizeof userDir];
  std::memcpy(saved, userDir, sizeof userDir);
  copyCut(userDir, (tmp.path() + "home").c_str());
  ASSERT_TRUE(m.setDir("%U/mon/"));
  EXPECT_EQ(tmp.path() + "home/mon", m.getDir());
  EXPECT_TRUE(isDirectory((tmp.path() + "home/mon").c_str()));
  std::memcpy(userDir, saved, sizeof userDir);
}

// Only the source's base name is kept; the copy lands directly in the monitor folder.
TEST_F(MonitorBufferTest, CopyFileTakesTheNameOnly) {
  tmp.write("src/STA.0000abcd.settings.ss", "\"a\"=\"1\"\n");
  EXPECT_TRUE(monitor.copyFile(tmp.file("src/STA.0000abcd.settings.ss").c_str()));
  EXPECT_EQ("\"a\"=\"1\"\n", tmp.read("mon/STA.0000abcd.settings.ss"));
  monitor.setEnabled(false);
  EXPECT_FALSE(monitor.copyFile(tmp.file("src/STA.0000abcd.settings.ss").c_str()));
}

}  // namespace

namespace {

// The microsecond part of a trigger record's time goes into the file name, and getTriggerPath
// reports the full path written.
TEST_F(MonitorBufferTest, TriggerRecordsAreNamedByTheirTime) {
  TriggerRecord rec;
  rec.seconds = toEpoch2000(1680870896);  // 2023-04-07 12:34:56
  rec.micros = 250000;
  rec.type = 8;
  uint8_t bytes[kTriggerRecordSize];
  encodeTriggerRecord(rec, bytes);
  MorvathPacket p;
  p.setData(kPacketTrigger, 1, 0, 1, bytes, kTriggerRecordSize);
  ASSERT_TRUE(monitor.writeTriggerXml(p, "XX", "STA", "00", "HHZ"));
  EXPECT_EQ(tmp.path() + "mon/2023-04-07_1234_56.250000.XX.00.STA.HHZ.trig.xml",
            monitor.getTriggerPath());
  EXPECT_NE(std::string::npos,
            tmp.read("mon/2023-04-07_1234_56.250000.XX.00.STA.HHZ.trig.xml").find("STA"));
  // A null station writes nothing.
  EXPECT_FALSE(monitor.writeTriggerXml(p, "XX", nullptr, "00", "HHZ"));

  // With values given directly, the file is named by the seconds 1680870900 (12:35:00), and 7
  // becomes the microsecond part ".000007".
  ASSERT_TRUE(monitor.writeTriggerXmlValues("XX", "STA", "00", "SUM", 1.5f, "g", 1680870900, 7));
  EXPECT_TRUE(tmp.exists("mon/2023-04-07_1235_00.000007.XX.00.STA.SUM.trig.xml"));
}

// Any microsecond value from 999999 up, including 0xFFFFFFFF, is written as .999999. This holds
// both in the name and in the time inside the file.
TEST_F(MonitorBufferTest, TriggerMicrosecondsOutsideASecondAreHeldAt999999) {
  struct Row {
    const char* why;
    uint32_t micros;
    const char* name;
  };
  const Row rows[] = {
      {"the last microsecond", 999999, "2023-04-07_1234_56.999999.XX.00.STA.HHZ.trig.xml"},
      {"a whole second", 1000000, "2023-04-07_1234_56.999999.XX.00.STA.HHZ.trig.xml"},
      {"negative read as int", 0xFFFFFFFFu, "2023-04-07_1234_56.999999.XX.00.STA.HHZ.trig.xml"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    TriggerRecord rec;
    rec.seconds = toEpoch2000(1680870896);  // 2023-04-07 12:34:56
    rec.micros = r.micros;
    rec.type = 8;
    uint8_t bytes[kTriggerRecordSize];
    encodeTriggerRecord(rec, bytes);
    MorvathPacket p;
    p.setData(kPacketTrigger, 1, 0, 1, bytes, kTriggerRecordSize);
    ASSERT_TRUE(monitor.writeTriggerXml(p, "XX", "STA", "00", "HHZ"));
    EXPECT_EQ(tmp.path() + "mon/" + r.name, monitor.getTriggerPath());
    EXPECT_NE(std::string::npos, tmp.read(std::string("mon/") + r.name).find("56.999"));
  }
}

}  // namespace

namespace {

// A refused folder leaves the buffer with no folder at all. Clearing afterwards must then touch
// nothing: keep.txt survives and base/mon is never made.
TEST(MonitorBufferFolder, RefusedFoldersAreNeverMadeOrEmptied) {
  QuietConsole quiet;
  TempDir tmp;
  BaseDirScope base(tmp.path() + "base/");
  tmp.write("base/keep.txt", "kept");
  struct Row {
    const char* why;
    std::string dir;
  };
  const Row rows[] = {{"a \"..\" element", tmp.path() + "base/mon/../mon2"},
                      {"the base folder", tmp.path() + "base/"},
                      {"above the base folder", tmp.path()},
                      {"nothing", ""}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    MonitorBuffer m;
    EXPECT_FALSE(m.setDir(r.dir.c_str()));
    EXPECT_STREQ("", m.getDir());
    EXPECT_FALSE(m.getRefusal().empty());
    m.clearDir();
    m.clearStation("keep");
  }
  EXPECT_EQ("kept", tmp.read("base/keep.txt"));
  EXPECT_FALSE(isDirectory((tmp.path() + "base/mon").c_str()));
}

}  // namespace
