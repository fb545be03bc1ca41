#include <sys/stat.h>
#include <zip.h>

#include <algorithm>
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
#include "support/waitFor.h"
#include "support/xmllint.h"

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

// Every member of a zip: name and bytes.
std::map<std::string, std::string> zipMembers(const std::string& path) {
  std::map<std::string, std::string> out;
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY, &error);
  if (archive == nullptr) return out;
  const zip_int64_t n = zip_get_num_entries(archive, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    zip_stat_t st;
    if (zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &st) != 0) continue;
    zip_file_t* f = zip_fopen_index(archive, static_cast<zip_uint64_t>(i), 0);
    if (f == nullptr) continue;
    std::string bytes(static_cast<std::size_t>(st.size), '\0');
    const zip_int64_t got = zip_fread(f, bytes.data(), st.size);
    zip_fclose(f);
    if (got == static_cast<zip_int64_t>(st.size)) out[st.name] = bytes;
  }
  zip_close(archive);
  return out;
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
      for (const auto& m : zipMembers(path)) {
        const std::string& name = m.first;
        if (name.size() > 3 && name.compare(name.size() - 3, 3, ".ms") == 0) splitRecords(m.second, c.records);
        if (name.size() > 12 && name.compare(name.size() - 12, 12, ".station.xml") == 0) {
          const std::string out = scratch + "station" + std::to_string(written++) + ".xml";
          writeWholeFile(out, m.second);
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

// Long tests run in the plain build; QH_LONG_PROCESS_TESTS=1 in the
// environment runs them under a sanitizer build too.
bool longTestsEnabled() {
  const char* forced = std::getenv("QH_LONG_PROCESS_TESTS");
  return QH_LONG_PROCESS_TESTS != 0 || (forced != nullptr && std::strcmp(forced, "1") == 0);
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
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const std::size_t acksBefore = recorder.acks().size();
  const auto windowStart = SteadyClock::now();

  for (int i = 0; i < 60; ++i) sendNext(static_cast<std::size_t>(i % 3));
  // The hold-off of a changed minute runs by the wall clock: the next
  // records after it finish the first minute, which the zip worker zips
  // while the recorder is still connected. It counts whole seconds from the
  // hub's write, which may fall into the second after the send.
  std::this_thread::sleep_for(std::chrono::seconds(12));
  for (int i = 0; i < 60; ++i) sendNext(static_cast<std::size_t>(i % 3));
  const std::string firstZip = minuteZipName(dataStart);
  EXPECT_TRUE(waitFor(
      [&] {
        for (const std::string& z : readArchive(folder.work + "/archive", folder.tmp.path()).zips) {
          if (z.size() >= firstZip.size() && z.compare(z.size() - firstZip.size(), firstZip.size(), firstZip) == 0) {
            return true;
          }
        }
        return false;
      },
      10, kPoll))
      << firstZip;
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
      40, kPoll);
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
// with status 1 within the poll period plus the bound, and the records are
// in their minute file.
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
  const auto asked = SteadyClock::now();
  EXPECT_EQ(1, hub.waitForExit(std::chrono::seconds(30))) << folder.output();
  // The poll period (10 s) plus the bound, with room for a slow start.
  EXPECT_LT(SteadyClock::now() - asked, std::chrono::seconds(10 + 5 + 10));
  const ArchiveContent content = readArchive(folder.work + "/archive", folder.tmp.path());
  const std::map<Record, int> got = counts(content.records);
  for (const Record& r : sent) EXPECT_EQ(1, got.count(r) ? got.at(r) : 0) << folder.output();
  recorder.hangUp();
}
