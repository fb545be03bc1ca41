#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/HubProcess.h"
#include "support/RecorderSim.h"
#include "support/TempDir.h"
#include "support/files.h"
#include "support/longTests.h"
#include "support/simStation.h"
#include "support/waitFor.h"
#include "support/zipArchives.h"

// The real hub backfilling from one recorder while a request file asks the
// same recorder for a named file. Plain build only: downloads wait for 120
// calm seconds of the link.

namespace {

using recorderSim::Frame;
using recorderSim::Recorder;

const SimStation kSim{0x01000e3f, "SIMD", "XX", "00", 20, {"BHZ", "BHN", "BHE"}};
constexpr std::chrono::milliseconds kPoll{250};

std::vector<std::string> fileRequests(const std::vector<Frame>& frames) {
  std::vector<std::string> out;
  for (const Frame& f : frames) {
    if (f.type == recorderSim::kTypeReqFile) out.emplace_back(f.payload.begin(), f.payload.end());
  }
  return out;
}

std::string msMember(const std::string& zip) {
  for (const std::string& n : zipNames(zip)) {
    if (n.size() > 3 && n.compare(n.size() - 3, 3, ".ms") == 0) return zipMember(zip, n);
  }
  return "";
}

// The 512-byte records of a minute file, sorted: the same set whatever the
// order of records that start together.
std::vector<std::string> recordSet(const std::string& bytes) {
  std::vector<std::string> records;
  for (std::size_t at = 0; at + 512 <= bytes.size(); at += 512) records.push_back(bytes.substr(at, 512));
  std::sort(records.begin(), records.end());
  return records;
}

}  // namespace

// The recorder connects with its last minute filed three minutes back, so
// the hub backfills; while the first minute is being answered a request
// file asks for "/notes.txt". The named file goes out only once the manager
// is idle: each minute holds the records the recorder served for it, and the
// notes land under their own name in the recorder's download folder.
TEST(DownloadProcess, ARequestFileDuringAMinuteDownloadLandsInTheDownloadFolder) {
  if (!longTestsEnabled()) GTEST_SKIP() << "long whole-process test: plain build only";
  TempDir tmp;
  const std::string work = tmp.file("work");
  const int port = HubProcess::freeLoopbackPort();
  ASSERT_GT(port, 0);

  const int64_t liveStart = wallMicros() - 2000000;
  const time_t liveMinute = static_cast<time_t>(liveStart / 1000000) / 60 * 60;
  const time_t lastFiled = liveMinute - 150;
  std::string notes;
  for (int i = 0; i < 200; ++i) notes += "field notes, line " + std::to_string(i) + "\n";

  tmp.write("work/settings/quarnelhub.props", portProps(port) + "settingcommands=0\n");
  // The mirror says which channels stream: that is what the restart gap
  // covers.
  std::string mirror = "\"format\"=\"quarnelmeta\"\n";
  for (const char* line : {"\"sitename\"=\"SIMD\"", "\"network_code\"=\"XX\"", "\"location_id\"=\"00\"",
                           "\"build_number\"=\"4600\"", "\"sampling_rate\"=\"20\"", "\"storing_chan[0]\"=\"1\"",
                           "\"storing_chan[1]\"=\"1\"", "\"storing_chan[2]\"=\"1\"", "\"storing_chan[3]\"=\"0\"",
                           "\"tele_chan[0]\"=\"1\"", "\"tele_chan[1]\"=\"1\"", "\"tele_chan[2]\"=\"1\"",
                           "\"tele_chan[3]\"=\"0\""}) {
    mirror += std::string(line) + "\n";
  }
  tmp.write("work/download/" + kSim.id() + "/settings.ss", mirror);
  tmp.write("work/time/" + kSim.id() + ".last", std::to_string(static_cast<long long>(lastFiled)));
  std::filesystem::create_directories(work + "/transactions/request");

  HubProcess hub(work, tmp.file("output.txt"));
  ASSERT_GT(hub.pid(), 0);
  const int fd = connectWithin(port, 20);
  ASSERT_GE(fd, 0);
  Recorder recorder(fd, kSim.serial);
  // The first minute is answered after a pause, as a recorder reading its
  // card does: the request file comes in that pause.
  std::atomic<bool> paused{false};
  recorder.serveFiles([&notes, &paused](const std::string& name, std::vector<uint8_t>& bytes) {
    if (name == "/notes.txt") {
      bytes.assign(notes.begin(), notes.end());
      return true;
    }
    const time_t m = kSim.minuteOf(name);
    if (m == 0) return false;
    if (!paused.exchange(true)) std::this_thread::sleep_for(std::chrono::seconds(4));
    const std::string b = kSim.minuteBytes(m);
    bytes.assign(b.begin(), b.end());
    return true;
  });
  ASSERT_TRUE(recorder.waitLinked(30)) << tmp.read("output.txt");

  LiveStream live(recorder, kSim, liveStart);

  // The restart gap falls due a minute or two after the first record, the
  // downloads 120 s after the link came up.
  ASSERT_TRUE(waitFor([&] { return paused.load(); }, 240, kPoll)) << tmp.read("output.txt");
  const std::string requestFile = work + "/transactions/request/get_" + kSim.id().substr(5) + ".txt";
  writeWholeFile(requestFile, "86-/notes.txt");
  const std::string stored = work + "/download/" + kSim.id() + "/notes.txt";
  // The recorder's own minutes: those before the live records.
  auto ownMinutes = [&] {
    std::vector<time_t> minutes;
    for (const std::string& name : fileRequests(recorder.received())) {
      const time_t m = kSim.minuteOf(name);
      if (m != 0 && m < liveMinute && std::find(minutes.begin(), minutes.end(), m) == minutes.end()) {
        minutes.push_back(m);
      }
    }
    return minutes;
  };
  const bool done = waitFor(
      [&] {
        const std::vector<time_t> minutes = ownMinutes();
        return pathExists(stored) && minutes.size() >= 3 &&
               std::all_of(minutes.begin(), minutes.end(), [&](time_t m) { return pathExists(kSim.minuteZipPath(work, m)); });
      },
      120, std::chrono::seconds(1));
  live.stop();
  const std::vector<std::string> asked = fileRequests(recorder.received());
  ASSERT_TRUE(done) << testing::PrintToString(asked) << "\n" << tmp.read("output.txt");

  EXPECT_EQ(1, std::count(asked.begin(), asked.end(), "/notes.txt")) << testing::PrintToString(asked);
  ASSERT_FALSE(asked.empty());
  EXPECT_NE(0, kSim.minuteOf(asked.front())) << "a minute is asked first: " << asked.front();
  EXPECT_EQ(notes, tmp.read("work/download/" + kSim.id() + "/notes.txt"));
  // Each of the recorder's own minutes holds the records it served for
  // that minute, and none holds the notes.
  for (const time_t m : ownMinutes()) {
    SCOPED_TRACE(utcText(m, "%H:%M"));
    EXPECT_EQ(1, std::count(asked.begin(), asked.end(), kSim.minuteName(m)));
    const std::string got = msMember(kSim.minuteZipPath(work, m));
    EXPECT_TRUE(recordSet(got) == recordSet(kSim.minuteBytes(m))) << got.size() << " bytes filed";
    EXPECT_EQ(std::string::npos, got.find("field notes"));
  }

  recorder.hangUp();
  tmp.write("work/shutdown", "");
  EXPECT_EQ(1, hub.waitForExit(std::chrono::seconds(30))) << tmp.read("output.txt");
}
