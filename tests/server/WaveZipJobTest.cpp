#include <gtest/gtest.h>

#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "server/BuiltFile.h"
#include "server/HubGlobalsGuard.h"
#include "server/WaveZipJob.h"
#include "shared/fixedText.h"
#include "shared/userFolders.h"
#include "support/ConsoleCapture.h"
#include "support/FakeClock.h"
#include "support/TempDir.h"
#include "support/files.h"
#include "support/zipArchives.h"

namespace {

// The made file's bytes through the handed-over descriptor.
std::string readAll(int fd) {
  std::string bytes;
  char block[4096];
  ssize_t got = 0;
  while ((got = ::pread(fd, block, sizeof block, static_cast<off_t>(bytes.size()))) > 0) bytes.append(block, got);
  return bytes;
}

class WaveZip : public ::testing::Test {
 protected:
  void SetUp() override { copyCut(lxsuiteRoot, (dir.path() + "lx").c_str()); }

  // A job for two minute files, to be made as download/<name>.
  std::unique_ptr<WaveZipJob> job(const std::string& name) {
    dir.write("in/20230407_1200_AAA.ms", "first minute");
    dir.write("in/20230407_1201_AAA.ms", "second minute");
    auto j = std::make_unique<WaveZipJob>();
    j->files = {dir.file("in/20230407_1200_AAA.ms"), dir.file("in/20230407_1201_AAA.ms")};
    j->result = std::make_shared<BuiltFile>(dir.file("download/" + name));
    dir.write("download/.keep", "");  // the folder the zip lands in
    return j;
  }

  TempDir dir;
  HubGlobalsGuard globals{dir.path()};
  QuietConsole quiet;
  FakeClock clock;
};

TEST_F(WaveZip, TheZipIsRenamedIntoPlaceAndHandedOverOpen) {
  const std::unique_ptr<WaveZipJob> j = job("20230407_1200.0001min.zip");
  buildWaveZip(*j);
  ASSERT_TRUE(j->result->isDone());
  std::string failure;
  const UniqueFd file = j->result->take(failure);
  ASSERT_TRUE(file.isOpen()) << failure;
  const std::string target = dir.file("download/20230407_1200.0001min.zip");
  EXPECT_EQ((std::vector<std::string>{"20230407_1200_AAA.ms", "20230407_1201_AAA.ms"}), zipNames(target));
  EXPECT_EQ(readWholeFile(target), readAll(file.get()));
  // No temporary or work folder is left beside it.
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(dir.path() + "download/")) {
    left.push_back(e.path().filename().string());
  }
  std::sort(left.begin(), left.end());
  EXPECT_EQ((std::vector<std::string>{".keep", "20230407_1200.0001min.zip"}), left);
}

TEST_F(WaveZip, AWithdrawnJobBuildsNothing) {
  const std::unique_ptr<WaveZipJob> j = job("20230407_1200.0001min.zip");
  j->result->withdraw();
  buildWaveZip(*j);
  ASSERT_TRUE(j->result->isDone());
  std::string failure;
  EXPECT_FALSE(j->result->take(failure).isOpen());
  EXPECT_EQ("withdrawn before it was built", failure);
  EXPECT_FALSE(dir.exists("download/20230407_1200.0001min.zip"));
  EXPECT_TRUE(clock.sleeps().empty());  // not one zip pause
}

TEST_F(WaveZip, TheEstimateIsTheSumOfTheFilesFound) {
  dir.write("a", std::string(1000, 'a'));
  dir.write("b", std::string(24, 'b'));
  EXPECT_EQ(1024, waveZipEstimate({dir.file("a"), dir.file("b"), dir.file("missing"), dir.path()}));
}

// The purge goes through the folder's descriptor: a link at the folder, or
// at a work folder's name inside it, leads nowhere, however old its files.
TEST_F(WaveZip, ThePurgeNeverFollowsALink) {
  const std::string victim = dir.file("victim/");
  dir.write("victim/20230407_1200.0060min.zip", "victim");
  dir.write("victim/zip", "victim");
  const time_t old = clockNowSeconds() - 3 * 86400;
  for (const char* name : {"victim/20230407_1200.0060min.zip", "victim/zip", "victim"}) {
    utimbuf times{old, old};
    ASSERT_EQ(0, utime(dir.file(name).c_str(), &times));
  }
  ASSERT_EQ(0, plantLink(victim.c_str(), dir.file("linked").c_str()));
  EXPECT_EQ(0, purgeWaveZips(dir.file("linked").c_str(), clockNowSeconds()));
  dir.write("download/.keep", "");
  ASSERT_EQ(0, plantLink(victim.c_str(), dir.file("download/.wavezip.a1B2c3").c_str()));
  EXPECT_EQ(0, purgeWaveZips(dir.file("download").c_str(), clockNowSeconds()));
  EXPECT_EQ("victim", dir.read("victim/20230407_1200.0060min.zip"));
  EXPECT_EQ("victim", dir.read("victim/zip"));
}

// Only "<stamp>.<4 digits>min.zip" with nothing after is the hub's: the
// purge must leave an operator's file that merely looks like one.
TEST(WaveZipName, OnlyTheExactWaveZipForm) {
  struct Row {
    const char* name;
    bool wave;
  };
  for (const Row& r : {Row{"20230407_1200.0060min.zip", true}, Row{"20230407_1200.0001min.zip", true},
                       Row{"20200101_0000.0001min.zip.txt", false}, Row{"20230407_1200.0060min.zip.12.tmp", false},
                       Row{"20230407_1200.0060min.zip.a1B2c3", false}, Row{"20230407_1200.0060min.zipx", false},
                       Row{"20230407_1200.60min.zip", false}, Row{"20230407_1200.00060min.zip", false},
                       Row{"20230407_1200.00a0min.zip", false}, Row{"20230407_1200.notes.0060min.zip", false},
                       Row{"20230407_1200.ms.zip", false}, Row{"2023040x_1200.0060min.zip", false},
                       Row{"20230407-1200.0060min.zip", false}, Row{"sites", false},
                       Row{"notes.0060min.zip", false}, Row{"", false}}) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(r.wave, isWaveZipName(r.name));
  }
}

// The running purge takes what is older than its time; the start-up purge
// also takes every work folder, however fresh: a build of a hub that was
// killed never finishes, and the lock keeps any other hub out.
TEST_F(WaveZip, AtStartEveryWorkFolderGoesWhateverItsAge) {
  const time_t old = clockNowSeconds() - 2 * 86400;
  for (const char* name : {"download/20230407_1200.0060min.zip", "download/20230407_1200.0060min.zip.txt",
                           "download/20230408_1200.0001min.zip", "download/.wavezip.fresh1/zip",
                           "download/.wavezip.old123/zip"}) {
    dir.write(name, "x");
  }
  for (const char* name : {"download/20230407_1200.0060min.zip", "download/20230407_1200.0060min.zip.txt",
                           "download/.wavezip.old123/zip", "download/.wavezip.old123"}) {
    utimbuf times{old, old};
    ASSERT_EQ(0, utime(dir.file(name).c_str(), &times));
  }
  const time_t dayAgo = clockNowSeconds() - kWaveZipKeepSeconds;
  EXPECT_EQ(2, purgeWaveZips(dir.file("download").c_str(), dayAgo));
  EXPECT_FALSE(dir.exists("download/20230407_1200.0060min.zip"));
  EXPECT_FALSE(dir.exists("download/.wavezip.old123"));
  EXPECT_TRUE(dir.exists("download/.wavezip.fresh1/zip"));  // may be a build under way

  EXPECT_EQ(1, purgeWaveZips(dir.file("download").c_str(), dayAgo, true));
  EXPECT_FALSE(dir.exists("download/.wavezip.fresh1"));
  EXPECT_TRUE(dir.exists("download/20230408_1200.0001min.zip"));      // young
  EXPECT_TRUE(dir.exists("download/20230407_1200.0060min.zip.txt"));  // not a wave zip
}

}  // namespace
