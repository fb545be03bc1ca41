#include <sys/time.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <ctime>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "archive/zipJournal.h"
#include "naming/ChannelNames.h"
#include "server/HubGlobalsGuard.h"
#include "support/HubProcess.h"
#include "support/RecorderSim.h"
#include "support/TempDir.h"
#include "support/files.h"
#include "support/longTests.h"
#include "support/simStation.h"
#include "support/waitFor.h"
#include "support/zipArchives.h"

// The real hub keeps what it acknowledged where the operator can find it: a
// template refused while it runs leaves the archive as it was, and a minute
// whose zip failed is said and zipped at the next start.

namespace {

using recorderSim::Recorder;

const SimStation kSim{0x01000e31, "SIMK", "XX", "", 20, {"BHZ", "BHN", "BHE"}};
constexpr std::chrono::milliseconds kPoll{250};

// The minute file of m under the default archive-1 template, from the base folder.
std::string minutePath(time_t m) {
  return "archive/" + kSim.station + utcText(m, "/%Y/%m/%d/%H/%Y%m%d_%H%M_") + kSim.station + ".ms";
}

size_t occurrences(const std::string& s, const std::string& text) {
  size_t n = 0;
  for (size_t at = s.find(text); at != std::string::npos; at = s.find(text, at + 1)) ++n;
  return n;
}

// One session of the recorder: every record of minute m, each acknowledged;
// the session's end finishes the minute. Fatal when the link fails.
void sendMinute(int port, time_t m, const std::string& output) {
  const int fd = connectWithin(port, 20);
  ASSERT_GE(fd, 0);
  Recorder recorder(fd, kSim.serial);
  ASSERT_TRUE(recorder.waitLinked(30)) << output;
  uint8_t last = 0;
  for (const TimedRecord& r : kSim.minuteRecords(m)) last = recorder.send(recorderSim::kTypeMinSeed, r.bytes);
  ASSERT_TRUE(recorder.waitAck(last, 20)) << "every record is acknowledged";
  recorder.hangUp();
}

void stopHub(TempDir& tmp, HubProcess& hub) {
  tmp.write("work/shutdown", "");
  EXPECT_EQ(1, hub.waitForExit(std::chrono::seconds(60))) << tmp.read("output.txt");
}

// A hub's base folder "work/" with its properties (a free loopback port).
class KeptArchiveProcess : public testing::Test {
 protected:
  void SetUp() override {
    if (!longTestsEnabled()) GTEST_SKIP() << "long whole-process test: plain build only";
    ASSERT_GT(port, 0);
    tmp.write("work/settings/quarnelhub.props", portProps(port));
  }

  TempDir tmp;
  const std::string work = tmp.file("work/");
  const int port = HubProcess::freeLoopbackPort();
};

}  // namespace

// A template with a ".." element written into the running hub's file is
// not taken: one line names the key, the value and why, on standard error
// and in the hub Log, once however many sessions read it; the records that
// come are acknowledged and stored under the template the archive had.
TEST_F(KeptArchiveProcess, ATemplateRefusedWhileRunningKeepsItsArchive) {
  HubProcess hub(work, tmp.file("output.txt"));
  ASSERT_GT(hub.pid(), 0);
  ASSERT_TRUE(waitFor([&] { return readLogs(work, "qh").find(" Socket Thread created") != std::string::npos; },
                      20, kPoll))
      << tmp.read("output.txt");

  const std::string bad = "archive/../elsewhere/%S/%Y/%M/%D/%H/%Y%M%D_%H%m_%S";
  tmp.write("work/settings/quarnelhub.props", portProps(port) + "archive1=" + bad + "\n");
  const time_t m = time(nullptr) / 60 * 60 - 300;
  ASSERT_NO_FATAL_FAILURE(sendMinute(port, m, tmp.read("output.txt")));
  ASSERT_TRUE(waitFor([&] { return pathExists(work + minutePath(m) + ".zip"); }, 60, kPoll))
      << tmp.read("output.txt");
  EXPECT_TRUE(kSim.minuteBytes(m) == zipMember(work + minutePath(m) + ".zip", utcText(m, "%Y%m%d_%H%M_") +
                                                                               kSim.station + ".ms"))
      << "every record, under the template the archive had";
  EXPECT_FALSE(pathExists(work + "elsewhere"));

  // A second session reads the same value: nothing more is said.
  ASSERT_NO_FATAL_FAILURE(sendMinute(port, m + 60, tmp.read("output.txt")));
  ASSERT_TRUE(waitFor([&] { return pathExists(work + minutePath(m + 60) + ".zip"); }, 60, kPoll));
  const std::string line = "QhProps, template archive1=" + bad +
                           " refused: its \"..\" path element leads out of the folders it names; "
                           "that archive keeps archive1=archive/%S/%Y/%M/%D/%H/%Y%M%D_%H%m_%S";
  EXPECT_EQ(1u, occurrences(tmp.read("output.txt"), line + "\n")) << tmp.read("output.txt");
  EXPECT_EQ(1u, occurrences(readLogs(work, "qh"), " " + line + "\n")) << readLogs(work, "qh");
  stopHub(tmp, hub);
}

// A minute whose zip cannot be made (its work cannot be journaled: a file
// stands where the journal folder goes) is said with the minute, the zip
// and why, on standard error and in the hub Log; the minute Log has no
// "End zip" and the ".ms" stays whole. Mended and started again, the hub
// zips the minute with every record once, and with it the many minutes its
// record names as owed a zip, while a live minute waits for none of them;
// another program's ".ms" files beside and inside the archive folders are
// left as they are.
TEST_F(KeptArchiveProcess, AFailedZipIsSaidAndMadeAtTheNextStart) {
  tmp.write("work/zipwork", "a file where the zip journal folder goes");
  const time_t m = time(nullptr) / 60 * 60 - 300;
  const std::string minute = minutePath(m);
  const std::string line = "saveZip(), minute " + minute + " not zipped to " + minute +
                           ".zip: its work could not be journaled: cannot write a journal in ./zipwork/: Not a directory; "
                           "it stays to be zipped later";
  {
    HubProcess hub(work, tmp.file("output.txt"));
    ASSERT_GT(hub.pid(), 0);
    ASSERT_NO_FATAL_FAILURE(sendMinute(port, m, tmp.read("output.txt")));
    ASSERT_TRUE(waitFor([&] { return tmp.read("output.txt").find(line + "\n") != std::string::npos; }, 60, kPoll))
        << tmp.read("output.txt");
    EXPECT_TRUE(waitFor([&] { return readLogs(work, "qh").find(" " + line + "\n") != std::string::npos; }, 15,
                        kPoll))
        << readLogs(work, "qh");
    const std::string minuteLog = readLogs(work, kSim.id() + ".minute");
    EXPECT_NE(std::string::npos, minuteLog.find("Start zip of " + minute)) << minuteLog;
    EXPECT_EQ(std::string::npos, minuteLog.find("End zip")) << minuteLog;
    EXPECT_TRUE(kSim.minuteBytes(m) == readWholeFile(work + minute));
    EXPECT_FALSE(pathExists(work + minute + ".zip"));
    stopHub(tmp, hub);
  }

  // Mended. Beside the hub's own, another program's ".ms" files lie beside
  // and inside the archive folders, and the record names many more minutes
  // an earlier run left owed a zip.
  ASSERT_EQ(0, std::remove((work + "zipwork").c_str()));
  const std::string folder = minute.substr(0, minute.rfind('/') + 1);
  const std::vector<std::string> foreign = {folder + "other program.ms", "archive/" + kSim.station + "/day.ms",
                                            "archive/other/2023-04-07.ms"};
  const timeval old[2] = {{time(nullptr) - 600, 0}, {time(nullptr) - 600, 0}};
  for (const std::string& f : foreign) {
    tmp.write("work/" + f, kSim.minuteBytes(m - 60));
    ASSERT_EQ(0, utimes((work + f).c_str(), old));  // long unwritten, as a finished minute is
  }
  constexpr int kLeft = 30;
  {
    HubGlobalsGuard globals(work);
    for (int k = 2; k < 2 + kLeft; ++k) {
      tmp.write("work/" + minutePath(m - k * 60), kSim.minuteBytes(m - k * 60));
      ASSERT_FALSE(noteOwedZip(minutePath(m - k * 60).c_str(), kSim.id().c_str(), kSim.serial, ChannelNames(),
                               nullptr)
                       .empty());
    }
  }
  const time_t live = time(nullptr) / 60 * 60 - 120;
  HubProcess again(work, tmp.file("output2.txt"));
  ASSERT_GT(again.pid(), 0);
  ASSERT_NO_FATAL_FAILURE(sendMinute(port, live, tmp.read("output2.txt")));
  const auto zipped = [&](time_t t) {
    return !pathExists(work + minutePath(t)) && pathExists(work + minutePath(t) + ".zip");
  };
  ASSERT_TRUE(waitFor(
      [&] {
        for (int k = 2; k < 2 + kLeft; ++k) {
          if (!zipped(m - k * 60)) return false;
        }
        return zipped(m) && zipped(live);
      },
      120, kPoll))
      << tmp.read("output2.txt") << readLogs(work, "qh");
  EXPECT_TRUE(kSim.minuteBytes(m) ==
              zipMember(work + minute + ".zip", utcText(m, "%Y%m%d_%H%M_") + kSim.station + ".ms"))
      << "every record once";
  EXPECT_TRUE(kSim.minuteBytes(live) ==
              zipMember(work + minutePath(live) + ".zip", utcText(live, "%Y%m%d_%H%M_") + kSim.station + ".ms"));
  EXPECT_NE(std::string::npos,
            readLogs(work, "qh").find("queueOwedZips(), " + std::to_string(kLeft + 1) +
                                      " minutes owed a zip are queued for it"))
      << readLogs(work, "qh");
  // The live minute waited for no left-over one: it was zipped before the last of them.
  const std::string minuteLog = readLogs(work, kSim.id() + ".minute");
  const size_t liveZip = minuteLog.find("Start zip of " + minutePath(live) + "\n");
  ASSERT_NE(std::string::npos, liveZip) << minuteLog;
  EXPECT_LT(liveZip, minuteLog.rfind("Start zip of ")) << minuteLog;
  for (const std::string& f : foreign) EXPECT_TRUE(kSim.minuteBytes(m - 60) == tmp.read("work/" + f)) << f;
  EXPECT_FALSE(pathExists(work + foreign[0] + ".zip"));
  EXPECT_TRUE(!pathExists(work + "zipowed") || std::filesystem::is_empty(work + "zipowed")) << "nothing is owed";
  EXPECT_EQ("", tmp.read("output2.txt"));
  stopHub(tmp, again);
}
