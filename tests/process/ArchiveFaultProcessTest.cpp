#include <signal.h>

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
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "server/HubGlobalsGuard.h"
#include "support/EnvScope.h"
#include "support/HubProcess.h"
#include "support/RecorderSim.h"
#include "support/TempDir.h"
#include "support/archiveRecords.h"
#include "support/files.h"
#include "support/longTests.h"
#include "support/simStation.h"
#include "support/waitFor.h"
#include "support/zipArchives.h"

// The real hub with an archive it cannot write, as an operator may set it
// up: the records are acknowledged, the operator is told on standard error
// and in the hub Log, the minute is queued for backfill, and once the
// archive is mended the recorder's copy of the minute is fetched and filed.
// Plain build only: the download waits for a quiet link (120 s).

namespace {

using recorderSim::Recorder;

const SimStation kSim{0x01000e2f, "SIMF", "XX", "", 20, {"BHZ", "BHN", "BHE"}};
constexpr std::chrono::milliseconds kPoll{250};

// The hub's minute file of m under the template below.
std::string hubMinutePath(time_t m) {
  return std::string("blocked/archive/") + kSim.station + utcText(m, "/%Y/%m/%d/%H/%Y%m%d_%H%M_") + kSim.station + ".ms";
}

// The whole line a failed minute leaves, up to its count of records.
std::string failureLinePrefix(time_t m) {
  return "PacketArchive.write(), minute file " + hubMinutePath(m) + " cannot be written: Not a directory; ";
}

// The count of records named in the line for m in text; -1 when there is
// no such line.
int recordsNamed(const std::string& text, time_t m) {
  const std::string head = failureLinePrefix(m);
  const std::size_t at = text.find(head);
  if (at == std::string::npos) return -1;
  const std::size_t end = text.find('\n', at);
  const std::string rest = text.substr(at + head.size(), end == std::string::npos ? std::string::npos : end - at - head.size());
  int n = -1;
  char tail[80] = {};
  if (std::sscanf(rest.c_str(), "%d records not stored, %79[^\n]", &n, tail) != 2) return -1;
  return std::string(tail) == "the minute is queued for backfill" ? n : -1;
}

// The minute file of m under the default archive-1 template.
std::string hubMinutePathDefault(time_t m) {
  return "archive/" + kSim.station + utcText(m, "/%Y/%m/%d/%H/%Y%m%d_%H%M_") + kSim.station + ".ms";
}

std::string hubLogText(const std::string& work) {
  std::string text;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(work + "log", ec)) {
    const std::string name = e.path().filename().string();
    if (name.size() > 7 && name.compare(name.size() - 7, 7, ".qh.txt") == 0) text += readWholeFile(e.path().string());
  }
  return text;
}

// The settings of a hub on a free loopback port whose archive folder lies
// under a regular file of the operator's, and that file; returns the port.
int blockArchive(const TempDir& tmp) {
  const int port = HubProcess::freeLoopbackPort();
  tmp.write("work/settings/quarnelhub.props",
            portProps(port) + "archive1=blocked/archive/%S/%Y/%M/%D/%H/%Y%M%D_%H%m_%S\n");
  tmp.write("work/blocked", "the operator's own file\n");
  return port;
}

// Waits until each of minutes is filed as a zip, then expects each fetched
// from the recorder once (served[i] for minutes[i]) and filed byte for byte.
// A fatal failure when they are not filed in time.
void expectBackfilled(const std::string& work, const std::vector<time_t>& minutes, const std::atomic<int>* served,
                      const std::string& output) {
  const auto zipOf = [&](time_t m) { return work + hubMinutePath(m) + ".zip"; };
  const bool filed = waitFor(
      [&] {
        for (time_t m : minutes) {
          if (!pathExists(zipOf(m)) || zipNames(zipOf(m)).empty()) return false;
        }
        return true;
      },
      240, std::chrono::seconds(1));
  ASSERT_TRUE(filed) << "fetched " << served[0].load() << " and " << served[1].load() << " times\n"
                     << readWholeFile(output);
  for (std::size_t i = 0; i < minutes.size(); ++i) {
    SCOPED_TRACE(utcText(minutes[i], "%H:%M"));
    EXPECT_EQ(1, served[i].load());
    const std::string member = utcText(minutes[i], "%Y%m%d_%H%M_") + kSim.station + ".ms";
    EXPECT_TRUE(kSim.minuteBytes(minutes[i]) == zipMember(zipOf(minutes[i]), member))
        << "the recorder's minute, byte for byte";
  }
}

}  // namespace

TEST(ArchiveFaultProcess, AnUnwritableArchiveIsReportedQueuedAndBackfilledOnceMended) {
  if (!longTestsEnabled()) GTEST_SKIP() << "long whole-process test: plain build only";
  TempDir tmp;
  const std::string work = tmp.file("work/");
  const int port = blockArchive(tmp);
  ASSERT_GT(port, 0);

  // Minutes of five to three minutes back; the first record decides how far
  // behind the recorder is, and so when the first minute's gap falls due:
  // it must stay queued a while after the minute is reported.
  const time_t now = time(nullptr);
  const time_t first = now / 60 * 60 - 300;
  std::vector<TimedRecord> records;
  for (time_t m = first; m <= first + 120; m += 60) {
    const std::vector<TimedRecord> more = kSim.minuteRecords(m);
    records.insert(records.end(), more.begin(), more.end());
  }
  const std::size_t firstCount = kSim.minuteRecords(first).size();
  ASSERT_GE(records.size(), 12u);
  ASSERT_LT(records.front().end / 1000000 - first, 40) << "the first record ends too late in its minute";
  // The recorder's mirror says it sends nothing live: no restart gap joins
  // the minute this test follows.
  tmp.write("work/download/" + kSim.id() + "/settings.ss", "\"tele_chan[0]\"=0\n\"tele_chan[1]\"=0\n\"tele_chan[2]\"=0\n\"tele_vsum\"=0\n");

  HubProcess hub(work, tmp.file("output.txt"));
  ASSERT_GT(hub.pid(), 0);
  const int fd = connectWithin(port, 20);
  ASSERT_GE(fd, 0);
  Recorder recorder(fd, kSim.serial);
  std::atomic<int> served[3] = {};  // how often each minute was fetched
  recorder.serveFiles([&](const std::string& name, std::vector<uint8_t>& bytes) {
    for (int i = 0; i < 3; ++i) {
      const time_t m = first + 60 * i;
      if (name != kSim.minuteName(m)) continue;
      const std::string minute = kSim.minuteBytes(m);
      bytes.assign(minute.begin(), minute.end());
      ++served[i];
      return true;
    }
    return false;
  });
  ASSERT_TRUE(recorder.waitLinked(30)) << tmp.read("output.txt");

  // Watches the gaps file from now on: the gap is written at once and
  // leaves the file again when the session takes it. The first two minutes
  // are finished by one write, so their gaps may be one span already.
  const std::string gapsFile = work + "time/SIMF.01000e2f.gaps";
  const auto holdsFirstMinute = [&](const std::string& text) {
    std::size_t at = 0;
    while (at < text.size()) {
      long long pop = 0;
      long long start = 0;
      long long end = 0;
      int type = -1;
      if (std::sscanf(text.c_str() + at, "%lld %lld %lld %d", &pop, &start, &end, &type) == 4 &&
          start == first && end >= first + 59 && type == 6) {
        return true;
      }
      const std::size_t next = text.find('\n', at);
      at = next == std::string::npos ? text.size() : next + 1;
    }
    return false;
  };
  std::atomic<bool> gapSeen{false};
  std::atomic<bool> watching{true};
  std::string gapsSeen;  // every different content, for the failure message
  std::thread watcher([&] {
    while (watching.load() && !gapSeen.load()) {
      const std::string text = readWholeFile(gapsFile);
      if (holdsFirstMinute(text)) gapSeen.store(true);
      if (gapsSeen.find(text) == std::string::npos) gapsSeen += text + "--\n";
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  struct JoinWatcher {
    std::atomic<bool>& flag;
    std::thread& thread;
    ~JoinWatcher() {
      flag.store(false);
      if (thread.joinable()) thread.join();
    }
  } joinWatcher{watching, watcher};

  // Every record but the last few, then, once the first minute's hold-off
  // has passed, the rest: that write finishes the first minute.
  const std::size_t held = 6;
  uint8_t lastSeq = 0;
  for (std::size_t i = 0; i + held < records.size(); ++i) lastSeq = recorder.send(recorderSim::kTypeMinSeed, records[i].bytes);
  std::this_thread::sleep_for(std::chrono::milliseconds(11500));  // the 10 s hold-off, by the hub's wall clock
  for (std::size_t i = records.size() - held; i < records.size(); ++i) {
    lastSeq = recorder.send(recorderSim::kTypeMinSeed, records[i].bytes);
  }
  EXPECT_TRUE(recorder.waitAck(lastSeq, 20)) << "every record is acknowledged";

  {
    SCOPED_TRACE("the operator is told: standard error and the hub Log, one line for the minute");
    ASSERT_TRUE(waitFor([&] { return recordsNamed(tmp.read("output.txt"), first) >= 0; }, 30, kPoll))
        << tmp.read("output.txt");
    // Standard output stays quiet ("print" is off): this line came on standard error.
    const std::string output = tmp.read("output.txt");
    const int n = recordsNamed(output, first);
    EXPECT_GE(n, static_cast<int>(firstCount));
    EXPECT_LE(n, static_cast<int>(firstCount) + 4);  // a batch goes whole to its first record's minute
    const std::size_t at = output.find(failureLinePrefix(first));
    EXPECT_EQ(std::string::npos, output.find(failureLinePrefix(first), at + 1)) << "one line per file";
    EXPECT_TRUE(waitFor([&] { return recordsNamed(hubLogText(work), first) == n; }, 15, kPoll)) << hubLogText(work);
    EXPECT_TRUE(waitFor([&] { return gapSeen.load(); }, 10, std::chrono::milliseconds(20)))
        << "the minute's backfill gap in " << gapsFile << ":\n" << gapsSeen;
    EXPECT_FALSE(pathExists(work + "time/SIMF.01000e2f.last") &&
                 std::atoll(tmp.read("work/time/SIMF.01000e2f.last").c_str()) >= first)
        << "\".last\" past the minute not stored: " << tmp.read("work/time/SIMF.01000e2f.last");
  }

  // Mended before the link has been quiet long enough for downloads.
  ASSERT_EQ(0, std::remove((work + "blocked").c_str()));
  // Both minutes finished by then were queued; the recorder's copies are
  // fetched once each and filed byte for byte.
  ASSERT_NO_FATAL_FAILURE(expectBackfilled(work, {first, first + 60}, served, tmp.file("output.txt")));

  recorder.hangUp();
  tmp.write("work/shutdown", "");
  EXPECT_EQ(1, hub.waitForExit(std::chrono::seconds(60))) << tmp.read("output.txt");
}

namespace {

// The DLBACK spans of a gaps file's text as (start, end) pairs.
std::vector<std::pair<long long, long long>> backfillSpans(const std::string& text) {
  std::vector<std::pair<long long, long long>> spans;
  std::size_t at = 0;
  while (at < text.size()) {
    long long pop = 0;
    long long start = 0;
    long long end = 0;
    int type = -1;
    if (std::sscanf(text.c_str() + at, "%lld %lld %lld %d", &pop, &start, &end, &type) == 4 && type == 6) {
      spans.emplace_back(start, end);
    }
    const std::size_t next = text.find('\n', at);
    at = next == std::string::npos ? text.size() : next + 1;
  }
  return spans;
}

bool spansCover(const std::vector<std::pair<long long, long long>>& spans, time_t m) {
  for (const auto& s : spans) {
    if (s.first <= m && s.second >= m + 59) return true;
  }
  return false;
}

}  // namespace

// Stopped before the minute's hold-off, by SIGTERM and then by the shutdown
// file, a hub whose archive cannot be written says the records it could not
// store (standard error, the hub Log and the recorder's Log), queues their
// minute in the gaps file before it exits and leaves ".last" before it;
// started again with the archive mended, it fetches both minutes from the
// recorder. Plain build only: downloads wait for a calm link (120 s).
TEST(ArchiveFaultProcess, RecordsUnwrittenAtAStopAreSaidQueuedAndBackfilled) {
  if (!longTestsEnabled()) GTEST_SKIP() << "long whole-process test: plain build only";
  TempDir tmp;
  const std::string work = tmp.file("work/");
  const int port = blockArchive(tmp);
  ASSERT_GT(port, 0);
  const std::string gapsFile = work + "time/SIMF.01000e2f.gaps";
  const std::string lastFile = work + "time/SIMF.01000e2f.last";
  // One old minute per stop, then the live minute of the mended run: the
  // recorder is past both, so their gaps are due.
  const time_t first = time(nullptr) / 60 * 60 - 360;
  const time_t stopped[2] = {first, first + 60};

  for (int run = 0; run < 2; ++run) {
    const time_t m = stopped[run];
    SCOPED_TRACE(run == 0 ? "SIGTERM" : "shutdown file");
    const std::string output = tmp.file("output" + std::to_string(run) + ".txt");
    HubProcess hub(work, output);
    ASSERT_GT(hub.pid(), 0);
    const int fd = connectWithin(port, 20);
    ASSERT_GE(fd, 0);
    Recorder recorder(fd, kSim.serial);
    ASSERT_TRUE(recorder.waitLinked(30)) << readWholeFile(output);
    const std::vector<TimedRecord> records = kSim.minuteRecords(m);
    uint8_t lastSeq = 0;
    for (const TimedRecord& r : records) lastSeq = recorder.send(recorderSim::kTypeMinSeed, r.bytes);
    ASSERT_TRUE(recorder.waitAck(lastSeq, 20)) << "every record is acknowledged";
    // Well before the session's first look at its gaps (20 s), which could
    // take the earlier minute into a download the stop would end.
    if (run == 0) {
      kill(hub.pid(), SIGTERM);
    } else {
      tmp.write("work/shutdown", "");
    }
    EXPECT_EQ(1, hub.waitForExit(std::chrono::seconds(40))) << readWholeFile(output);
    recorder.hangUp();

    const std::string said = readWholeFile(output);
    const int n = recordsNamed(said, m);
    EXPECT_EQ(static_cast<int>(records.size()), n) << said;
    const std::size_t at = said.find(failureLinePrefix(m));
    EXPECT_EQ(std::string::npos, said.find(failureLinePrefix(m), at + 1)) << "one line per file";
    EXPECT_EQ(n, recordsNamed(hubLogText(work), m)) << hubLogText(work);
    EXPECT_EQ(n, recordsNamed(readLogs(work, kSim.id()), m)) << "the recorder's own Log";
    const auto spans = backfillSpans(readWholeFile(gapsFile));
    for (int i = 0; i <= run; ++i) {
      EXPECT_TRUE(spansCover(spans, stopped[i])) << utcText(stopped[i], "%H:%M") << " in\n" << readWholeFile(gapsFile);
    }
    EXPECT_FALSE(pathExists(lastFile) && std::atoll(readWholeFile(lastFile).c_str()) >= first)
        << "\".last\" past a minute not stored: " << readWholeFile(lastFile);
  }

  // Mended: the recorder streams a later minute and serves its card.
  ASSERT_EQ(0, std::remove((work + "blocked").c_str()));
  HubProcess hub(work, tmp.file("output2.txt"));
  ASSERT_GT(hub.pid(), 0);
  const int fd = connectWithin(port, 20);
  ASSERT_GE(fd, 0);
  Recorder recorder(fd, kSim.serial);
  std::atomic<int> served[2] = {};
  recorder.serveFiles([&](const std::string& name, std::vector<uint8_t>& bytes) {
    const time_t m = kSim.minuteOf(name);
    if (m == 0) return false;
    const std::string minute = kSim.minuteBytes(m);
    bytes.assign(minute.begin(), minute.end());
    for (int i = 0; i < 2; ++i) {
      if (m == stopped[i]) ++served[i];
    }
    return true;
  });
  ASSERT_TRUE(recorder.waitLinked(30)) << tmp.read("output2.txt");
  const std::vector<TimedRecord> live = kSim.minuteRecords(first + 240);
  uint8_t lastSeq = 0;
  for (std::size_t i = 0; i < 3 && i < live.size(); ++i) lastSeq = recorder.send(recorderSim::kTypeMinSeed, live[i].bytes);
  EXPECT_TRUE(recorder.waitAck(lastSeq, 20));
  ASSERT_NO_FATAL_FAILURE(expectBackfilled(work, {stopped[0], stopped[1]}, served, tmp.file("output2.txt")));
  recorder.hangUp();
  kill(hub.pid(), SIGTERM);
  EXPECT_EQ(1, hub.waitForExit(std::chrono::seconds(30))) << tmp.read("output2.txt");
}

// The hub under a file size limit (ulimit -f) smaller than a minute file: a
// write past it fails as on a full disk. The records are acknowledged, the
// minute is reported as not written, and the hub serves on and stops
// normally; the limit never ends the process. Plain build only: under the
// thread checker a session still closing when the stop's 5-s wait ends
// leaves its finished read thread unjoined, which that build's hub
// reports at exit.
TEST(ArchiveFaultProcess, AFileSizeLimitIsAWriteErrorAndTheHubRunsOn) {
  if (!longTestsEnabled()) GTEST_SKIP() << "whole-process test: plain build only";
  TempDir tmp;
  const std::string work = tmp.file("work/");
  const int port = HubProcess::freeLoopbackPort();
  ASSERT_GT(port, 0);
  tmp.write("work/settings/quarnelhub.props", portProps(port));
  constexpr rlim_t kLimit = 4096;  // eight records; the output and the hub Log stay below it

  // Twenty one-second records of a minute three minutes back: 10240 bytes.
  const time_t minute = time(nullptr) / 60 * 60 - 180;
  std::vector<std::vector<uint8_t>> records;
  for (int i = 0; i < 20; ++i) {
    RecordFields fields;
    fields.station = kSim.station.c_str();
    fields.network = kSim.network.c_str();
    fields.startMicros = (static_cast<int64_t>(minute) + 1 + i) * 1000000;
    records.push_back(makeRecord(fields));
  }

  HubProcess hub(work, tmp.file("output.txt"), {}, "", {}, kLimit);
  ASSERT_GT(hub.pid(), 0);
  {
    const int fd = connectWithin(port, 20);
    ASSERT_GE(fd, 0);
    Recorder recorder(fd, kSim.serial);
    ASSERT_TRUE(recorder.waitLinked(30)) << tmp.read("output.txt");
    uint8_t lastSeq = 0;
    for (const auto& r : records) lastSeq = recorder.send(recorderSim::kTypeMinSeed, r);
    ASSERT_TRUE(recorder.waitAck(lastSeq, 20)) << "every record is acknowledged\n" << tmp.read("output.txt");
    recorder.hangUp();  // the session ends and finishes its minute
  }
  const std::string line =
      "PacketArchive.write(), minute file " + hubMinutePathDefault(minute) + " cannot be written: File too large; ";
  EXPECT_TRUE(waitFor([&] { return tmp.read("output.txt").find(line) != std::string::npos; }, 30, kPoll))
      << tmp.read("output.txt");

  // Still serving: another recorder is linked and acknowledged.
  {
    const int fd = connectWithin(port, 20);
    ASSERT_GE(fd, 0);
    Recorder second(fd, kSim.serial + 1);
    EXPECT_TRUE(second.waitLinked(30)) << tmp.read("output.txt");
    second.hangUp();
  }
  ASSERT_EQ(0, kill(hub.pid(), SIGTERM));
  EXPECT_EQ(1, hub.waitForExit(std::chrono::seconds(30))) << tmp.read("output.txt");
}

// The archive on a mount that does not answer (its root's open held for
// good by the test seam): only the session writing there waits. The main
// thread's walks go on, and the shutdown file stops the hub within its poll
// and the bounded waits of the stop, the stuck session said at the stop.
TEST(ArchiveFaultProcess, AStuckArchiveMountHoldsUpOnlyItsSession) {
  if (!longTestsEnabled()) GTEST_SKIP() << "long whole-process test: plain build only";
  TempDir tmp;
  const std::string work = tmp.file("work/");
  const int port = HubProcess::freeLoopbackPort();
  ASSERT_GT(port, 0);
  tmp.write("work/settings/quarnelhub.props",
            portProps(port) + "archive1=dead/archive/%S/%Y/%M/%D/%H/%Y%M%D_%H%m_%S\n");
  EnvScope stuck("QH_TEST_STUCK_ROOT", "dead/archive/");
  const std::string output = tmp.file("output.txt");
  HubProcess hub(work, output);
  ASSERT_GT(hub.pid(), 0);
  const int fd = connectWithin(port, 20);
  ASSERT_GE(fd, 0);
  Recorder recorder(fd, kSim.serial);
  ASSERT_TRUE(recorder.waitLinked(30)) << readWholeFile(output);
  const time_t m = time(nullptr) / 60 * 60 - 120;
  const std::vector<TimedRecord> records = kSim.minuteRecords(m);
  uint8_t fifthSeq = 0;
  for (std::size_t i = 0; i < 12 && i < records.size(); ++i) {
    const uint8_t seq = recorder.send(recorderSim::kTypeMinSeed, records[i].bytes);
    if (i == 4) fifthSeq = seq;
  }
  // The five before the first write are acknowledged; that write, made at
  // the sixth, never returns.
  EXPECT_TRUE(recorder.waitAck(fifthSeq, 30)) << readWholeFile(output);
  tmp.write("work/shutdown", "");
  EXPECT_EQ(1, hub.waitForExit(std::chrono::seconds(40))) << readWholeFile(output);
  recorder.hangUp();
  const std::string hubLog = hubLogText(work);
  EXPECT_NE(std::string::npos, hubLog.find("shutdown file found")) << hubLog;
  EXPECT_NE(std::string::npos, hubLog.find("1 sessions did not write their records in time")) << hubLog;
  EXPECT_FALSE(pathExists(work + "dead"));
}
