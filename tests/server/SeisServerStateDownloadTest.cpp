#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "archive/ZenpoFiles.h"
#include "archive/ZipWorker.h"
#include "server/IdleFixture.h"
#include "server/SeisServerState.h"
#include "shared/files.h"
#include "support/archiveRecords.h"
#include "support/zipArchives.h"

namespace {

constexpr time_t kMinute1205 = 1680869100;  // 2023-04-07 12:05:00 UTC
constexpr const char* kMinuteName = "/data/2023/04/07/12/2023-04-07 1205 00 STA.ms";
constexpr int kPartBytes = 1024;

// The recorder's minute 12:05: ten one-second records of its station.
std::vector<uint8_t> servedMinute() {
  std::vector<uint8_t> bytes;
  for (int i = 0; i < 10; ++i) {
    RecordFields f;
    f.startMicros = (static_cast<int64_t>(kMinute1205) + 3 * i) * 1000000;
    const std::vector<uint8_t> r = makeRecord(f);
    bytes.insert(bytes.end(), r.begin(), r.end());
  }
  return bytes;
}

// A session whose recorder keeps files on its card: every REQFILE the hub
// writes is answered, after the idle pass that wrote it, with the file in
// 1024-byte parts and the end marker (or "no file"), as a recorder answers.
class SessionDownload : public IdleTest {
 protected:
  void TearDown() override { minuteZipWorker.discardQueued(); }

  // The link is up, the station known, the 10 s hold after the loop start
  // over; downloads still wait for 120 calm seconds.
  void start() {
    handshake();
    deliver(command(_seq++, "station_name=XX..STA"));
    session.getDownloads().setStation("STA");
    clock.advance(11 * kSecond);
    idlePasses(session, clock, 10);  // the restart commands go
    io.clearWritten();
  }

  // 121 s of a calm link, the recorder heard every 10 s so the link stays up.
  void calm() {
    for (int i = 0; i < 13; ++i) {
      hear();
      clock.advance(10 * kSecond);
    }
    hear();
  }

  // The recorder acknowledges something: the link has heard from it.
  void hear() { deliver(makeFrame(kPacketAck, kTestRecorder, _seq++)); }

  // Idle passes as the loop runs them, the recorder answering after each.
  void pass(int n) {
    for (int i = 0; i < n; ++i) {
      idlePasses(session, clock, 1);
      answerRequests();
    }
  }

  void answerRequests() {
    const std::vector<SentFrame> frames = sent();
    for (; _seen < frames.size(); ++_seen) {
      if (frames[_seen].type != kPacketReqFile) continue;
      const std::string name(frames[_seen].payload.begin(), frames[_seen].payload.end());
      asked.push_back(name);
      serve(name);
    }
  }

  void serve(const std::string& name) {
    const auto it = card.find(name);
    if (it == card.end()) {
      sendPart(0, bytesOf("nofil"));
      return;
    }
    const std::vector<uint8_t>& bytes = it->second;
    const int parts = static_cast<int>((bytes.size() + kPartBytes - 1) / kPartBytes);
    std::vector<int> order;
    for (int i = 1; i <= parts; ++i) order.push_back(i);
    if (swapParts && parts >= 4) std::swap(order[2], order[3]);
    for (int index : order) {
      const std::size_t at = static_cast<std::size_t>(index - 1) * kPartBytes;
      const std::size_t n = std::min<std::size_t>(kPartBytes, bytes.size() - at);
      sendPart(index, std::vector<uint8_t>(bytes.begin() + at, bytes.begin() + at + n));
    }
    sendPart(parts + 1, {});
  }

  void sendPart(int index, const std::vector<uint8_t>& data) {
    std::vector<uint8_t> payload(2);
    putLe16(payload.data(), static_cast<uint16_t>(index));
    payload.insert(payload.end(), data.begin(), data.end());
    deliver(makeFrame(kPacketFilPart, kTestRecorder, _seq++, payload));
  }

  // The minute zips of the archive, by path.
  std::vector<std::string> minuteZips() const {
    std::vector<std::string> zips;
    const std::filesystem::path root = dir.path() + "archive";
    if (!std::filesystem::exists(root)) return zips;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
      if (e.path().extension() == ".zip") zips.push_back(e.path().string());
    }
    std::sort(zips.begin(), zips.end());
    return zips;
  }

  std::vector<std::string> downloadFolderNames() {
    std::vector<std::string> names;
    const std::filesystem::path folder = std::string(downloadDir) + session.getRecorderId();
    if (!std::filesystem::exists(folder)) return names;
    for (const auto& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  std::map<std::string, std::vector<uint8_t>> card;  // the recorder's files by name
  bool swapParts = false;                            // parts 3 and 4 of every answer change places
  std::vector<std::string> asked;                    // every REQFILE name, in order

 private:
  std::size_t _seen = 0;  // frames the recorder has looked at
  uint8_t _seq = 1;
};

// A request file's REQFILE that comes while a minute download waits to be
// sent leaves only after the minute is stored: the minute holds what the
// recorder served for it, and the requested file lands under its own name in
// the recorder's download folder.
TEST_F(SessionDownload, ARequestFileWaitsForTheMinuteDownload) {
  start();
  const std::vector<uint8_t> minute = servedMinute();
  std::string notes;
  for (int i = 0; i < 60; ++i) notes += "notes line " + std::to_string(i) + "\n";
  card[kMinuteName] = minute;
  card["/notes.txt"] = bytesOf(notes);

  ASSERT_TRUE(session.getDownloads().requestMinute(kMinute1205 + 30));
  dir.write("transactions/request/get_01000001.txt", "86-/notes.txt");
  pass(20);  // the download waits for the calm link; the request file's packet waits for the download
  EXPECT_TRUE(asked.empty());
  EXPECT_EQ(1u, session.requestPacketCount());

  calm();
  pass(40);
  EXPECT_EQ((std::vector<std::string>{kMinuteName, "/notes.txt"}), asked);
  EXPECT_EQ(kZenpoIdle, session.getDownloads().getState());
  EXPECT_EQ(0u, session.requestPacketCount());

  EXPECT_EQ(1, minuteZipWorker.runQueued());
  const std::vector<std::string> zips = minuteZips();
  ASSERT_EQ(1u, zips.size());
  EXPECT_NE(std::string::npos, zips[0].find("1205")) << zips[0];
  std::string member;
  for (const std::string& name : zipNames(zips[0])) {
    if (name.size() > 3 && name.compare(name.size() - 3, 3, ".ms") == 0) member = zipMember(zips[0], name);
  }
  EXPECT_TRUE(member == std::string(minute.begin(), minute.end())) << member.size() << " bytes in the minute";
  EXPECT_EQ(notes, readWholeFile(std::string(downloadDir) + session.getRecorderId() + "/notes.txt"));
}

// A recorder that swaps two parts of every answer: the minute is asked for
// three times and then dropped; nothing of it lands anywhere, and no request
// stays queued to ask again.
TEST_F(SessionDownload, SwappedPartsAskAMinuteAtMostThreeTimes) {
  start();
  card[kMinuteName] = servedMinute();
  swapParts = true;
  ASSERT_TRUE(session.getDownloads().requestMinute(kMinute1205));
  calm();
  for (int i = 0; i < 10; ++i) {
    pass(30);  // 12 s
    hear();
  }
  EXPECT_EQ(std::vector<std::string>(3, kMinuteName), asked);
  EXPECT_EQ(2, log.count("RE-ATTEMPT to retrieve " + std::string(kMinuteName)));
  EXPECT_EQ(kZenpoIdle, session.getDownloads().getState());
  EXPECT_EQ(0u, session.requestPacketCount());
  EXPECT_EQ(0, minuteZipWorker.runQueued());
  EXPECT_TRUE(minuteZips().empty());
  for (const std::string& name : downloadFolderNames()) {
    EXPECT_EQ(std::string::npos, name.find("1205")) << name;
  }
}

// A link reset ends the download and takes back its request still queued.
TEST_F(SessionDownload, AResetTakesBackTheQueuedRequest) {
  start();
  calm();
  ASSERT_TRUE(session.getDownloads().requestMinute(kMinute1205));
  idlePasses(session, clock, 1);  // the request is made and queued, not yet sent
  ASSERT_EQ(1u, session.requestPacketCount());
  ASSERT_EQ(kStateLinkInit, deliver(makeFrame(kPacketIdenNl, kTestRecorder, 40)));
  EXPECT_EQ(kZenpoIdle, session.getDownloads().getState()) << log.all();
  EXPECT_EQ(0u, session.requestPacketCount());
}

// A firmware run goes out whole before any restart command: the link
// reset's, and those queued with it, wait for the run's end; other commands
// still pass between the chunks. The run ends in "reboot": the held restart
// commands are dropped, none goes after it.
TEST_F(SessionDownload, AFirmwareRunHasNoRestartCommandBetweenChunks) {
  IdleRig rig(dir, "rig", "flashenabled=1\nflashinterval=1000\n" + propsText(), &gaps, kTestRecorder);
  rig.identify();
  writeWholeFile(std::string(uploadDir) + rig.recorderId() + "/Morvath.bin", std::string(131072, 'f'));
  Upload& queue = rig.session.getCmdList();
  for (const char* text : {"sampling 1", "stream 4", "status", "sleep", "reboot"}) queue.addText(text);
  idlePasses(rig.session, clock, 1000);
  const std::vector<std::string> labels = frameLabels(rig.io);
  const auto first = std::find(labels.begin(), labels.end(), "sampling 0");
  const auto last = std::find(labels.begin(), labels.end(), "FLASH 255");
  ASSERT_NE(labels.end(), first);
  ASSERT_NE(labels.end(), last);
  int chunk = 0;
  int others = 0;
  for (auto it = first + 1; it <= last; ++it) {
    if (*it == "status") {
      ++others;
      continue;
    }
    EXPECT_EQ("FLASH " + std::to_string(chunk), *it);
    ++chunk;
  }
  EXPECT_EQ(256, chunk);
  EXPECT_EQ(1, others);
  // The run's own closing commands end the link's traffic.
  const std::vector<std::string> after(last + 1, labels.end());
  const std::vector<std::string> closing = {"flash_check", "sleep 10", "sampling 1", "sleep 5", "reboot"};
  EXPECT_EQ(closing, after);
  EXPECT_EQ(0, queue.count());
  EXPECT_TRUE(rig.log.has("SeisServerState.idle(), the firmware run ended in reboot: 4 restart commands held for it "
                          "dropped"))
      << rig.log.all();
  // Later commands go as usual.
  queue.addText("status");
  idlePasses(rig.session, clock, 20);
  EXPECT_EQ("status", frameLabels(rig.io).back());
}

}  // namespace
