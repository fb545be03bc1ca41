#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "archive/ZipJob.h"
#include "server/HubGlobalsGuard.h"
#include "shared/fixedText.h"
#include "shared/userFolders.h"
#include "support/ConsoleCapture.h"
#include "support/HubProcess.h"
#include "support/PtyPair.h"
#include "support/TempDir.h"
#include "support/minuteKills.h"
#include "support/simStation.h"
#include "support/waitFor.h"
#include "support/zipArchives.h"

namespace {

bool hasWorkLeft(const std::string& journals, const std::string& folder) {
  if (!std::filesystem::is_directory(journals) || !std::filesystem::is_empty(journals)) return true;
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    if (e.path().filename().string().rfind(".minute.", 0) == 0) return true;
  }
  return false;
}

// Leaves minute (its zip holding records 0 to 2, its ".ms" 3 and 4) as a hub
// killed while zipping it leaves it, with the late record 5 in a fresh ".ms".
void leaveATakenMinute(const TempDir& tmp, const std::string& work, const std::string& minute,
                       const std::string& name) {
  HubGlobalsGuard globals(work);
  QuietConsole quiet;
  copyCut(lxsuiteRoot, (tmp.path() + "lx").c_str());
  copyCut(downloadDir, (work + "download/").c_str());
  writeZip(minute + ".zip", {{name, killRecords(0, 2)}});
  writeWholeFile(minute, killRecords(3, 4));
  killPlan = KillPlan();
  killPlan.killAt = "zip.built";
  killPlan.late = true;
  killPlan.minute = minute;
  killPlan.lateWritten = tmp.file("late-written");
  ZipJob job;
  copyCut(job.path, minute.c_str());
  copyCut(job.folder, "STA.0000abcd");
  ASSERT_TRUE(runKilled([&] { saveZip(job); })) << "the zip was not killed";
  ASSERT_TRUE(std::filesystem::exists(tmp.file("late-written")));
}

}  // namespace

// A hub killed while its zip worker held a minute, with a late record in a
// fresh ".ms": the real hub's next start puts every record back, once.
TEST(MinuteRecoveryProcess, TheNextStartPutsATakenMinuteBack) {
  TempDir tmp;
  const std::string work = tmp.file("work/");
  const int port = HubProcess::freeLoopbackPort();
  ASSERT_GT(port, 0);
  tmp.write("work/settings/quarnelhub.props", portProps(port));
  const std::string folder = work + "archive/STA/2023/04/07/12/";
  const std::string name = "20230407_1234_STA.ms";  // the default archive template's minute
  const std::string minute = folder + name;
  leaveATakenMinute(tmp, work, minute, name);
  if (::testing::Test::HasFatalFailure()) return;
  ASSERT_TRUE(hasWorkLeft(work + "zipwork/", folder));

  HubProcess hub(work, tmp.file("output.txt"));
  ASSERT_GT(hub.pid(), 0);
  ASSERT_TRUE(waitFor([&] { return !hasWorkLeft(work + "zipwork/", folder); }, 20,
                      std::chrono::milliseconds(50)))
      << "the minute was not settled; output:\n" << tmp.read("output.txt");

  EXPECT_EQ((std::vector<int>{0, 1, 2}), killRecordIndices(zipMember(minute + ".zip", name)));
  EXPECT_EQ((std::vector<int>{3, 4, kKillLate}), killRecordIndices(readWholeFile(minute)));
}

// A recorder that connects at once must never append to a minute that the
// recovery then moves: the recovery ends before any port, TCP or serial,
// opens. The hub Log shows the order.
TEST(MinuteRecoveryProcess, RecoveryEndsBeforeAnyListenerOrSerialPortOpens) {
  TempDir tmp;
  const std::string work = tmp.file("work/");
  const int port = HubProcess::freeLoopbackPort();
  ASSERT_GT(port, 0);
  tmp.write("work/settings/quarnelhub.props", portProps(port) + "verbose=2\n");
  const std::string name = "20230407_1234_STA.ms";
  const std::string minute = work + "archive/STA/2023/04/07/12/" + name;
  leaveATakenMinute(tmp, work, minute, name);
  if (::testing::Test::HasFatalFailure()) return;
  PtyPair line;
  ASSERT_TRUE(line.ok());

  HubProcess hub(work, tmp.file("output.txt"), {{1, line.slaveName()}});
  ASSERT_GT(hub.pid(), 0);
  const std::string recovered = "recoverMinuteFiles(), " + minute + ": records of an unfinished zip put back\n";
  const std::string listener = " Inited SOCKET ";  // the first listener line, before it binds
  const std::string serial = " COM1,115200,8N1 connected.\n";
  std::string log;
  EXPECT_TRUE(waitFor(
      [&] {
        log = readLogs(work, "qh");
        return log.find(recovered) != std::string::npos && log.find(listener) != std::string::npos &&
               log.find(serial) != std::string::npos;
      },
      20, std::chrono::milliseconds(50)))
      << "output:\n" << tmp.read("output.txt") << "log:\n" << log;
  EXPECT_LT(log.find(recovered), log.find(listener)) << log;
  EXPECT_LT(log.find(recovered), log.find(serial)) << log;
  EXPECT_EQ((std::vector<int>{3, 4, kKillLate}), killRecordIndices(readWholeFile(minute)));

  ::kill(hub.pid(), SIGTERM);  // a stop signal is noticed within a second
  EXPECT_EQ(1, hub.waitForExit(std::chrono::seconds(25))) << tmp.read("output.txt");
}
