#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "server/HubGlobalsGuard.h"
#include "support/HubProcess.h"
#include "support/PtyPair.h"
#include "support/RecorderSim.h"
#include "support/TempDir.h"
#include "support/longTests.h"
#include "support/waitFor.h"
#include "support/xmllint.h"
#include "support/zipArchives.h"

// Whole-process tests: the real hub on a free loopback port (or a
// pseudo-terminal) in a fresh folder, recorders played by the simulator.
// The long ones run in the plain build only.

namespace {

using recorderSim::Recorder;
using recorderSim::RecordFeed;
using Record = std::vector<uint8_t>;
using SteadyClock = std::chrono::steady_clock;
// The waits read (and unzip) the archive or connect: a look every 100 ms.
constexpr std::chrono::milliseconds kPoll{100};

constexpr uint32_t kSerial = 0x01000abc;

int64_t wallMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

struct ArchiveContent {
  std::vector<Record> records;   // from minute files and the zips' minute members, in file order
  std::vector<std::string> zips;
  std::vector<std::string> minuteFiles;  // ".ms" files not zipped
  std::vector<std::string> stationXml;   // ".station.xml" members, written out
};

void splitRecords(const std::string& bytes, std::vector<Record>& out) {
  for (std::size_t at = 0; at + 512 <= bytes.size(); at += 512) {
    out.emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                     bytes.begin() + static_cast<std::ptrdiff_t>(at + 512));
  }
}

ArchiveContent readArchive(const std::string& dir, const std::string& scratch) {
  ArchiveContent c;
  std::error_code ec;
  if (!std::filesystem::exists(dir, ec)) return c;
  int written = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir, ec)) {
    if (!e.is_regular_file()) continue;
    const std::string path = e.path().string();
    if (path.size() > 4 && path.compare(path.size() - 4, 4, ".zip") == 0) {
      c.zips.push_back(path);
      for (const std::string& name : zipNames(path)) {
        if (name.size() > 3 && name.compare(name.size() - 3, 3, ".ms") == 0) {
          splitRecords(zipMember(path, name), c.records);
        }
        if (name.size() > 12 && name.compare(name.size() - 12, 12, ".station.xml") == 0) {
          const std::string out = scratch + "station" + std::to_string(written++) + ".xml";
          writeWholeFile(out, zipMember(path, name));
          c.stationXml.push_back(out);
        }
      }
    } else if (path.size() > 3 && path.compare(path.size() - 3, 3, ".ms") == 0) {
      c.minuteFiles.push_back(path);
      splitRecords(readWholeFile(path), c.records);
    }
  }
  return c;
}

// How often each record occurs.
std::map<Record, int> counts(const std::vector<Record>& records) {
  std::map<Record, int> m;
  for (const Record& r : records) ++m[r];
  return m;
}

// A fresh work folder with the properties the tests share.
struct HubFolder {
  TempDir tmp;
  std::string work = tmp.file("work");
  int port = HubProcess::freeLoopbackPort();
  explicit HubFolder(const std::string& extra = "") {
    tmp.write("work/settings/quarnelhub.props",
              "portlow=" + std::to_string(port) + "\nporthigh=" + std::to_string(port) + "\n" + extra);
  }
  std::string output() const { return tmp.read("output.txt"); }
};

int connectWhenListening(int port) {
  int fd = -1;
  waitFor([&] { return (fd = Recorder::connectTcp(port)) >= 0; }, 20, kPoll);
  return fd;
}

// A time three minutes back, at second `second` of its minute, where the
// recorder's data starts: the records reach the archive at once.
int64_t pastStart(int second = 20) {
  const int64_t now = wallMicros() / 1000000;
  return ((now / 60) * 60 - 180 + second) * 1000000;
}

// The minute of t (µs) as the archive-1 template names its zip.
std::string minuteZipName(int64_t micros) {
  const time_t t = static_cast<time_t>(micros / 1000000);
  tm parts{};
  gmtime_r(&t, &parts);
  char name[64];
  std::strftime(name, sizeof name, "%Y%m%d_%H%M_SIMA.ms.zip", &parts);
  return name;
}

std::string dataFile(const char* name) {
  return sharedDataDir() + "mseed/" + name;
}

// True when an activity text of any recorder under the work folder holds text.
bool activityMentions(const std::string& work, const std::string& text) {
  std::error_code ec;
  for (const auto& e : std::filesystem::recursive_directory_iterator(work + "/download", ec)) {
    if (e.path().parent_path().filename() == "activity" &&
        readWholeFile(e.path().string()).find(text) != std::string::npos) {
      return true;
    }
  }
  return false;
}

}  // namespace

// A recorder on TCP streams three channels: every record lands exactly
// once, byte for byte, in the zipped minutes of archive 1 with a valid
// StationXML; the 1 Hz record is rejected; ACKs follow the recorder's window;
// the hub keeps serving while one peer sends garbage and another is silent.
TEST(SessionProcess, TcpRecorderToZippedMinutes) {
  if (!longTestsEnabled()) GTEST_SKIP() << "long whole-process test: plain build only";
  HubFolder folder;
  HubProcess hub(folder.work, folder.tmp.file("output.txt"));
  ASSERT_GT(hub.pid(), 0);

  const int garbageFd = connectWhenListening(folder.port);
  ASSERT_GE(garbageFd, 0) << folder.output();
  const int silentFd = Recorder::connectTcp(folder.port);
  std::atomic<bool> stopGarbage{false};
  std::thread garbage([&] {
    uint32_t x = 12345;
    std::vector<uint8_t> junk(300);
    while (!stopGarbage.load()) {
      for (auto& b : junk) b = static_cast<uint8_t>((x = x * 1103515245 + 12345) >> 16);
      if (::write(garbageFd, junk.data(), junk.size()) <= 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });

  const int fd = Recorder::connectTcp(folder.port);
  ASSERT_GE(fd, 0);
  Recorder recorder(fd, kSerial);
  ASSERT_TRUE(recorder.waitLinked(20)) << folder.output();

  // From second 40: the first burst moves on to the next minute.
  const int64_t dataStart = pastStart(40);
  RecordFeed feed(dataFile("IU.COLA.00.LH123.steim2.512.mseed"), 100, dataStart, {"HHZ", "HHE", "HHN"}, "XX",
                  "SIMA");
  ASSERT_TRUE(feed.ok());
  std::vector<Record> sent;
  auto sendNext = [&](std::size_t c) {
    Record r = feed.take(c);
    const uint8_t seq = recorder.send(recorderSim::kTypeMinSeed, r);
    sent.push_back(r);
    return seq;
  };

  // Window 1 while the build is unknown: every record is acknowledged.
  for (int i = 0; i < 6; ++i) {
    const uint8_t seq = sendNext(static_cast<std::size_t>(i % 3));
    EXPECT_TRUE(recorder.waitAck(seq, 5)) << "record " << i;
  }
  // A repeated frame.
  {
    Record r = feed.take(0);
    const uint8_t seq = recorder.send(recorderSim::kTypeMinSeed, r);
    recorder.send(recorderSim::kTypeMinSeed, r, seq);
    sent.push_back(r);
  }
  // A 1 Hz record the archive must reject.
  Record slow;
  {
    RecordFeed slowFeed(dataFile("IU.COLA.00.LHZ.steim1.512.repacked.mseed"), 1, pastStart() + 30000000, {"HHZ"},
                        "XX", "SIMA");
    slow = slowFeed.take(0);
    recorder.send(recorderSim::kTypeMinSeed, slow);
  }
  recorder.sendCommand("build_number=4600");
  // The hub has taken the build once it notes it among the recorder's activity.
  EXPECT_TRUE(waitFor([&] { return activityMentions(folder.work, "build_number=4600"); }, 30, kPoll))
      << folder.output();
  const std::size_t acksBefore = recorder.acks().size();
  const auto windowStart = SteadyClock::now();

  for (int i = 0; i < 60; ++i) sendNext(static_cast<std::size_t>(i % 3));
  // The hold-off of a changed minute runs by the hub's wall clock: records
  // keep coming, slower than their own time runs, until one after the
  // hold-off finishes the first minute, which the zip worker zips while the
  // recorder is still connected.
  const std::string firstZip = minuteZipName(dataStart);
  std::size_t channel = 0;
  EXPECT_TRUE(waitFor(
      [&] {
        sendNext(channel++ % 3);
        for (const std::string& z : readArchive(folder.work + "/archive", folder.tmp.path()).zips) {
          if (z.size() >= firstZip.size() && z.compare(z.size() - firstZip.size(), firstZip.size(), firstZip) == 0) {
            return true;
          }
        }
        return false;
      },
      90, std::chrono::milliseconds(500)))
      << firstZip;
  for (int i = 0; i < 60; ++i) sendNext(static_cast<std::size_t>(i % 3));
  // A frame with a bad check and its good resend. (A bad frame restarts the
  // trigger interval, which holds finishing for 45 s: it comes last.)
  {
    Record b = feed.take(1);
    const uint8_t bseq = recorder.nextSeq();
    recorder.sendBroken(recorderSim::kTypeMinSeed, b, bseq);
    recorder.send(recorderSim::kTypeMinSeed, b);
    sent.push_back(b);
    for (int i = 0; i < 6; ++i) sendNext(static_cast<std::size_t>(i % 3));
  }

  const double windowSeconds = std::chrono::duration<double>(SteadyClock::now() - windowStart).count();
  const std::vector<Recorder::Ack> acks = recorder.acks();
  int outsideWindow = 0;
  for (std::size_t i = acksBefore; i < acks.size(); ++i) {
    if (acks[i].seq % 100 != 0) ++outsideWindow;
  }
  // Only the keep-alives (one per 6 s at most) fall outside 0, 100, 200.
  EXPECT_LE(outsideWindow, static_cast<int>(windowSeconds / 6) + 1);
  EXPECT_GE(acks.size() - acksBefore, 1u);

  recorder.hangUp();
  stopGarbage.store(true);
  garbage.join();
  ::close(garbageFd);
  if (silentFd >= 0) ::close(silentFd);

  // The last minute is finished when the session ends; then every minute
  // is a zip.
  ArchiveContent content;
  const bool zipped = waitFor(
      [&] {
        content = readArchive(folder.work + "/archive", folder.tmp.path());
        return !content.zips.empty() && content.minuteFiles.empty() && content.records.size() >= sent.size();
      },
      // The one zip worker pauses 200 ms per member: a loaded machine takes
      // well over a second a minute for the score of minutes finished here.
      120, kPoll);
  EXPECT_TRUE(zipped) << content.minuteFiles.size() << " minute files left\n" << folder.output();

  const std::map<Record, int> got = counts(content.records);
  int missing = 0;
  for (const Record& r : sent) {
    const auto it = got.find(r);
    if (it == got.end()) ++missing;
  }
  EXPECT_EQ(0, missing);
  for (const auto& g : got) EXPECT_EQ(1, g.second) << "a record stored twice";
  EXPECT_EQ(sent.size(), content.records.size());
  EXPECT_EQ(got.end(), got.find(slow));
  ASSERT_FALSE(content.stationXml.empty());
  for (const std::string& doc : content.stationXml) EXPECT_TRUE(xmlValidatesFile(doc, stationXmlSchemaPath()));

  folder.tmp.write("work/shutdown", "");
  EXPECT_EQ(1, hub.waitForExit(std::chrono::seconds(25))) << folder.output();
}

// A recorder on a serial line (a pseudo-terminal named by QH_COM1_DEVICE).
TEST(SessionProcess, SerialRecorder) {
  if (!longTestsEnabled()) GTEST_SKIP() << "long whole-process test: plain build only";
  PtyPair line;
  ASSERT_TRUE(line.ok());
  HubFolder folder;
  HubProcess hub(folder.work, folder.tmp.file("output.txt"), {{1, line.slaveName()}});
  ASSERT_GT(hub.pid(), 0);

  Recorder recorder(::dup(line.master()), kSerial + 1);
  ASSERT_TRUE(recorder.waitLinked(30)) << folder.output();
  RecordFeed feed(dataFile("IU.COLA.00.LH123.steim2.512.mseed"), 100, pastStart(), {"HHZ", "HHE", "HHN"}, "XX",
                  "SIMB");
  std::vector<Record> sent;
  for (int i = 0; i < 24; ++i) {
    Record r = feed.take(static_cast<std::size_t>(i % 3));
    const uint8_t seq = recorder.send(recorderSim::kTypeMinSeed, r);
    sent.push_back(r);
    EXPECT_TRUE(recorder.waitAck(seq, 5)) << "record " << i;
  }
  // The recorder says it goes away: the session finishes its minutes.
  recorder.sendCommand("shutdown");
  ArchiveContent content;
  EXPECT_TRUE(waitFor(
      [&] {
        content = readArchive(folder.work + "/archive", folder.tmp.path());
        return content.minuteFiles.empty() && content.records.size() >= sent.size();
      },
      30, kPoll))
      << folder.output();
  const std::map<Record, int> got = counts(content.records);
  for (const Record& r : sent) EXPECT_EQ(1, got.count(r) ? got.at(r) : 0);
  recorder.hangUp();

  folder.tmp.write("work/shutdown", "");
  EXPECT_EQ(1, hub.waitForExit(std::chrono::seconds(25))) << folder.output();
}

// The shutdown file while records wait in a session's buffer: the hub ends
// with status 1, and the records are in their minute file.
TEST(SessionProcess, ShutdownWritesBufferedRecords) {
  HubFolder folder;
  HubProcess hub(folder.work, folder.tmp.file("output.txt"));
  ASSERT_GT(hub.pid(), 0);
  const int fd = connectWhenListening(folder.port);
  ASSERT_GE(fd, 0) << folder.output();
  Recorder recorder(fd, kSerial + 2);
  ASSERT_TRUE(recorder.waitLinked(20)) << folder.output();
  RecordFeed feed(dataFile("IU.COLA.00.LH123.steim2.512.mseed"), 100, pastStart(), {"HHZ"}, "XX", "SIMC");
  std::vector<Record> sent;
  for (int i = 0; i < 3; ++i) {
    Record r = feed.take(0);
    const uint8_t seq = recorder.send(recorderSim::kTypeMinSeed, r);
    sent.push_back(r);
    ASSERT_TRUE(recorder.waitAck(seq, 10)) << folder.output();
  }
  folder.tmp.write("work/shutdown", "");
  // The poll period (10 s) plus the flush bound (5 s), with room for a slow start.
  EXPECT_EQ(1, hub.waitForExit(std::chrono::seconds(30))) << folder.output();
  const ArchiveContent content = readArchive(folder.work + "/archive", folder.tmp.path());
  const std::map<Record, int> got = counts(content.records);
  for (const Record& r : sent) EXPECT_EQ(1, got.count(r) ? got.at(r) : 0) << folder.output();
  recorder.hangUp();
}

// SIGTERM, SIGINT or SIGHUP (a service manager's stop, Ctrl-C, a closed
// terminal) while a recorder streams: the hub stops as on the shutdown file,
// with status 1, and every record it acknowledged is in its minute file.
TEST(SessionProcess, StopSignalWritesAcknowledgedRecords) {
  struct Row {
    int signal;
    const char* line;
  };
  const Row rows[] = {{SIGTERM, "SIGTERM received"}, {SIGINT, "SIGINT received"}, {SIGHUP, "SIGHUP received"}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    HubFolder folder;
    HubProcess hub(folder.work, folder.tmp.file("output.txt"));
    ASSERT_GT(hub.pid(), 0);
    const int fd = connectWhenListening(folder.port);
    ASSERT_GE(fd, 0) << folder.output();
    Recorder recorder(fd, kSerial + 3);
    ASSERT_TRUE(recorder.waitLinked(20)) << folder.output();
    RecordFeed feed(dataFile("IU.COLA.00.LH123.steim2.512.mseed"), 100, pastStart(), {"HHZ"}, "XX", "SIMD");
    std::vector<Record> acknowledged;
    for (int i = 0; i < 3; ++i) {
      Record rec = feed.take(0);
      const uint8_t seq = recorder.send(recorderSim::kTypeMinSeed, rec);
      ASSERT_TRUE(recorder.waitAck(seq, 10)) << folder.output();
      acknowledged.push_back(rec);
    }
    ASSERT_EQ(0, ::kill(hub.pid(), r.signal));
    EXPECT_EQ(1, hub.waitForExit(std::chrono::seconds(30))) << folder.output();
    const std::map<Record, int> got = counts(readArchive(folder.work + "/archive", folder.tmp.path()).records);
    for (const Record& rec : acknowledged) EXPECT_EQ(1, got.count(rec) ? got.at(rec) : 0);
    const std::string log = readLogs(folder.work + "/", "qh");
    const auto noticed = log.find(r.line);
    EXPECT_NE(std::string::npos, noticed) << log;
    EXPECT_NE(std::string::npos, log.find(" Closing QuarnelHub\n", noticed == std::string::npos ? 0 : noticed))
        << log;
    // The session's own log lines reach its file before the process ends
    // (before the recorder named itself they went to the hub Log's file).
    EXPECT_NE(std::string::npos,
              readLogs(folder.work + "/", "SIMD.01000abf").find(" Init_Identify. Connected: "));
    EXPECT_NE(std::string::npos, log.find(" LOOP START "));
    recorder.hangUp();
  }
}

// Recorders keep connecting from the moment the shutdown file is written
// until the hub has ended, each sending three records: whatever the hub
// acknowledged, before or during its flush, is in its minute file, and the
// hub still ends with status 1.
TEST(SessionProcess, RecordersConnectingDuringTheFlushLoseNothing) {
  if (!longTestsEnabled()) GTEST_SKIP() << "long whole-process test: plain build only";
  HubFolder folder;
  HubProcess hub(folder.work, folder.tmp.file("output.txt"));
  ASSERT_GT(hub.pid(), 0);
  const int probe = connectWhenListening(folder.port);
  ASSERT_GE(probe, 0) << folder.output();
  ::close(probe);

  struct Station {
    std::vector<Record> acknowledged;  // written by the station's thread only
    std::thread thread;
  };
  constexpr int kMaxStations = 80;
  std::vector<Station> stations(kMaxStations);
  std::atomic<bool> ended{false};
  folder.tmp.write("work/shutdown", "");
  int started = 0;
  int status = -1;
  std::thread driver([&] {
    for (; started < kMaxStations && !ended.load(); ++started) {
      Station& st = stations[static_cast<std::size_t>(started)];
      const int n = started;
      st.thread = std::thread([&st, &folder, &ended, n] {
        const int fd = Recorder::connectTcp(folder.port);
        if (fd < 0) return;  // the hub has gone
        Recorder recorder(fd, kSerial + 0x100 + static_cast<uint32_t>(n));
        if (!recorder.waitLinked(5)) return;
        char station[8];
        std::snprintf(station, sizeof station, "F%02d", n);
        RecordFeed feed(dataFile("IU.COLA.00.LH123.steim2.512.mseed"), 100, pastStart(), {"HHZ"}, "XX", station);
        for (int i = 0; i < 3; ++i) {
          Record rec = feed.take(0);
          const uint8_t seq = recorder.send(recorderSim::kTypeMinSeed, rec);
          if (!recorder.waitAck(seq, 3)) return;
          st.acknowledged.push_back(rec);
        }
        // Stays connected, as a streaming recorder would, until the hub has
        // ended: hanging up would end the session, which writes everything.
        waitFor([&] { return ended.load(); }, 60, std::chrono::milliseconds(20));
      });
      // One new recorder every quarter second, as long as the hub lives.
      waitFor([&] { return ended.load(); }, 0.25, std::chrono::milliseconds(10));
    }
  });
  status = hub.waitForExit(std::chrono::seconds(60));
  ended.store(true);
  driver.join();
  for (Station& st : stations) {
    if (st.thread.joinable()) st.thread.join();
  }
  EXPECT_EQ(1, status) << folder.output();

  const std::map<Record, int> got = counts(readArchive(folder.work + "/archive", folder.tmp.path()).records);
  int acknowledged = 0;
  int missing = 0;
  for (const Station& st : stations) {
    for (const Record& rec : st.acknowledged) {
      ++acknowledged;
      if (got.count(rec) == 0) ++missing;
    }
  }
  EXPECT_EQ(0, missing) << "of " << acknowledged << " acknowledged records, from " << started << " recorders";
  EXPECT_GT(acknowledged, 0);  // recorders linked before the flush at least
}
