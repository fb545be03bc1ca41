#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "archive/GapsTable.h"
#include "archive/ZenpoFiles.h"
#include "archive/ZipJob.h"
#include "archive/ZipWorker.h"
#include "server/BuiltFile.h"
#include "server/SeisServerState.h"
#include "server/SessionFixture.h"
#include "server/TrigZipWorker.h"
#include "server/WaveZipJob.h"
#include "shared/files.h"
#include "support/HoldingClock.h"
#include "support/archiveRecords.h"
#include "support/waitFor.h"
#include "support/zipArchives.h"

namespace {

constexpr int64_t kSecond = 1000000;
constexpr time_t kMinute = 811728600;  // 1995-09-22 00:10:00 UTC, a minute of the session's station
constexpr const char* kMinuteFile = "archive/TEST/1995/09/22/00/19950922_0010_TEST.ms";

// A record of the session's recorder (XX.TEST, as the shared recording it
// sends live) starting second s of minute.
std::string recordAt(int s, time_t minute = kMinute) {
  RecordFields f;
  f.station = "TEST";
  f.network = "XX";
  f.channel = "BHE";
  f.startMicros = (minute + s) * kSecond;
  const std::vector<uint8_t> r = makeRecord(f);
  return std::string(r.begin(), r.end());
}

std::string recordsAt(int from, int to, time_t minute = kMinute) {
  std::string all;
  for (int s = from; s <= to; ++s) all += recordAt(s, minute);
  return all;
}

// Releases the clock after a real-time deadline unless told to stand down,
// so a session that would wait for the zip lock fails the test instead of
// hanging it.
class DeadlineRelease {
 public:
  explicit DeadlineRelease(HoldingClock& clock)
      : _thread([this, &clock] {
          std::unique_lock<std::mutex> lock(_mutex);
          if (!_done.wait_for(lock, std::chrono::seconds(20), [this] { return _standDown; })) {
            fired = true;
            clock.release();
          }
        }) {}
  ~DeadlineRelease() {
    {
      std::lock_guard<std::mutex> lock(_mutex);
      _standDown = true;
    }
    _done.notify_all();
    _thread.join();
  }
  std::atomic<bool> fired{false};

 private:
  std::mutex _mutex;  // guards _standDown
  std::condition_variable _done;
  bool _standDown = false;
  std::thread _thread;
};

// The zip pauses of every other thread can be held (the session's, on the
// test thread, never are), so a wave zip can be kept running, holding the
// zip lock, for as long as the test needs.
class SessionMerge : public SessionTest {
 protected:
  void TearDown() override {
    hold.release();
    minuteZipWorker.stop();
    minuteZipWorker.discardQueued();
  }
  // A wave zip of n files (its minutes) for the builder.
  std::unique_ptr<WaveZipJob> waveJob(int n) {
    auto job = std::make_unique<WaveZipJob>();
    for (int i = 0; i < n; ++i) {
      const std::string name = "wave/in" + std::to_string(i) + ".ms";
      dir.write(name, recordAt(i));
      job->files.push_back(dir.file(name));
    }
    dir.write("download/.keep", "");
    job->result = std::make_shared<BuiltFile>(dir.file("download/19950922_0000.0010min.zip"));
    return job;
  }
  std::unique_ptr<ZipJob> minuteJob() {
    auto job = std::make_unique<ZipJob>();
    copyCut(job->path, minuteFile.c_str());  // as the session names it: relative to its folder
    copyCut(job->folder, "TEST.01000001");
    job->serial = kTestRecorder;
    return job;
  }
  // The recorder linked and known (XX.TEST), its minute holding records 0
  // to 2, and the zip worker holding that minute, waiting for the zip lock
  // that a wave zip of ten minutes keeps through its held pauses.
  void workerTakesTheMinute() {
    // A mirror that sends nothing live: no restart gap joins the minutes
    // these tests queue.
    dir.write("download/TEST.01000001/settings.ss",
              "\"tele_chan[0]\"=0\n\"tele_chan[1]\"=0\n\"tele_chan[2]\"=0\n\"tele_vsum\"=0\n");
    handshake();
    deliver(minseed(0, 0));  // the recorder's identity: XX.TEST
    dir.write(minuteFile, recordsAt(0, 2, minuteT));
    ASSERT_TRUE(minuteZipWorker.start());
    hold.arm();
    ASSERT_TRUE(builder.submitWave(waveJob(10)));
    ASSERT_TRUE(hold.waitHeld(1));  // the wave zip holds the zip lock
    minuteZipWorker.push(minuteJob(), nullptr);
    ASSERT_TRUE(waitFor([&] { return !dir.exists(minuteFile); }, 10));  // taken, waiting for the lock
  }
  // The card's records 2 to 5 of the minute, downloaded whole.
  void downloadTheMinute() {
    const std::string download = recordsAt(2, 5, minuteT);
    session.addMiniseed(reinterpret_cast<const uint8_t*>(download.data()),
                        static_cast<int>(download.size()), minuteT, 0);
    session.addMiniseed(nullptr, 0, minuteT, 2);
  }
  std::string minuteHeld() {
    std::string held;
    if (dir.exists(std::string(kMinuteFile) + ".zip")) {
      held += zipMember(dir.file(std::string(kMinuteFile) + ".zip"), "19950922_0010_TEST.ms");
    }
    if (dir.exists(kMinuteFile)) held += readWholeFile(dir.file(kMinuteFile));
    return held;
  }

  time_t minuteT = kMinute;               // the minute the zip worker takes
  std::string minuteFile = kMinuteFile;  // and its file
  HoldingClock hold{HoldingClock::kAnySleep};
  TrigZipWorker builder;  // joined before the clock goes
};

// While one recorder's wave zip of ten minutes is built (the zip lock held
// through its pauses) the zip worker waits for that lock holding a minute
// of another recorder, and that recorder's download of the same minute
// arrives. Its session neither waits for the worker nor ends its link: it
// goes on acknowledging, and the download is merged once the minute's zip
// is placed, each record once.
TEST_F(SessionMerge, ADownloadOfAMinuteTheWorkerHoldsNeverStallsTheLink) {
  workerTakesTheMinute();
  if (HasFatalFailure()) return;
  {
    DeadlineRelease deadline(hold);
    downloadTheMinute();
    for (uint8_t seq = 1; seq <= 6; ++seq) deliver(minseed(seq, seq));
    EXPECT_FALSE(deadline.fired) << "the session waited for the zip lock";
    EXPECT_EQ(1, hold.holding());  // the wave zip is still being built
  }
  EXPECT_EQ((std::vector<int>{0, 1, 2, 3, 4, 5, 6}), acks());
  EXPECT_NE(kStateFinish, session.getState());
  EXPECT_TRUE(log.has("PacketArchive.addMiniseed(), " + std::string(kMinuteFile) +
                      " is being zipped: 4 downloaded records wait until its zip is placed"))
      << log.all();
  EXPECT_EQ(1, session.getArchive().heldDownloadCount());

  hold.release();
  builder.join();
  minuteZipWorker.waitIdle();
  EXPECT_TRUE(recordsAt(0, 2) == minuteHeld());  // the zip of what the worker took
  // The session's next periodic work merges the download after that zip.
  clock.advance(7 * kSecond);
  EXPECT_TRUE(session.runPass());
  EXPECT_EQ(0, session.getArchive().heldDownloadCount());
  EXPECT_TRUE(log.has("PacketArchive.addMiniseed(), 3 downloaded records merged into " + std::string(kMinuteFile)))
      << log.all();
  minuteZipWorker.waitIdle();
  EXPECT_TRUE(dir.exists(std::string(kMinuteFile) + ".zip"));
  EXPECT_TRUE(recordsAt(0, 5) == minuteHeld()) << minuteHeld().size() / 512 << " records";
  EXPECT_FALSE(log.hasPrefix("receiveDeltaSecs timeout"));
}

enum class Stop { kKill, kShutdown, kSessionEnd };

// A minute the gap table takes (the shared recording's 1995 is before any
// backfill): 2023-04-07 12:34, two hours before the fake clock's start.
class HeldDownloadAtStop : public SessionMerge, public ::testing::WithParamInterface<Stop> {
 protected:
  HeldDownloadAtStop() {
    minuteT = 1680870840;
    minuteFile = "archive/TEST/2023/04/07/12/20230407_1234_TEST.ms";
  }
};

// However the hub or the session stops while a download waits for the zip
// worker (a kill, the shutdown file or a stop signal, the link's end), the
// gaps file keeps the minute, and the next start's backfill asks for it.
TEST_P(HeldDownloadAtStop, TheNextBackfillAsksForTheMinute) {
  dir.write("time/.keep", "");  // the hub makes its time folder at start
  workerTakesTheMinute();
  if (HasFatalFailure()) return;
  std::string gapsText;  // the gaps file as the stop left it
  {
    DeadlineRelease deadline(hold);
    downloadTheMinute();
    ASSERT_EQ(1, session.getArchive().heldDownloadCount());
    if (GetParam() == Stop::kShutdown) session.writeBufferedRecords();
    if (GetParam() == Stop::kSessionEnd) session.finish();  // gives up after 30 s
    gapsText = dir.read("time/TEST.01000001.gaps");
    EXPECT_FALSE(deadline.fired) << "the session waited for the zip worker";
  }
  if (GetParam() == Stop::kSessionEnd) {
    EXPECT_EQ(0, session.getArchive().heldDownloadCount());
    EXPECT_TRUE(log.has("PacketArchive.addMiniseed(), minute file " + minuteFile +
                        " is still being zipped: 4 downloaded records not stored, the minute stays "
                        "queued for backfill"))
        << log.all();
  }
  hold.release();
  builder.join();
  minuteZipWorker.waitIdle();

  dir.write("time/TEST.01000001.gaps", gapsText);
  GapsTable restarted;
  hold.advance(600 * kSecond);
  bool asked = false;
  for (auto gap = restarted.popGap("TEST.01000001", nullptr, 0); gap != nullptr && !asked;
       gap = restarted.popGap("TEST.01000001", nullptr, 0)) {
    asked = gap->getType() == DLBACK && gap->getStart() == minuteT;
  }
  EXPECT_TRUE(asked) << gapsText;
}

// A downloaded minute held for the zip worker stays named in the gaps file
// at every instant (a kill then leaves it to the next start), from its ask
// to its merge, and the gap checks meanwhile never ask for it again.
class HeldMinute : public SessionMerge {
 protected:
  HeldMinute() {
    minuteT = 1680870840;
    minuteFile = "archive/TEST/2023/04/07/12/20230407_1234_TEST.ms";
  }
  // The minute downloaded while the zip worker holds it, then `then`, all
  // without waiting for the worker.
  void heldDownload(const std::function<void()>& then) {
    dir.write("time/.keep", "");
    workerTakesTheMinute();
    if (HasFatalFailure()) return;
    DeadlineRelease deadline(hold);
    downloadTheMinute();
    ASSERT_EQ(1, session.getArchive().heldDownloadCount());
    then();
    EXPECT_FALSE(deadline.fired) << "the session waited for the zip worker";
  }
};

TEST_F(HeldMinute, StaysNamedAndIsNotAskedAgainWhileHeld) {
  dir.write("time/.keep", "");
  const auto named = [&] {
    return dir.read("time/TEST.01000001.gaps").find(" " + std::to_string(minuteT) + " ") != std::string::npos;
  };
  workerTakesTheMinute();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(gaps.push("TEST.01000001", minuteT, 59, DLBACK, &log));
  // As a gap check takes it (the 1995 recording's lag would hold it back).
  std::unique_ptr<Gap> gap = gaps.popGap("TEST.01000001", nullptr, 0);
  ASSERT_NE(nullptr, gap);
  session.performGap(*gap);
  ASSERT_EQ(minuteT, session.getDownloads().getRequestTime());
  EXPECT_TRUE(named()) << "asked";
  {
    DeadlineRelease deadline(hold);
    downloadTheMinute();  // as the download's store hands it over
    session.minuteDownloadEnded(minuteT, true);
    session.getDownloads().reset();
    ASSERT_EQ(1, session.getArchive().heldDownloadCount());
    log.lines.clear();
    for (int check = 0; check < 20; ++check) {  // two minutes of gap checks
      hold.advance(6 * kSecond);
      EXPECT_EQ(nullptr, gaps.popGap("TEST.01000001", nullptr, 0)) << "handed out again while held, check " << check;
      EXPECT_TRUE(named()) << "check " << check;
    }
  }
  hold.release();
  builder.join();
  minuteZipWorker.waitIdle();
  clock.advance(7 * kSecond);
  EXPECT_TRUE(session.runPass());
  EXPECT_EQ(0, session.getArchive().heldDownloadCount());
  EXPECT_FALSE(named()) << "stored, yet still queued";
  EXPECT_EQ(0, gaps.gapCount("TEST.01000001"));
}

// A stop (the shutdown file or a signal) that comes after the zip worker
// let a held minute go merges the download then: every record once, and the
// minute no longer queued.
TEST_F(HeldMinute, AStopAfterTheWorkerLetItGoStoresItOnce) {
  heldDownload([] {});
  if (HasFatalFailure()) return;
  hold.release();
  builder.join();
  minuteZipWorker.waitIdle();  // the zip of what it took is placed: the minute is let go
  session.writeBufferedRecords();
  EXPECT_EQ(0, session.getArchive().heldDownloadCount());
  EXPECT_EQ(0, gaps.gapCount("TEST.01000001"));
  EXPECT_EQ(std::string::npos, dir.read("time/TEST.01000001.gaps").find(" " + std::to_string(minuteT) + " "));
  minuteZipWorker.waitIdle();
  std::string held;
  const std::string member = minuteFile.substr(minuteFile.rfind('/') + 1);
  if (dir.exists(minuteFile + ".zip")) held += zipMember(dir.file(minuteFile + ".zip"), member);
  if (dir.exists(minuteFile)) held += readWholeFile(dir.file(minuteFile));
  EXPECT_TRUE(recordsAt(0, 5, minuteT) == held) << held.size() / 512 << " records";
}

// Backfill off: the session's end drops the backfill minutes, a held one
// too, and the give-up line says it is not queued.
class HeldDownloadBackfillOff : public HeldMinute {
 protected:
  HeldDownloadBackfillOff() { extraProps = "backfill=0\n"; }
};

TEST_F(HeldDownloadBackfillOff, TheSessionsEndSaysTheMinuteIsNotQueued) {
  heldDownload([&] { session.finish(); });  // gives up after 30 s
  if (HasFatalFailure()) return;
  EXPECT_TRUE(log.has("PacketArchive.addMiniseed(), minute file " + minuteFile +
                      " is still being zipped: 4 downloaded records not stored, not queued: backfill is off"))
      << log.all();
  EXPECT_FALSE(log.hasPrefix("PacketArchive.addMiniseed(), minute file " + minuteFile +
                             " is still being zipped: 4 downloaded records not stored, the minute stays"));
  EXPECT_EQ(0, gaps.gapCount("TEST.01000001"));
}

std::string stopName(const ::testing::TestParamInfo<Stop>& info) {
  if (info.param == Stop::kKill) return "Kill";
  return info.param == Stop::kShutdown ? "ShutdownOrSignal" : "SessionEnd";
}

INSTANTIATE_TEST_SUITE_P(Stops, HeldDownloadAtStop,
                         ::testing::Values(Stop::kKill, Stop::kShutdown, Stop::kSessionEnd), stopName);

}  // namespace
