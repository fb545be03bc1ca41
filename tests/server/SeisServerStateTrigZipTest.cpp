/*
 * Checks that a session's trigger-zip builder, started by checkForGapRequest once a due
 * build-trigger gap is pushed, runs on its own thread one build at a time. It also checks that
 * later triggers queue behind it up to four, that ending the session waits for the builder, that a
 * properties reload mid-build leaves the build alone, and that still-buffered records reach the
 * zip. SetUp writes two minute files of one HHZ record a second for 12:00 and 12:01, completes the
 * handshake and names the station STA. Once armed, the HoldingClock parks the builder at its sleep
 * until release.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "archive/GapsTable.h"
#include "archive/ZipWorker.h"
#include "server/HubGlobalsGuard.h"
#include "server/QhProps.h"
#include "server/SeisServerState.h"
#include "server/SessionFixture.h"
#include "shared/userFolders.h"
#include "support/HoldingClock.h"
#include "support/archiveRecords.h"
#include "support/waitFor.h"
#include "support/zipArchives.h"

namespace {

constexpr int64_t kNoon = 1680868800;  // 2023-04-07 12:00:00 UTC
// The recorder id after the sitename=STA reply, as SetUp asserts; pushTrigger, gapCount and the
// trig log are all keyed on it.
constexpr const char* kId = "STA.01000001";

// A session on the heap, so a test can end it while its builder works; the
// builder can be held at its first wait (the 1 s it lets the minute files
// settle).
class SessionTrigZip : public ::testing::Test {
 protected:
  void SetUp() override {
    copyCut(lxsuiteRoot, (dir.path() + "lx").c_str());
    // The hub's download and upload folders go inside the test folder, so no build writes outside
    // it.
    formatCut(downloadDir, sizeof downloadDir, "%sdownload/", dir.path().c_str());
    formatCut(uploadDir, sizeof uploadDir, "%supload/", dir.path().c_str());
    runMode = kRunModeConsole;
    writeProps("");
    session = std::make_unique<SeisServerState>();
    session->init(&io, &props, &gaps, &log);
    // The IDENTIF/ACK handshake has to finish before applySettingsText can give the session its
    // station.
    io.feed(makeFrame(kPacketIdentif, kTestRecorder, 0));
    ASSERT_EQ(kStateLinkInit, session->connect());
    io.feed(makeFrame(kPacketAck, kTestRecorder, 0));
    ASSERT_EQ(kStateReceive, session->linkInit());
    session->applySettingsText("sitename=STA");
    ASSERT_STREQ(kId, session->getRecorderId());
    // One HHZ record a second over 12:00 and 12:01.
    for (int mm = 0; mm <= 1; ++mm) {
      std::string bytes;
      for (int s = 0; s < 60; ++s) {
        RecordFields f;
        // Each record starts one second after the last; for example, mm=1 and s=5 give (kNoon +
        // 65) * 1000000, which is 12:01:05.
        f.startMicros = (kNoon + 60 * mm + s) * 1000000;
        const std::vector<uint8_t> r = makeRecord(f);
        bytes.append(r.begin(), r.end());
      }
      // The path follows the default archive template; the hour folder is 12, and the "120" prefix
      // plus mm gives the minutes 1200 and 1201.
      dir.write("archive/STA/2023/04/07/12/20230407_120" + std::to_string(mm) + "_STA.ms", bytes);
    }
  }
  void TearDown() override {
    // The release comes before the reset, because ending the session waits for its builder, and a
    // held builder would never finish.
    clock.release();
    session.reset();
    minuteZipWorker.discardQueued();
  }

  void writeProps(const std::string& keys) {
    // Each call replaces every key, but requestdir always stays inside the test folder.
    dir.write("settings/quarnelhub.props", "requestdir=" + dir.path() + "transactions/\n" + keys);
    props.load(dir.file("settings/quarnelhub.props"));
  }
  // A due BLDTRI for a trigger at t.
  void pushTrigger(int64_t t) { ASSERT_TRUE(gaps.pushBuildTrigger(kId, t, t + 30, &log)); }
  // Uses gmtime, so names are UTC; kNoon + 30 gives
  // archive/triggers/2023/04/07/2023-04-07_1200_30_STA.zip.
  static std::string zipOf(int64_t t) {
    const time_t tt = t;
    tm when{};
    gmtime_r(&tt, &when);
    char name[96];
    std::strftime(name, sizeof name, "archive/triggers/%Y/%m/%d/%Y-%m-%d_%H%M_%S_STA.zip", &when);
    return name;
  }
  bool idleBuilder() { return !session->isTrigZipRunning(); }
  std::string trigLog() const { return readLogs(dir.path(), std::string(kId) + ".trig"); }

  TempDir dir;
  WorkingDirScope cwd{dir.path()};
  HubGlobalsGuard globals{dir.path()};
  QuietConsole quiet;
  // Once armed, it holds sleeps of 1000000 microseconds, the builder's settle wait.
  HoldingClock clock{1000000};
  FakeIO io;
  SessionLog log;
  QhProps props;
  GapsTable gaps;
  std::unique_ptr<SeisServerState> session;
};

TEST_F(SessionTrigZip, ATriggerDueDuringABuildWaitsItsTurn) {
  clock.arm();
  pushTrigger(kNoon + 30);
  session->checkForGapRequest();
  // The builder must be parked before the second trigger, so that trigger finds a build already
  // running.
  ASSERT_TRUE(clock.waitHeld(1));
  EXPECT_TRUE(log.has("TIME TO BUILD TRIGGER - 2023-04-07 12:00:30"));

  pushTrigger(kNoon + 90);
  session->checkForGapRequest();
  // The second gap is taken out of the table and queued, not started as another thread.
  EXPECT_EQ(0, gaps.gapCount(kId));
  EXPECT_EQ(1u, session->trigZipsQueued());
  EXPECT_EQ(1, clock.holding());  // still one builder

  clock.release();
  ASSERT_TRUE(waitFor([&] { return idleBuilder(); }, 20));
  EXPECT_TRUE(dir.exists(zipOf(kNoon + 30)));
  EXPECT_TRUE(dir.exists(zipOf(kNoon + 90)));
  const std::string text = trigLog();
  EXPECT_NE(std::string::npos, text.find("Trigtime=2023-04-07 12:00:30"));
  EXPECT_NE(std::string::npos, text.find("Trigtime=2023-04-07 12:01:30"));
  // The thread ends once, after the second build.
  EXPECT_EQ(text.find("closePthread [void* assembleTriggerZip(void*)]"),
            text.rfind("closePthread [void* assembleTriggerZip(void*)]"));
  EXPECT_GT(text.find("closePthread"), text.find("Trigtime=2023-04-07 12:01:30"));
}

TEST_F(SessionTrigZip, TheSessionEndsOnlyAfterItsBuilder) {
  clock.arm();
  pushTrigger(kNoon + 30);
  session->checkForGapRequest();
  ASSERT_TRUE(clock.waitHeld(1));
  // The reset runs on another thread because it blocks until the held builder finishes, and only
  // this thread can release it.
  std::thread ender([&] { session.reset(); });
  clock.release();
  ender.join();
  // The session is gone, and its zip is whole.
  const std::vector<std::string> names = zipNames(dir.file(zipOf(kNoon + 30)));
  EXPECT_NE(names.end(), std::find(names.begin(), names.end(), "2023-04-07_1200_00_STA.ms"));
  EXPECT_NE(std::string::npos, trigLog().find("closePthread [void* assembleTriggerZip(void*)]"));
}

TEST_F(SessionTrigZip, APropertiesReloadDuringABuildChangesNothingInIt) {
  clock.arm();
  pushTrigger(kNoon + 30);
  session->checkForGapRequest();
  ASSERT_TRUE(clock.waitHeld(1));
  // Changes the window, trimming and the second template, and then renames the station, all after
  // the build began.
  writeProps("trigwavepresecs=50\ntrimtrigfile=0\ntrigwaveenabled1=0\n"
             "trigwaveenabled2=1\ntrigwavearchive2=archive/second/%S_%Y%M%D_%H%m%s\n");
  session->init(&io, &props, &gaps, &log);
  session->applySettingsText("sitename=OTHER");
  clock.release();
  ASSERT_TRUE(waitFor([&] { return idleBuilder(); }, 20));
  // The build keeps what it was given: the first template, STA, and the
  // window 12:00:15 to 12:01:01, trimmed.
  const std::string zip = dir.file(zipOf(kNoon + 30));
  const std::string window = zipMember(zip, "2023-04-07_1200_00_STA.ms");
  // A count of whole 512-byte records; it is checked against the window described above, not one
  // built from trigwavepresecs=50.
  EXPECT_EQ(48u * 512, window.size());
  EXPECT_FALSE(dir.exists("archive/second"));
}

TEST_F(SessionTrigZip, RecordsStillBufferedReachTheBuild) {
  // Three records of 12:05, fewer than the archive writes at once.
  for (int s = 0; s < 3; ++s) {
    RecordFields f;
    f.startMicros = (kNoon + 320 + s) * 1000000;
    io.feed(makeFrame(kPacketMinSeed, kTestRecorder, static_cast<uint8_t>(s), makeRecord(f)));
    ASSERT_EQ(kStateProcess, session->receive());
    session->processPacket(true);
  }
  // Three records still buffered means nothing of 12:05 is on disk yet, so the zip can only get
  // them from the buffer.
  ASSERT_EQ(3, session->getArchive().bufferedCount());
  pushTrigger(kNoon + 330);
  clock.advance(60 * 1000000LL);  // the gap is due by the recorder's clock, 12:05:20 at the last record
  session->checkForGapRequest();
  ASSERT_TRUE(waitFor([&] { return idleBuilder(); }, 20));
  const std::string window = zipMember(dir.file(zipOf(kNoon + 330)), "2023-04-07_1205_00_STA.ms");
  EXPECT_EQ(3u * 512, window.size());
}

TEST_F(SessionTrigZip, AtMostFourTriggerZipsWaitAndMoreAreDroppedWithALine) {
  clock.arm();
  // Six triggers while the first build is held: one builds, four wait, the
  // sixth is dropped.
  for (int i = 0; i < 6; ++i) {
    // Triggers fall 5 s apart, from 12:00:30 to 12:00:55; the sixth, 12:00:55, is the one the log
    // reports as dropped.
    pushTrigger(kNoon + 30 + 5 * i);
    session->checkForGapRequest();
    if (i == 0) {
      ASSERT_TRUE(clock.waitHeld(1));
    }
  }
  EXPECT_EQ(0, gaps.gapCount(kId));
  EXPECT_EQ(4u, session->trigZipsQueued());
  EXPECT_TRUE(log.has("SeisServerState.buildTriggerZip(), trigger zip for 2023-04-07 12:00:55 dropped: 4 builds "
                      "wait already"))
      << log.all();
  clock.release();
  ASSERT_TRUE(waitFor([&] { return idleBuilder(); }, 20));
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(dir.exists(zipOf(kNoon + 30 + 5 * i))) << i;
  EXPECT_FALSE(dir.exists(zipOf(kNoon + 55)));

  // With the queue drained there is room again.
  pushTrigger(kNoon + 55);
  session->checkForGapRequest();
  ASSERT_TRUE(waitFor([&] { return idleBuilder(); }, 20));
  EXPECT_TRUE(dir.exists(zipOf(kNoon + 55)));
}

}  // namespace
