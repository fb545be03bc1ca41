/*
 * Tests the building of trigger zips from a recorder's minute archive: first the pure window
 * arithmetic of trigZipWindow, then whole builds through assembleTriggerZip on a temporary tree.
 * The fixture lays out four minutes of one-second records, a trigger record, a settings file and a
 * monitor folder, then describes a job whose trigger falls at 12:00:30. Each build test runs
 * assembleTriggerZip and then inspects the zips, the monitor folder, the recorder's trig log and
 * lx/tmp. Tests that build more than once clear the earlier outputs first, so each row sees only
 * its own results.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/HubGlobalsGuard.h"
#include "server/TrigZipJob.h"
#include "shared/Log.h"
#include "shared/files.h"
#include "shared/folders.h"
#include "shared/userFolders.h"
#include "support/ConsoleCapture.h"
#include "support/FakeClock.h"
#include "support/TempDir.h"
#include "support/WorkingDirScope.h"
#include "support/archiveRecords.h"
#include "support/xmllint.h"
#include "support/zipArchives.h"

namespace {

// A whole minute, so the fixture's kNoon + 60 * mm values fall on minute boundaries and match the
// archive's one-file-per-minute names.
constexpr int64_t kNoon = 1680868800;  // 2023-04-07 12:00:00 UTC

// With 15 s before and 30 s after the trigger, start and end round the span [t-15, t+30] out to
// whole minutes. When trimmed, from is t-15 and to is t+31; otherwise from and to lie one second
// outside start and end.
TEST(TrigZipWindow, MinutesAndWindowAroundTheTrigger) {
  struct Row {
    const char* why;
    int64_t t;
    bool trim;
    int64_t start, end;
    int minutes;
    int64_t from, to;
  };
  const Row rows[] = {
      {"12:00:30 trimmed", kNoon + 30, true, kNoon, kNoon + 60, 1, kNoon + 15, kNoon + 61},
      {"12:00:30 whole minutes", kNoon + 30, false, kNoon, kNoon + 60, 1, kNoon - 1, kNoon + 61},
      {"12:00:50 reaches into the next minute", kNoon + 50, true, kNoon, kNoon + 120, 2, kNoon + 35, kNoon + 81},
      {"12:00:10 starts in the minute before", kNoon + 10, false, kNoon - 60, kNoon + 60, 2, kNoon - 61, kNoon + 61},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    // For example, t = 12:00:10 gives t-15 = 11:59:55, so start moves back to 11:59:00, minutes
    // becomes 2, and from is kNoon - 61.
    const TrigZipWindow w = trigZipWindow(r.t, 15, 30, r.trim);
    EXPECT_EQ(r.start, w.start);
    EXPECT_EQ(r.end, w.end);
    EXPECT_EQ(r.minutes, w.minutes);
    EXPECT_EQ(r.from, w.from);
    EXPECT_EQ(r.to, w.to);
  }
}

// A recorder's archive around 12:00 with one HHZ record per second from
// 11:59:00 to 12:02:59, the 12:00 minute zipped, the others plain.
class TrigZipBuild : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test gets its own copies of the suite tree and the download folder, so builds never
    // touch the shared originals.
    copyCut(lxsuiteRoot, (dir.path() + "lx").c_str());
    copyCut(downloadDir, (dir.path() + "download/").c_str());
    // mm runs from -1 to 2, giving the 11:59 minute under hour folder 11 and the 12:00 to 12:02
    // minutes under hour folder 12.
    for (int mm = -1; mm <= 2; ++mm) {
      std::string bytes;
      for (int s = 0; s < 60; ++s) bytes += record(kNoon + 60 * mm + s);
      const time_t t = kNoon + 60 * mm;
      tm when{};
      gmtime_r(&t, &when);
      char name[64];
      std::strftime(name, sizeof name, "%Y%m%d_%H%M_STA.ms", &when);
      const std::string folder = dir.file(mm < 0 ? "archive/STA/2023/04/07/11/" : "archive/STA/2023/04/07/12/");
      // Only the trigger's own minute is zipped, so a build must read both zipped and plain minute
      // files to fill its window.
      if (mm == 0) {
        writeZip(folder + name + ".zip", {{name, bytes}});
      } else {
        writeWholeFile(folder + name, bytes);
      }
    }
    // The name follows recordTemplate for 12:00:30 plus ".xml"; this file is copied into the zip
    // unchanged.
    dir.write("archive/trigxml/STA/2023/04/07/2023-04-07_1200_30_STA.trig.xml", "<trigger/>\n");
    // The download folder is named by recorderId, so assembleTriggerZip finds this file there for
    // the settings.ss member.
    dir.write("download/STA.01000001/settings.ss", "\"sitename\"=\"STA\"\n\"network_code\"=\"XX\"\n");
    makeDirs((dir.path() + "monitor").c_str(), true);
  }

  static std::string record(int64_t second) {
    RecordFields f;
    f.startMicros = second * 1000000;
    const std::vector<uint8_t> r = makeRecord(f);
    return std::string(r.begin(), r.end());
  }
  // The records of the seconds first .. last, in order.
  static std::string records(int64_t first, int64_t last) {
    std::string bytes;
    for (int64_t s = first; s <= last; ++s) bytes += record(s);
    return bytes;
  }

  TrigZipJob job(bool first, bool second) const {
    TrigZipJob j;
    j.triggerTime = kNoon + 30;
    j.network = "XX";
    j.station = "STA";
    j.serial = 0x01000001;
    j.recorderId = "STA.01000001";
    // Here %m is the minute, %s the second and %S the station. For 12:00:30 these templates give
    // zip0 and zip1, and the window file is named from the window's start, 12:00:00.
    j.waveTemplate[0] = "archive/triggers/%Y/%M/%D/%Y-%M-%D_%H%m_%s_%S";
    j.waveTemplate[1] = "archive/triggers2/%S_%Y%M%D_%H%m%s";
    j.waveEnabled[0] = first;
    j.waveEnabled[1] = second;
    j.recordTemplate = "archive/trigxml/%S/%Y/%M/%D/%Y-%M-%D_%H%m_%s_%S.trig";
    j.monitorEnabled = true;
    j.monitorDir = dir.path() + "monitor";
    j.source.archiveTemplate = "archive/%S/%Y/%M/%D/%H/%Y%M%D_%H%m_%S";
    j.source.downloadFolder = downloadDir;
    j.source.network = "XX";
    return j;
  }
  void build(const TrigZipJob& j) {
    Log log;
    assembleTriggerZip(j, log);
  }
  std::string trigLog() const { return readLogs(dir.path(), "STA.01000001.trig"); }
  std::vector<std::string> monitorFiles() const {
    NameList files;
    listFiles(dir.path() + "monitor/", files, false, "", 0, false);
    return std::vector<std::string>(files.begin(), files.end());
  }
  // A finished build, whether it succeeds or fails, should leave nothing under lx/tmp. This
  // returns true if either listing finds anything there.
  bool tempFoldersLeft() const {
    NameList files;
    listFiles(dir.path() + "lx/tmp/", files, true, "", 0, false);
    return !files.empty() || hasFiles((dir.path() + "lx/tmp/").c_str(), "");
  }

  // Members are built in order, so cwd and globals can already use dir's path. They are torn down
  // in reverse, restoring both before the folder is removed.
  TempDir dir;
  WorkingDirScope cwd{dir.path()};
  HubGlobalsGuard globals{dir.path()};
  QuietConsole quiet;
  FakeClock clock;
  const std::string zip0 = "archive/triggers/2023/04/07/2023-04-07_1200_30_STA.zip";
  const std::string zip1 = "archive/triggers2/STA_20230407_120030.zip";
};

TEST_F(TrigZipBuild, TheWindowFileHoldsExactlyTheOverlappingRecords) {
  struct Row {
    const char* why;
    bool trim;
    std::string expected;
  };
  // A record of one second overlaps the window when it ends at or after its
  // start and starts at or before its end.
  const Row rows[] = {
      {"trimmed to the trigger's seconds", true, records(kNoon + 14, kNoon + 61)},
      {"whole minutes", false, records(kNoon, kNoon + 61)},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    TrigZipJob j = job(true, false);
    j.trim = r.trim;
    build(j);
    EXPECT_EQ((std::vector<std::string>{"settings.ss", "station.xml", "2023-04-07_1200_00_STA.ms",
                                        "2023-04-07_1200_30_STA.trig.xml"}),
              zipNames(dir.file(zip0)));
    EXPECT_TRUE(r.expected == zipMember(dir.file(zip0), "2023-04-07_1200_00_STA.ms"));
    // The member is written out as a file so that the schema check can read it from disk.
    dir.write("check/station.xml", zipMember(dir.file(zip0), "station.xml"));
    EXPECT_TRUE(xmlValidatesFile(dir.file("check/station.xml"), stationXmlSchemaPath()));
    EXPECT_FALSE(tempFoldersLeft());
  }
}

TEST_F(TrigZipBuild, OneZipPerEnabledTemplateAndOnlyTheFirstInTheMonitor) {
  struct Row {
    const char* why;
    bool first, second;
    std::vector<std::string> monitor;
    int disabledLines;
  };
  const Row rows[] = {
      {"both", true, true, {"2023-04-07_1200_30_STA.zip"}, 0},
      {"the second alone", false, true, {}, 1},
      {"none", false, false, {}, 2},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    // Earlier rows' zips, monitor files and logs are removed, so each row's checks and its count
    // of "--- disabled" lines reflect that row alone.
    removeTree((dir.path() + "archive/triggers").c_str());
    removeTree((dir.path() + "archive/triggers2").c_str());
    removeTree((dir.path() + "monitor/").c_str());
    makeDirs((dir.path() + "monitor").c_str(), true);
    removeTree((dir.path() + "log").c_str());
    build(job(r.first, r.second));
    EXPECT_EQ(r.first, isRegularFile(dir.file(zip0).c_str()));
    EXPECT_EQ(r.second, isRegularFile(dir.file(zip1).c_str()));
    if (r.first && r.second) {
      // The same content; the window file is named by each template.
      EXPECT_EQ((std::vector<std::string>{"settings.ss", "station.xml", "STA_20230407_120000.ms",
                                          "2023-04-07_1200_30_STA.trig.xml"}),
                zipNames(dir.file(zip1)));
      const std::string window = zipMember(dir.file(zip0), "2023-04-07_1200_00_STA.ms");
      EXPECT_FALSE(window.empty());
      EXPECT_TRUE(window == zipMember(dir.file(zip1), "STA_20230407_120000.ms"));
    }
    EXPECT_EQ(r.monitor, monitorFiles());
    const std::string text = trigLog();
    EXPECT_NE(std::string::npos, text.find("--- assembleTriggerZip STA.01000001  Trigtime=2023-04-07 12:00:30"));
    int disabled = 0;
    // Searching again from at + 1 counts every occurrence, one for each disabled template.
    for (std::size_t at = text.find("--- disabled"); at != std::string::npos; at = text.find("--- disabled", at + 1)) {
      ++disabled;
    }
    EXPECT_EQ(r.disabledLines, disabled);
    EXPECT_NE(std::string::npos, text.find("==================================="));
    EXPECT_FALSE(tempFoldersLeft());
  }
}

TEST_F(TrigZipBuild, AMissingSettingsFileIsSkippedNeverWritten) {
  removeFile(dir.file("download/STA.01000001/settings.ss").c_str());
  build(job(true, false));
  // Without settings.ss the zip also lacks station.xml; only the window file and the trigger
  // record remain.
  EXPECT_EQ((std::vector<std::string>{"2023-04-07_1200_00_STA.ms", "2023-04-07_1200_30_STA.trig.xml"}),
            zipNames(dir.file(zip0)));
  // Confirms the missing settings file is only reported, never created in its place.
  EXPECT_FALSE(dir.exists("download/STA.01000001/settings.ss"));
  EXPECT_NE(std::string::npos, trigLog().find("not using " + dir.path() + "download/STA.01000001/settings.ss"));
}

TEST_F(TrigZipBuild, ATemplateWithoutAFileNameFailsAndCleansUp) {
  TrigZipJob j = job(true, false);
  j.station = "../x";  // no path is composed from an unsafe code
  build(j);
  // With no usable path the build logs the error and stops, but it still removes its work folders
  // and copies nothing to the monitor folder.
  EXPECT_NE(std::string::npos, trigLog().find("TrigZip Error  numPaths=0"));
  EXPECT_FALSE(tempFoldersLeft());
  EXPECT_TRUE(monitorFiles().empty());
}

}  // namespace
