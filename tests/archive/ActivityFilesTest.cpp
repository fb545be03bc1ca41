#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "archive/ActivityFiles.h"
#include "archive/PacketArchive.h"
#include "shared/files.h"
#include "shared/fixedText.h"
#include "support/BaseDirScope.h"
#include "support/CaptureLog.h"
#include "support/FakeClock.h"
#include "support/TempDir.h"
#include "support/files.h"
#include "support/victimTree.h"

namespace {

constexpr time_t kNow = 1680870896;  // 2023-04-07 12:34:56 UTC

class ActivityFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    archive.setArchiveTemplates((tmp.path() + "archive").c_str(), "", 0, 0);
    archive.setExtractArchiveTemplate("");
    archive.setNetLocStn("XX.00.STA", serial);
    files.init(&archive, &serial);
  }
  time_t mtime(const std::string& path) { return fileMtime(path.c_str()); }
  std::string folder() { return tmp.path() + "/download/STA.0000abcd/activity/"; }

  TempDir tmp;
  BaseDirScope base{tmp.path()};
  FakeClock clock{static_cast<int64_t>(kNow) * 1000000};
  PacketArchive archive;
  uint32_t serial = 0xabcd;
  ActivityFiles files;
};

TEST_F(ActivityFilesTest, TimesStrictlyIncrease) {
  EXPECT_STREQ("STA.0000abcd", files.recorderId());
  ASSERT_TRUE(files.writeActivity("connected"));
  ASSERT_TRUE(files.writeNamed("settings.ss", "12kB"));
  ASSERT_TRUE(files.writeActivity("closed"));
  clock.advance(2000000);
  ASSERT_TRUE(files.writeNamed("other", "x"));
  EXPECT_EQ("closed", readWholeFile(folder() + "activity"));
  EXPECT_EQ(kNow + 2, mtime(folder() + "activity"));
  EXPECT_EQ(kNow + 1, mtime(folder() + "settings.ss"));
  EXPECT_EQ(kNow + 3, mtime(folder() + "other"));
  EXPECT_FALSE(files.write("../escape", "x"));
  EXPECT_FALSE(files.write("a/b", "x"));
}

TEST_F(ActivityFilesTest, NilStationsWriteNoTextButMarkers) {
  PacketArchive nil;
  nil.setArchiveTemplates((tmp.path() + "archive").c_str(), "", 0, 0);
  nil.setExtractArchiveTemplate("");
  nil.setNetLocStn("XX.00.nil", serial);
  ActivityFiles f;
  f.init(&nil, &serial);
  EXPECT_FALSE(f.writeActivity("connected"));
  EXPECT_TRUE(f.writeBackfill(kNow, "%s", "Request"));
}

TEST_F(ActivityFilesTest, BackfillMarkerBesideTheMinute) {
  ASSERT_TRUE(files.writeBackfill(kNow, "%dkB", 12));
  const std::string marker =
      tmp.path() + "archive/STA/2023/04/07/12/2023-04-07 1234 00 STA.ms.backfill.txt";
  EXPECT_EQ(marker, files.getBackfillPath());
  EXPECT_EQ("12kB", readWholeFile(marker));
  struct stat st;
  ASSERT_EQ(0, stat(marker.c_str(), &st));
  EXPECT_EQ(0666u, st.st_mode & 0777u);
  files.removeBackfill(kNow);
  EXPECT_EQ(0, fileMtime(marker.c_str()));
  EXPECT_FALSE(files.writeBackfill(0, "Fail"));
}

TEST_F(ActivityFilesTest, PurgeTakesOldTextsAndNeverACutFolder) {
  ASSERT_TRUE(files.writeActivity("old"));
  // The purge goes by the newest of the file's times, its change time too.
  clock.setSeconds(time(nullptr) + 1300);
  files.purge();
  EXPECT_EQ(0, fileMtime((folder() + "activity").c_str()));
  // A base folder so long that the activity folder would be cut: nothing,
  // not even in the folder the cut name happens to reach.
  const std::string longBase = tmp.path() + "/" + std::string(130, 'b') + "/";
  const std::string cutFolder =
      (longBase + "download/STA.0000abcd/activity/").substr(0, ActivityFiles::kFolderSize - 1);
  writeWholeFile(cutFolder + "/keep", "x");
  char saved[sizeof baseDir];
  copyCut(saved, baseDir);
  copyCut(baseDir, longBase.c_str());
  EXPECT_FALSE(files.writeActivity("x"));
  files.purge();
  copyCut(baseDir, saved);
  EXPECT_EQ("x", readWholeFile(cutFolder + "/keep"));
}

// The activity folder, or the recorder's download folder above it, swapped
// for a link: no text is written and no old one purged through it, and the
// session's Log says so once until a text is written again.
TEST_F(ActivityFilesTest, ALinkedActivityOrDownloadFolderIsNeverEntered) {
  for (const std::string planted : {"download/STA.0000abcd/activity", "download/STA.0000abcd"}) {
    SCOPED_TRACE(planted);
    TempDir other;
    const VictimTree victim(other.file("victim"));
    std::filesystem::create_directories(std::filesystem::path(tmp.file(planted)).parent_path());
    ASSERT_EQ(0, plantLink(victim.root().c_str(), tmp.file(planted).c_str()));
    CaptureLog log("session");
    archive.setLog(&log);
    ActivityFiles session;  // a session of its own: the line is said once per session
    session.init(&archive, &serial);
    EXPECT_FALSE(session.writeActivity("connected"));
    EXPECT_FALSE(session.writeNamed("notes.txt", "1kB"));
    clock.advance(3600LL * 1000000);
    session.purge();
    victim.expectUnchanged();
    EXPECT_EQ(1u, log.lines.size()) << log.all();
    EXPECT_TRUE(log.hasPrefix("ActivityFiles.write(), cannot write ")) << log.all();
    archive.setLog(nullptr);
    std::filesystem::remove_all(tmp.file("download"));
  }
}

}  // namespace
