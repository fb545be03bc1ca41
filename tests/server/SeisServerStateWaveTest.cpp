#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <filesystem>
#include <string>
#include <vector>

#include "archive/GapsTable.h"
#include "archive/SiteFolder.h"
#include "archive/ZipWorker.h"
#include "server/HubGlobalsGuard.h"
#include "server/QhProps.h"
#include "server/SeisServerState.h"
#include "server/SessionFixture.h"
#include "server/WaveZipJob.h"
#include "shared/folders.h"
#include "shared/userFolders.h"
#include "support/HoldingClock.h"
#include "support/archiveRecords.h"
#include "support/files.h"
#include "support/waitFor.h"
#include "support/zipArchives.h"

namespace {

constexpr int64_t kNoon = 1680868800;  // 2023-04-07 12:00:00 UTC

// One reply part as the recorder reads it.
struct Reply {
  int index;
  std::string data;
};

// A session that knows its station (STA), with stations marked in network
// XX; the fake clock can hold the zip builder at any of its waits (the
// pause after each file it adds). The session is on the heap, so the clock
// lets go of the builder before the session waits for it.
class SessionWave : public ::testing::Test {
 protected:
  void SetUp() override {
    copyCut(lxsuiteRoot, (dir.path() + "lx").c_str());
    formatCut(downloadDir, sizeof downloadDir, "%sdownload/", dir.path().c_str());
    formatCut(uploadDir, sizeof uploadDir, "%supload/", dir.path().c_str());
    runMode = kRunModeConsole;
    dir.write("settings/quarnelhub.props", "requestdir=" + dir.path() + "transactions/\n");
    props.load(dir.file("settings/quarnelhub.props"));
    session = std::make_unique<SeisServerState>();
    session->init(&io, &props, &gaps, &log);
    io.feed(makeFrame(kPacketIdentif, kTestRecorder, 0));
    ASSERT_EQ(kStateLinkInit, session->connect());
    io.feed(makeFrame(kPacketAck, kTestRecorder, 0));
    ASSERT_EQ(kStateReceive, session->linkInit());
    session->applySettingsText("sitename=STA");
    ASSERT_STREQ("STA.01000001", session->getRecorderId());
    io.clearWritten();
  }
  void TearDown() override {
    clock.release();
    session.reset();
    minuteZipWorker.discardQueued();
  }

  void mark(const std::string& station, uint32_t serial) {
    SiteFolder sites;
    sites.init((dir.path() + "transactions/").c_str());
    sites.createMarker(station.c_str(), "XX", serial, nullptr);
  }
  // Archive 1's minute file of station at kNoon + 60 * minute.
  std::string minutePath(const std::string& station, int minute) const {
    const time_t t = kNoon + 60 * minute;
    tm when{};
    gmtime_r(&t, &when);
    char name[128];
    std::snprintf(name, sizeof name, "archive/%s/%%Y/%%m/%%d/%%H/%%Y%%m%%d_%%H%%M_%s.ms", station.c_str(),
                  station.c_str());
    char path[128];
    std::strftime(path, sizeof path, name, &when);
    return path;
  }
  // The recorder asks for a file: the session reads and handles the REQFILE.
  void requestFromRecorder(const std::string& text, uint8_t seq) {
    io.feed(makeFrame(kPacketReqFile, kTestRecorder, seq, bytesOf(text)));
    ASSERT_EQ(kStateProcess, session->receive());
    session->processPacket(true);
  }
  // The recorder sends a record; true when the session acknowledged it.
  bool recordAcknowledged(uint8_t seq) {
    RecordFields f;
    f.startMicros = (kNoon + 7200 + seq) * 1000000;
    const std::size_t before = ackCount();
    io.feed(makeFrame(kPacketMinSeed, kTestRecorder, seq, makeRecord(f)));
    if (session->receive() != kStateProcess) return false;
    session->processPacket(true);
    return ackCount() == before + 1;
  }
  std::size_t ackCount() const {
    std::size_t n = 0;
    for (const SentFrame& f : parseFrames(io.written())) n += f.type == kPacketAck ? 1 : 0;
    return n;
  }
  std::vector<Reply> replies() {
    std::vector<Reply> out;
    std::vector<uint8_t> payload;
    while (session->takeReplyPart(payload)) {
      out.push_back({payload[0] | (payload[1] << 8), std::string(payload.begin() + 2, payload.end())});
    }
    return out;
  }
  // The files in the download folder itself, in name order.
  std::vector<std::string> downloads() const {
    std::vector<std::string> names;
    DIR* folder = opendir(dir.file("download").c_str());
    if (folder == nullptr) return names;
    while (const dirent* entry = readdir(folder)) {
      struct stat st {};
      if (stat(dir.file("download/" + std::string(entry->d_name)).c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        names.push_back(entry->d_name);
      }
    }
    closedir(folder);
    std::sort(names.begin(), names.end());
    return names;
  }

  TempDir dir;
  WorkingDirScope cwd{dir.path()};  // the archive templates are relative
  HubGlobalsGuard globals{dir.path()};
  QuietConsole quiet;
  HoldingClock clock{HoldingClock::kAnySleep};
  FakeIO io;
  SessionLog log;
  QhProps props;
  GapsTable gaps;
  std::unique_ptr<SeisServerState> session;
};

TEST_F(SessionWave, AnHourOfTenStationsIsRefusedAtOnceAndNothingIsBuilt) {
  // 61 minute files of 30000 bytes for each of 10 stations: 18.3 MB, above
  // the 15.3 MB a reply carries. Sparse, so the test writes next to nothing.
  for (int s = 0; s < 10; ++s) {
    const std::string station = "ST" + std::to_string(s);
    mark(station, 0x01000100 + s);
    for (int m = 0; m <= 60; ++m) {
      const std::string path = minutePath(station, m);
      dir.write(path, "");
      ASSERT_EQ(0, truncate(dir.file(path).c_str(), 30000));
    }
  }
  requestFromRecorder("WAVE=202304071200,60,XX", 1);

  EXPECT_TRUE(log.hasPrefix("SeisServerState.makeWaveFile(), " + dir.path() +
                            "download/20230407_1200.0060min.zip refused: 610 files of 18300000 bytes, a reply "
                            "carries at most 15300000"))
      << log.all();
  EXPECT_FALSE(log.hasPrefix("start makeWaveFile"));
  // The end marker alone, at once; nothing was built or read.
  const std::vector<Reply> parts = replies();
  ASSERT_EQ(1u, parts.size());
  EXPECT_EQ(1, parts[0].index);
  EXPECT_TRUE(parts[0].data.empty());
  EXPECT_EQ(0u, session->getReplies().bytesRead());
  EXPECT_FALSE(session->isTrigZipRunning());
  EXPECT_EQ(0u, session->trigZipsQueued());
  for (const std::string& name : downloads()) EXPECT_FALSE(isWaveZipName(name.c_str())) << name;
  // The link goes on as before.
  for (uint8_t seq = 2; seq < 6; ++seq) EXPECT_TRUE(recordAcknowledged(seq)) << int(seq);
}

TEST_F(SessionWave, AWaveZipIsBuiltOffTheSessionThreadAndSentFromItsFile) {
  mark("AAA", 0x0100000a);
  std::string bytes[3];
  for (int m = 0; m < 3; ++m) {
    for (int s = 0; s < 20; ++s) {
      RecordFields f;
      f.station = "AAA";
      f.startMicros = (kNoon + 60 * m + s) * 1000000;
      const std::vector<uint8_t> r = makeRecord(f);
      bytes[m].append(r.begin(), r.end());
    }
    dir.write(minutePath("AAA", m), bytes[m]);
  }
  const std::string target = dir.path() + "download/20230407_1200.0002min.zip";
  clock.arm();
  requestFromRecorder("WAVE=202304071200,2,XX", 1);
  EXPECT_TRUE(log.has("start makeWaveFile " + target));
  ASSERT_TRUE(clock.waitHeld(1));  // the builder has added its first file

  // While the zip is made: the session goes on acknowledging, nothing of the
  // reply leaves, and the zip exists only in a private work folder beside
  // its target, where no one else can put anything.
  for (uint8_t seq = 2; seq < 6; ++seq) EXPECT_TRUE(recordAcknowledged(seq)) << int(seq);
  std::vector<uint8_t> payload;
  EXPECT_FALSE(session->takeReplyPart(payload));
  EXPECT_FALSE(dir.exists("download/20230407_1200.0002min.zip"));
  EXPECT_TRUE(downloads().empty());
  std::vector<std::string> work;
  for (const auto& e : std::filesystem::directory_iterator(dir.file("download"))) {
    const std::string name = e.path().filename().string();
    if (name.compare(0, 9, ".wavezip.") == 0) work.push_back(name);
  }
  ASSERT_EQ(1u, work.size());
  EXPECT_EQ(0700u, entryModeOf(dir.file("download/" + work[0])) & 0777u);
  EXPECT_TRUE(dir.exists("download/" + work[0] + "/zip"));

  clock.release();
  ASSERT_TRUE(waitFor([&] { return !session->isTrigZipRunning(); }, 20));
  EXPECT_EQ(std::vector<std::string>{"20230407_1200.0002min.zip"}, downloads());
  EXPECT_FALSE(dir.exists("download/" + work[0]));
  const std::string zip = readWholeFile(target);
  ASSERT_FALSE(zip.empty());
  EXPECT_EQ((std::vector<std::string>{"20230407_1200_AAA.ms", "20230407_1201_AAA.ms", "20230407_1202_AAA.ms"}),
            zipNames(target));
  EXPECT_EQ(bytes[1], zipMember(target, "20230407_1201_AAA.ms"));

  // The parts leave in order, each read from the file as it goes.
  ASSERT_TRUE(session->takeReplyPart(payload));
  EXPECT_EQ("INFO:bytes=" + std::to_string(zip.size()) + ",filename=20230407_1200.0002min.zip,type=WAVE",
            std::string(payload.begin() + 2, payload.end()));
  ASSERT_TRUE(session->takeReplyPart(payload));
  EXPECT_EQ(510u, session->getReplies().bytesRead());
  std::string sent(payload.begin() + 2, payload.end());
  const std::vector<Reply> rest = replies();
  ASSERT_FALSE(rest.empty());
  for (std::size_t k = 0; k + 1 < rest.size(); ++k) {
    EXPECT_EQ(static_cast<int>(k) + 2, rest[k].index);
    sent += rest[k].data;
  }
  EXPECT_EQ(static_cast<int>(rest.size()) + 2, rest.back().index);  // N + 2
  EXPECT_EQ(zip, sent);
}

TEST_F(SessionWave, ANewRequestDropsAWaveZipStillBeingBuilt) {
  mark("AAA", 0x0100000a);
  for (int m = 0; m < 2; ++m) dir.write(minutePath("AAA", m), "minute");
  dir.write("download/STA/settings.ss", "s");
  clock.arm();
  requestFromRecorder("WAVE=202304071200,1,XX", 1);
  ASSERT_TRUE(clock.waitHeld(1));
  requestFromRecorder("STA.ss", 2);
  clock.release();
  ASSERT_TRUE(waitFor([&] { return !session->isTrigZipRunning(); }, 20));
  const std::vector<Reply> parts = replies();
  ASSERT_EQ(3u, parts.size());
  EXPECT_EQ("INFO:bytes=1,filename=settings.ss,type=STATUS", parts[0].data);
  EXPECT_EQ(3, parts[2].index);
}

}  // namespace
