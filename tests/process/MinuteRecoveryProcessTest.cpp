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
#include "support/TempDir.h"
#include "support/minuteKills.h"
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

}  // namespace

// A hub killed while its zip worker held a minute, with a late record in a
// fresh ".ms": the real hub's next start puts every record back, once.
TEST(MinuteRecoveryProcess, TheNextStartPutsATakenMinuteBack) {
  TempDir tmp;
  const std::string work = tmp.file("work/");
  const int port = HubProcess::freeLoopbackPort();
  ASSERT_GT(port, 0);
  tmp.write("work/settings/quarnelhub.props",
            "portlow=" + std::to_string(port) + "\nporthigh=" + std::to_string(port) + "\n");
  const std::string folder = work + "archive/STA/2023/04/07/12/";
  const std::string name = "20230407_1234_STA.ms";  // the default archive template's minute
  const std::string minute = folder + name;
  {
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
  }
  ASSERT_TRUE(std::filesystem::exists(tmp.file("late-written")));
  ASSERT_TRUE(hasWorkLeft(work + "zipwork/", folder));

  HubProcess hub(work, tmp.file("output.txt"));
  ASSERT_GT(hub.pid(), 0);
  ASSERT_TRUE(waitFor([&] { return !hasWorkLeft(work + "zipwork/", folder); }, 20,
                      std::chrono::milliseconds(50)))
      << "the minute was not settled; output:\n" << tmp.read("output.txt");

  EXPECT_EQ((std::vector<int>{0, 1, 2}), killRecordIndices(zipMember(minute + ".zip", name)));
  EXPECT_EQ((std::vector<int>{3, 4, kKillLate}), killRecordIndices(readWholeFile(minute)));
}
