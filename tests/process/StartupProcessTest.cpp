#include <chrono>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <utime.h>
#include <vector>

#include <gtest/gtest.h>

#include "server/HubGlobalsGuard.h"
#include "support/HubProcess.h"
#include "support/TempDir.h"
#include "support/files.h"
#include "support/plantedEntries.h"
#include "support/simStation.h"

namespace {

using Clock = std::chrono::steady_clock;

// Waits until the hub's "qh" log under workDir holds text.
bool waitForLog(const std::string& workDir, const std::string& text, Clock::duration limit) {
  const Clock::time_point deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (readLogs(workDir, "qh").find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

void makeOld(const std::string& path, int ageSeconds) {
  const time_t t = time(nullptr) - ageSeconds;
  utimbuf times{t, t};
  utime(path.c_str(), &times);
}

}  // namespace

// The hub starts in its working folder, prepares it, logs its configuration,
// and ends with status 1 within one poll period of the shutdown file.
TEST(StartupProcess, StartsAndStopsOnTheShutdownFile) {
  TempDir tmp;
  const std::string work = tmp.file("work/");
  const std::string profile = tmp.file("Users/me");
  const int port = HubProcess::freeLoopbackPort();
  ASSERT_GT(port, 0);
  tmp.write("work/settings/quarnelhub.props",
            portProps(port) + "sourceid=2a\nrequestdir=req\nmonitorenabled=1\nmonitordir=monitor\n");
  // Leftovers of an earlier run.
  tmp.write("work/req/sites/NZ/WEL.01000abc", "");
  tmp.write("work/monitor/2023-04-07_1432_05.000000.NZ._.WEL.HHZ.ms", "x");
  tmp.write("work/download/WEL.01000abc/old.csv", "x");
  tmp.write("work/download/WEL.01000abc/new.csv", "x");
  makeOld(work + "download/WEL.01000abc/old.csv", 8 * 86400);
  tmp.write("Users/me/lxsuitefiles/tmp/zzz17WEL.01000abc/part.ms", "x");
  tmp.write("work/download/20200101_0000.0001min.zip", "x");
  tmp.write("work/download/20200101_0000.0001min.zip.txt", "x");
  makeOld(work + "download/20200101_0000.0001min.zip", 2 * 86400);
  makeOld(work + "download/20200101_0000.0001min.zip.txt", 2 * 86400);
  tmp.write("work/download/.wavezip.a1B2c3/zip", "a killed hub's build");

  HubProcess hub(work, tmp.file("output.txt"), {}, profile);
  ASSERT_GT(hub.pid(), 0);
  if (!waitForLog(work, "verbose=0\nbackfill=1\n", std::chrono::seconds(20))) {
    FAIL() << "no configuration lines; output:\n" << tmp.read("output.txt");
  }

  EXPECT_EQ("127", tmp.read("work/settings/qhversion"));
  EXPECT_EQ(0666u, entryModeOf(work + "settings/quarnelhub.lock") & 0777u);  // as the README says
  EXPECT_NE(std::string::npos, tmp.read("work/settings/qhhistory.html").find("<html>"));
  const std::string log = readLogs(work, "qh");
  const std::string p = std::to_string(port);
  EXPECT_NE(std::string::npos,
            log.find(" quarnelhub\nportlow=" + p + "\nporthigh=" + p + "\nsourceId=42\nrequestDir=req/\n"));
  EXPECT_NE(std::string::npos,
            log.find(" archive1=archive/%S/%Y/%M/%D/%H/%Y%M%D_%H%m_%S\narchive2=\n"));
  EXPECT_NE(std::string::npos,
            log.find(" trigxmlarchive=archive/trigxml/%S/%Y/%M/%D/%Y-%M-%D_%H%m_%s_%S.trig\n"
                     "extractarchive=\n"));
  EXPECT_NE(std::string::npos, log.find(" settings=0\nsettingcommands=1\n"));
  EXPECT_EQ(std::string::npos, log.find("Start QuarnelHub"));  // no banner in the console mode

  tmp.write("work/shutdown", "");
  // The poll sleeps 10 s between looks; allow for a slow (sanitizer) start.
  const int status = hub.waitForExit(std::chrono::seconds(25));
  EXPECT_EQ(1, status) << tmp.read("output.txt");
  EXPECT_FALSE(tmp.exists("work/shutdown"));
  const std::string finalLog = readLogs(work, "qh");
  const auto found = finalLog.find(" shutdown file found\n");
  ASSERT_NE(std::string::npos, found) << finalLog;
  const auto closing = finalLog.find(" Closing QuarnelHub\n", found);
  EXPECT_NE(std::string::npos, closing);
  // The last line says the end, its reason and its status.
  EXPECT_NE(std::string::npos, finalLog.find(" QuarnelHub ends with status 1: shutdown file found\n", closing))
      << finalLog;
  // The folders are prepared after the configuration lines: looked at once
  // the hub has ended.
  EXPECT_FALSE(tmp.exists("work/req/sites/NZ"));
  EXPECT_TRUE(tmp.exists("work/req/sites"));
  EXPECT_FALSE(tmp.exists("work/monitor/2023-04-07_1432_05.000000.NZ._.WEL.HHZ.ms"));
  EXPECT_TRUE(tmp.exists("work/monitor"));
  EXPECT_FALSE(tmp.exists("work/download/WEL.01000abc/old.csv"));
  EXPECT_TRUE(tmp.exists("work/download/WEL.01000abc/new.csv"));
  EXPECT_FALSE(tmp.exists("work/download/20200101_0000.0001min.zip"));
  EXPECT_TRUE(tmp.exists("work/download/20200101_0000.0001min.zip.txt"));
  EXPECT_FALSE(tmp.exists("work/download/.wavezip.a1B2c3"));
  EXPECT_TRUE(tmp.exists("work/upload"));
  EXPECT_TRUE(tmp.exists("work/time"));
  EXPECT_FALSE(tmp.exists("Users/me/lxsuitefiles/tmp"));
}

// Without a user profile the user folder is the drive "C:": the hub makes
// it in its working folder (mode 0777 whatever the umask), so everything
// below it, the zips' work folders among them, can be made.
TEST(StartupProcess, WithoutAUserProfileTheDriveFolderIsMade) {
  TempDir tmp;
  const std::string work = tmp.file("work/");
  const int port = HubProcess::freeLoopbackPort();
  ASSERT_GT(port, 0);
  tmp.write("work/settings/quarnelhub.props", portProps(port));
  bool started = false;
  {
    const mode_t savedMask = umask(022);
    HubProcess hub(work, tmp.file("output.txt"));
    umask(savedMask);
    ASSERT_GT(hub.pid(), 0);
    started = waitForLog(work, "verbose=0\nbackfill=1\n", std::chrono::seconds(20));
  }  // the hub is killed here
  ASSERT_TRUE(started) << "no configuration lines; output:\n" << tmp.read("output.txt");
  struct stat st;
  ASSERT_EQ(0, stat(tmp.file("work/C:").c_str(), &st)) << tmp.read("output.txt");
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(0777u, st.st_mode & 0777);
  EXPECT_EQ(std::string::npos, tmp.read("output.txt").find("QuarnelHub: cannot"));
}

// Whatever another user puts at the lock's name before the start, two hubs
// never run in one base folder: over a link, a dangling link or a FIFO the
// first hub takes a plain file of its own and a second one ends with status
// 2; a folder there stops the first start itself with status 2.
TEST(StartupProcess, APlantedLockNeverLetsASecondHubIn) {
  for (const PlantRow& row : kPlantRows) {
    SCOPED_TRACE(row.why);
    TempDir tmp;
    const std::string work = tmp.file("work/");
    const int port = HubProcess::freeLoopbackPort();
    ASSERT_GT(port, 0);
    tmp.write("work/settings/quarnelhub.props", portProps(port));
    PlantedEntry planted(tmp, row.kind, tmp.file("work/settings/quarnelhub.lock"));
    HubProcess first(work, tmp.file("first.txt"));
    ASSERT_GT(first.pid(), 0);
    if (row.kind == Plant::kFolder) {
      EXPECT_EQ(2, first.waitForExit(std::chrono::seconds(20)));
      EXPECT_NE(std::string::npos, tmp.read("first.txt").find("cannot take the lock"))
          << tmp.read("first.txt");
      planted.expectLeftAlone();
      continue;
    }
    ASSERT_TRUE(waitForLog(work, "verbose=0\nbackfill=1\n", std::chrono::seconds(20)))
        << tmp.read("first.txt");
    HubProcess second(work, tmp.file("second.txt"));
    ASSERT_GT(second.pid(), 0);
    EXPECT_EQ(2, second.waitForExit(std::chrono::seconds(20)));
    EXPECT_NE(std::string::npos, tmp.read("second.txt").find("another QuarnelHub runs in"))
        << tmp.read("second.txt");
    EXPECT_NE(std::string::npos, tmp.read("first.txt").find("replaced by a plain file"))
        << tmp.read("first.txt");
    planted.expectTargetUntouched();
  }
}

// The version words print and end at once with status 0, leaving the
// working folder untouched.
TEST(StartupProcess, VersionWordsEndAtOnce) {
  struct Row {
    std::vector<std::string> args;
    std::string printed;
  };
  const Row rows[] = {
      {{"-v"}, "quarnelHub version 127\n"},
      {{"--pi", "--version"}, "QuarnelHub for Pi\nquarnelHub version 127\n"},
      {{"--history"}, "</html>"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.args.back());
    TempDir tmp;
    tmp.write("work/settings/quarnelhub.props", "");
    HubProcess hub(tmp.file("work"), tmp.file("output.txt"), {}, tmp.file("Users/me"), r.args);
    ASSERT_GT(hub.pid(), 0);
    EXPECT_EQ(0, hub.waitForExit(std::chrono::seconds(20)));
    EXPECT_NE(std::string::npos, tmp.read("output.txt").find(r.printed));
    EXPECT_FALSE(tmp.exists("work/settings/qhversion"));
    EXPECT_FALSE(tmp.exists("work/log"));
    EXPECT_FALSE(tmp.exists("work/download"));
  }
}
