#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "shared/miniseed.h"
#include "support/HubProcess.h"
#include "support/RecorderSim.h"
#include "support/TempDir.h"
#include "support/archiveRecords.h"
#include "support/files.h"
#include "support/longTests.h"
#include "support/simStation.h"
#include "support/storedRecords.h"
#include "support/waitFor.h"

// The real hub and a recorder that serves its own card: live records that
// straddle minutes, then downloads of minutes the archive holds already,
// broken answers among them, and a hub killed while streaming. Whatever
// happens, every record the recorder sent is in the archive once, in the
// minute it starts in. Plain build only: downloads wait for 120 s of a
// quiet link.

namespace {

using recorderSim::Recorder;
using recorderSim::RecorderCard;

constexpr uint32_t kSerial = 0x01000e2f;
constexpr const char* kStation = "MINR";
constexpr const char* kNetwork = "XX";
constexpr std::chrono::milliseconds kPoll{250};

std::string recorderId() {
  char id[32];
  std::snprintf(id, sizeof id, "%s.%08x", kStation, kSerial);
  return id;
}

// One channel of one-second records (100 samples at 100 per second), the
// first at start: the hub's batches of five then start at seconds 1, 6, ...
// 56 of each minute, so one of them straddles every minute. Each record is
// sent once its last sample is past, as a recorder does; the feed goes on
// where it stopped when it is given a new link.
class LiveFeed {
 public:
  explicit LiveFeed(int64_t startMicros) : _next(startMicros) {}
  ~LiveFeed() { stop(); }
  void start(Recorder& recorder) {
    stop();
    _stop.store(false);
    _thread = std::thread([this, &recorder] {
      while (!_stop.load()) {
        while (_next + 1000000 <= wallMicros() && !_stop.load()) {
          RecordFields fields;
          fields.station = kStation;
          fields.network = kNetwork;
          fields.startMicros = _next;
          recorder.send(recorderSim::kTypeMinSeed, makeRecord(fields));
          _next += 1000000;
        }
        waitFor([this] { return _stop.load(); }, 0.2, std::chrono::milliseconds(20));
      }
    });
  }
  void stop() {
    _stop.store(true);
    if (_thread.joinable()) _thread.join();
  }

 private:
  int64_t _next;  // start of the next record, µs; only the feed's thread moves it
  std::atomic<bool> _stop{false};
  std::thread _thread;
};

// Every record in the archive: for each start second, the minutes whose
// files (zip member and ".ms" alike) hold it, once per copy.
std::map<int64_t, std::vector<time_t>> archivedRecords(const std::string& work) {
  std::map<int64_t, std::vector<time_t>> found;
  for (const StoredMinute& file : storedMinutes(work + "archive/" + kStation)) {
    for (const int64_t start : file.starts) found[start / 1000000].push_back(file.minute);
  }
  return found;
}

// Each record of the card once in the archive, in the minute it starts in,
// and nothing else there.
void expectEachRecordOnce(const std::string& work, const std::vector<std::vector<uint8_t>>& sent) {
  std::map<int64_t, std::vector<time_t>> archived = archivedRecords(work);
  int missing = 0;
  int doubled = 0;
  int misplaced = 0;
  for (const std::vector<uint8_t>& r : sent) {
    const int64_t second = recordStartTime(r.data(), r.size()) / 1000000;
    const auto it = archived.find(second);
    if (it == archived.end()) {
      ++missing;
      ADD_FAILURE() << "missing: " << utcText(static_cast<time_t>(second), "%H:%M:%S");
      continue;
    }
    if (it->second.size() > 1) {
      ++doubled;
      ADD_FAILURE() << it->second.size() << " copies: " << utcText(static_cast<time_t>(second), "%H:%M:%S");
    }
    for (const time_t m : it->second) {
      if (m != second / 60 * 60) ++misplaced;
    }
    archived.erase(it);
  }
  EXPECT_EQ(0, missing);
  EXPECT_EQ(0, doubled);
  EXPECT_EQ(0, misplaced);
  EXPECT_TRUE(archived.empty()) << archived.size() << " records in the archive that were never sent";
}

// How often text occurs in the hub's logs.
int logCount(const std::string& work, const std::string& text) {
  int n = 0;
  if (!std::filesystem::exists(work + "log")) return 0;
  for (const auto& e : std::filesystem::directory_iterator(work + "log")) {
    const std::string all = readWholeFile(e.path().string());
    for (std::size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
  }
  return n;
}

// The end of the hub's logs (the recorder's log last), for a wait that
// fails: why a download came late (a restart of its calm wait, a link that
// ended, a late gap) is said there.
std::string logTail(const std::string& work) {
  std::string all;
  if (!std::filesystem::exists(work + "log")) return all;
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(work + "log")) names.push_back(e.path().string());
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    return (a.find(".MINR.") != std::string::npos) < (b.find(".MINR.") != std::string::npos);
  });
  for (const std::string& name : names) all += "== " + name + "\n" + readWholeFile(name);
  constexpr std::size_t kTail = 30000;
  if (all.size() > kTail) all = all.substr(all.size() - kTail);
  // A byte of a broken answer quoted in a line must not end the failure's
  // text where the test runner reads it.
  for (char& c : all) {
    if (c == '\0') c = '?';
  }
  return all;
}

// The recorder's request of a minute and the hub's note that it stored it.
std::string minuteName(time_t m) {
  return utcText(m, "/data/%Y/%m/%d/%H/%Y-%m-%d %H%M 00 ") + kStation + ".ms";
}
int storedCount(const std::string& work, time_t m) {
  return logCount(work, "backfill complete | " + minuteName(m));
}

// Asks the hub, as an operator's packet-text file does, to fetch minutes.
void requestMinutes(const std::string& work, const std::string& file, const std::vector<time_t>& minutes) {
  std::string text;
  for (const time_t m : minutes) text += "84 " + utcText(m, "%Y-%m-%d %H%M 00") + "\n";
  const std::string dir = work + "upload/" + recorderId() + "/";
  std::filesystem::create_directories(dir);
  writeWholeFile(dir + file + ".tmp", text);
  std::filesystem::rename(dir + file + ".tmp", dir + file);
}

}  // namespace

// Records straddle every minute; the hub then fetches minute M with a
// broken answer (random bytes) and M + 1 with its first part cut, then M
// and M + 1 whole, and the minute still being written. Every record once,
// each in its minute; the broken answers change nothing and are logged
// once each.
constexpr const char* kDropped =
    "ZenpoFiles.storePart(), an answer that no request still owed could take dropped up to its end marker";
TEST(MinuteDownloadProcess, DownloadsMergeWithStraddlingLiveRecords) {
  if (!longTestsEnabled()) GTEST_SKIP() << "long whole-process test: plain build only";
  TempDir tmp;
  const std::string work = tmp.file("work/");
  const int port = HubProcess::freeLoopbackPort();
  ASSERT_GT(port, 0);
  tmp.write("work/settings/quarnelhub.props", portProps(port));

  const time_t startMinute = static_cast<time_t>(wallMicros() / 1000000) / 60 * 60;
  const time_t m = startMinute;
  // A minute still being written when it is asked for (its request is due
  // as it ends, after the first downloads: 120 s on).
  const time_t current = (static_cast<time_t>(wallMicros() / 1000000) + 150) / 60 * 60;
  // The recorder's mirror says it sends nothing live: no restart gap joins
  // the minutes this test asks for.
  tmp.write("work/download/" + recorderId() + "/settings.ss", "\"tele_chan[0]\"=0\n\"tele_chan[1]\"=0\n\"tele_chan[2]\"=0\n\"tele_vsum\"=0\n");

  HubProcess hub(work, tmp.file("output.txt"));
  ASSERT_GT(hub.pid(), 0);
  const int fd = connectWithin(port, 20);
  ASSERT_GE(fd, 0);
  auto card = std::make_shared<RecorderCard>(kStation);
  card->breakAnswers(m, {RecorderCard::Answer::kRandom});
  card->breakAnswers(m + 60, {RecorderCard::Answer::kCutFirstPart});
  Recorder recorder(fd, kSerial);
  recorder.serveCard(card);
  ASSERT_TRUE(recorder.waitLinked(30)) << tmp.read("output.txt");
  LiveFeed live((static_cast<int64_t>(startMinute) + 1) * 1000000);
  live.start(recorder);

  // The broken answers come first, the current minute as it ends.
  requestMinutes(work, "first.pkt", {m, m + 60, current});
  // Downloads wait for 120 s of a calm link, so these come about 142 s on.
  // A loaded machine that stalls the recorder for 5 s (its Log falls
  // silent) or cuts a frame for 2 s starts that wait again: 320 s allow one
  // such stall.
  ASSERT_TRUE(waitFor([&] { return storedCount(work, m) == 1 && storedCount(work, m + 60) == 1; }, 320, kPoll))
      << "stored: M " << storedCount(work, m) << ", M+1 " << storedCount(work, m + 60) << "\n" << logTail(work);
  // Random bytes begin with no record: no request owed could take them. The
  // cut record of the other is dropped from its answer.
  EXPECT_EQ(1, logCount(work, kDropped));
  EXPECT_EQ(1, logCount(work, "PacketArchive.addMiniseed(), download of MINR"));
  requestMinutes(work, "second.pkt", {m, m + 60});
  ASSERT_TRUE(waitFor(
      [&] { return storedCount(work, m) == 2 && storedCount(work, m + 60) == 2 && storedCount(work, current) == 1; },
      240, kPoll))
      << "stored: M " << storedCount(work, m) << ", M+1 " << storedCount(work, m + 60) << ", current "
      << storedCount(work, current) << "\n" << logTail(work);
  // Let the current minute go on a little after its download.
  waitFor([] { return false; }, 3);
  live.stop();
  recorder.hangUp();
  tmp.write("work/shutdown", "");
  EXPECT_EQ(1, hub.waitForExit(std::chrono::seconds(40))) << tmp.read("output.txt");

  const std::vector<std::vector<uint8_t>> sent = card->records();
  ASSERT_GT(sent.size(), 130u);
  EXPECT_EQ(1, logCount(work, kDropped));
  EXPECT_EQ(1, logCount(work, "PacketArchive.addMiniseed(), download of MINR"));
  expectEachRecordOnce(work, sent);
}

// A hub killed -9 while streaming with backfill on loses the batch it had
// not written; after its restart the recorder reconnects and serves its
// card, and the restart gap fetches what was lost: every record the
// recorder ever sent is in the archive once. So it is whether the hub's
// settings mirror says the recorder telemeters, or there is no mirror yet
// (a recorder in its first minutes on this hub): its live records say it.
struct KilledHubRow {
  const char* why;
  const char* mirror;  // the recorder's settings as the hub last mirrored them, or null
};

// Names the row in the test's listing (not its bytes, which hold addresses).
void PrintTo(const KilledHubRow& row, std::ostream* out) { *out << row.why; }

// One test a row, so that each whole kill and restart runs on its own.
class KilledHub : public ::testing::TestWithParam<KilledHubRow> {};

TEST_P(KilledHub, GetsItsUnwrittenBatchBackFromTheCard) {
  if (!longTestsEnabled()) GTEST_SKIP() << "long whole-process test: plain build only";
  const KilledHubRow& r = GetParam();
  SCOPED_TRACE(r.why);
  TempDir tmp;
  const std::string work = tmp.file("work/");
  const int port = HubProcess::freeLoopbackPort();
  ASSERT_GT(port, 0);
  tmp.write("work/settings/quarnelhub.props", portProps(port));
  if (r.mirror != nullptr) tmp.write("work/download/" + recorderId() + "/settings.ss", r.mirror);
  auto card = std::make_shared<RecorderCard>(kStation);
  const time_t startMinute = static_cast<time_t>(wallMicros() / 1000000) / 60 * 60;
  LiveFeed live((static_cast<int64_t>(startMinute) + 1) * 1000000);

  std::size_t sentBeforeKill = 0;
  {
    HubProcess first(work, tmp.file("output1.txt"));
    ASSERT_GT(first.pid(), 0);
    const int fd = connectWithin(port, 20);
    ASSERT_GE(fd, 0);
    Recorder recorder(fd, kSerial);
    recorder.serveCard(card);
    ASSERT_TRUE(recorder.waitLinked(30)) << tmp.read("output1.txt");
    live.start(recorder);
    // Streaming: some batches written, the latest ones buffered.
    ASSERT_TRUE(waitFor([&] { return !archivedRecords(work).empty(); }, 60, kPoll));
    waitFor([] { return false; }, 8);
    kill(first.pid(), SIGKILL);
    EXPECT_EQ(128 + SIGKILL, first.waitForExit(std::chrono::seconds(10)));
    live.stop();
    sentBeforeKill = card->records().size();
  }
  ASSERT_LT(archivedRecords(work).size(), sentBeforeKill) << "the kill lost no batch: nothing to fetch";
  // What the killed hub's Logs kept of its own start.
  const int restartsBefore = logCount(work, "ADDING RESTART GAP");

  HubProcess second(work, tmp.file("output2.txt"));
  ASSERT_GT(second.pid(), 0);
  const int fd = connectWithin(port, 20);
  ASSERT_GE(fd, 0);
  Recorder recorder(fd, kSerial);
  recorder.serveCard(card);
  ASSERT_TRUE(recorder.waitLinked(30)) << tmp.read("output2.txt");
  live.start(recorder);
  // The restart gap: whole minutes from three minutes before the first
  // record after the restart to one minute after it, newest first.
  ASSERT_TRUE(waitFor([&] { return logCount(work, "ADDING RESTART GAP") == restartsBefore + 1; }, 60, kPoll))
      << tmp.read("output2.txt");
  const int64_t lostFrom = static_cast<int64_t>(archivedRecords(work).rbegin()->first);
  const time_t lostMinute = static_cast<time_t>(lostFrom) / 60 * 60;
  ASSERT_TRUE(waitFor([&] { return storedCount(work, lostMinute) >= 1 && storedCount(work, startMinute) >= 1; },
                      200, kPoll))
      << tmp.read("output2.txt");
  live.stop();
  recorder.hangUp();
  tmp.write("work/shutdown", "");
  EXPECT_EQ(1, second.waitForExit(std::chrono::seconds(40))) << tmp.read("output2.txt");

  expectEachRecordOnce(work, card->records());
}

INSTANTIATE_TEST_SUITE_P(
    MinuteDownloadProcess, KilledHub,
    ::testing::Values(KilledHubRow{"a mirror that telemeters",
                                   "\"format\"=\"quarnelmeta\"\n\"sitename\"=\"MINR\"\n\"network_code\"=\"XX\"\n"
                                   "\"tele_chan[0]\"=\"1\"\n\"storing_chan[0]\"=\"1\"\n"},
                      KilledHubRow{"no settings mirror", nullptr}),
    [](const ::testing::TestParamInfo<KilledHubRow>& info) {
      return std::string(info.param.mirror != nullptr ? "MirrorTelemeters" : "NoSettingsMirror");
    });
