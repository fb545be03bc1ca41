#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "archive/ZenpoFiles.h"
#include "archive/ZipWorker.h"
#include "server/SeisServerState.h"
#include "server/SessionFixture.h"
#include "server/sessionRegistry.h"
#include "shared/files.h"
#include "shared/folders.h"
#include "support/waitFor.h"

namespace {

// The session's records as they reach the archive: minute files under the
// default template "archive/<station>/...", relative to the test folder.
class SessionStore : public SessionTest {
 protected:
  void TearDown() override { minuteZipWorker.discardQueued(); }

  // Every minute file's bytes, in path order.
  std::string minuteBytes() const {
    NameList files;
    listFiles(dir.path() + "archive/", files, true, ".ms", 0, false);
    std::vector<std::string> sorted(files.begin(), files.end());
    std::sort(sorted.begin(), sorted.end());
    std::string all;
    for (const auto& f : sorted) all += readWholeFile(f);
    return all;
  }
  static int occurrences(const std::string& haystack, const std::vector<uint8_t>& needle) {
    const std::string n(needle.begin(), needle.end());
    int count = 0;
    for (std::size_t at = haystack.find(n); at != std::string::npos; at = haystack.find(n, at + 1)) ++count;
    return count;
  }
};

TEST_F(SessionStore, EveryRecordReachesItsMinuteFileOnceAndFinishWritesTheBuffer) {
  handshake();
  // Three records (fewer than the archive buffers), one of them resent.
  deliver(minseed(0, 0));
  deliver(minseed(1, 1));
  deliver(minseed(1, 1));
  deliver(minseed(2, 2));
  EXPECT_TRUE(minuteBytes().empty());  // still buffered
  session.finish();
  const std::string stored = minuteBytes();
  EXPECT_EQ(3u * 512, stored.size());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(1, occurrences(stored, record(i))) << i;
  EXPECT_EQ((std::vector<int>{0, 1, 1, 2}), acks());
  EXPECT_TRUE(log.has("disconnect"));
}

TEST_F(SessionStore, TheIdentifyReplyRecordIsStored) {
  io.feed(minseed(4, 0));
  ASSERT_EQ(kStateProcess, session.connect());
  session.processPacket(true);
  session.finish();
  EXPECT_EQ(1, occurrences(minuteBytes(), record(0)));
}

TEST_F(SessionStore, KeepAliveBetweenReadAndProcessLosesNoRecord) {
  handshake();
  io.feed(minseed(0, 0));
  ASSERT_EQ(kStateProcess, session.receive());
  session.runPass();  // a keep-alive is due, but the packet waits in PROCESS
  session.finish();
  EXPECT_EQ(1, occurrences(minuteBytes(), record(0)));
}

TEST_F(SessionStore, LoopedBackTriggerCommandLeavesTheNextRecordStored) {
  handshake();
  deliver(minseed(0, 0));
  MorvathPacket own;
  own.setText(kPacketCommand, kTestRecorder, kTestHub, 1, "trigger 3 2023-04-07 12:34:56.789");
  session.loopBack(own);
  session.processPacket(false);
  deliver(minseed(1, 1));
  session.finish();
  const std::string stored = minuteBytes();
  EXPECT_EQ(1, occurrences(stored, record(0)));
  EXPECT_EQ(1, occurrences(stored, record(1)));
}

TEST_F(SessionStore, ShutdownWriteLeavesTheMinutesUnfinished) {
  handshake();
  deliver(minseed(0, 0));
  deliver(minseed(1, 1));
  session.writeBufferedRecords();
  const std::string stored = minuteBytes();
  EXPECT_EQ(1, occurrences(stored, record(0)));
  EXPECT_EQ(1, occurrences(stored, record(1)));
  EXPECT_EQ(0u, minuteZipWorker.backlog());
}

// Time stands still: sleeps are only yields, so the hub's wait for the
// session ends by the session's answer, never by its bound, and the
// session's own silence watchdog never fires meanwhile.
class StillClock : public FakeClock {
 public:
  using FakeClock::FakeClock;
  void sleepMicros(int64_t) override { std::this_thread::yield(); }
};

// The hub's shutdown asks each running session, through the registry, to
// write what its archive buffers: the session does so on its own next pass,
// and from then on every record it stores reaches its minute file at once.
TEST_F(SessionStore, AShutdownFlushWritesTheBufferAndThenEveryRecordAsItComes) {
  StillClock still(clock.nowMicros());
  handshake();
  deliver(minseed(0, 0));
  deliver(minseed(1, 1));
  ASSERT_TRUE(minuteBytes().empty());  // still buffered
  registerSession(&session);           // as the run loop does
  std::atomic<int> late{-1};
  std::thread hub([&] { late.store(flushLiveSessions(kShutdownFlushMicros)); });
  // This thread plays the session's own: its passes answer the request.
  const bool answered = waitFor([&] {
    session.runPass();
    return late.load() >= 0;
  }, 20);
  unregisterSession(&session);  // also ends the hub's wait when no pass answered
  hub.join();
  ASSERT_TRUE(answered);
  EXPECT_EQ(0, late.load());
  std::string stored = minuteBytes();
  EXPECT_EQ(1, occurrences(stored, record(0)));
  EXPECT_EQ(1, occurrences(stored, record(1)));

  // A record arriving after the flush began is not left in the buffer.
  EXPECT_EQ(kStateReceive, deliver(minseed(2, 2)));
  stored = minuteBytes();
  EXPECT_EQ(3u * 512, stored.size());
  EXPECT_EQ(1, occurrences(stored, record(2)));
  EXPECT_EQ(0u, minuteZipWorker.backlog());  // written, not finished
}

TEST_F(SessionStore, StationIdentityFromRecordsAndReplies) {
  handshake();
  deliver(minseed(0, 0));
  EXPECT_STREQ("TEST.01000001", session.getRecorderId());
  // A station-name reply with a code that could name another folder leaves
  // the identity as it was.
  deliver(command(1, "station_name=AB.CD.E/F"));
  EXPECT_STREQ("TEST.01000001", session.getRecorderId());
  deliver(command(2, "sitename=../x"));
  EXPECT_STREQ("TEST.01000001", session.getRecorderId());
  deliver(command(3, "sitename=STA2"));
  EXPECT_STREQ("STA2.01000001", session.getRecorderId());
}

TEST_F(SessionStore, ATriggerTextBuildsOneTriggerRecordAndABadOneNone) {
  handshake();
  deliver(minseed(0, 0));
  auto records = [this] {
    NameList files;
    listFiles(dir.path() + "archive/trigxml/", files, true, "", 0, false);
    return files.size();
  };
  deliver(command(1, "trigger 3 2abc-04-07 12:34:56.789"));
  deliver(command(2, "trigger 3 200-04-07 12:34:56.789"));
  EXPECT_EQ(0u, records());
  deliver(command(3, "trigger 3 2023-04-07 12:34:56.789"));
  EXPECT_EQ(1u, records()) << log.all();
}

TEST_F(SessionStore, AShutdownNoticeTouchesNeitherTheTimeFileNorTheMarker) {
  handshake();
  deliver(minseed(0, 0));
  const std::string last = dir.file("time/TEST.01000001.last");
  std::remove(last.c_str());
  NameList markers;
  listFiles(dir.path() + "transactions/sites/", markers, true, "", 0, false);
  for (const auto& m : markers) std::remove(m.c_str());
  EXPECT_EQ(kStateFinish, deliver(command(1, "shutdown")));
  EXPECT_EQ((std::vector<int>{0, 1}), acks());
  EXPECT_FALSE(isRegularFile(last.c_str()));
  markers.clear();
  listFiles(dir.path() + "transactions/sites/", markers, true, "", 0, false);
  EXPECT_TRUE(markers.empty());
  // Any other reply does touch both.
  clock.advance(20 * 1000000);  // past the marker's touch interval
  deliver(command(2, "dir /data"));
  EXPECT_TRUE(isRegularFile(last.c_str()));
  markers.clear();
  listFiles(dir.path() + "transactions/sites/", markers, true, "", 0, false);
  EXPECT_EQ(1u, markers.size());
}

TEST_F(SessionStore, TheSettingsMirrorReachesTheMonitorFolder) {
  dir.write("settings/quarnelhub.props", propsText() + "monitorenabled=1\nmonitordir=" + dir.path() + "monitor\n");
  props.load(dir.file("settings/quarnelhub.props"));
  session.init(&io, &props, &gaps, &log);
  handshake();
  deliver(minseed(0, 0));
  clock.advance(3 * 1000000);
  session.runPass();
  EXPECT_TRUE(dir.exists("monitor/TEST.01000001.settings.ss")) << log.all();
}

TEST_F(SessionStore, OnlyMinuteDownloadsOfMiniSeedRegisterChannels) {
  // Bytes 15-17 of a settings file part that look like a channel code.
  std::vector<uint8_t> text(600, 'x');
  text[15] = 'H';
  text[16] = 'H';
  text[17] = 'Z';
  struct Row {
    const char* why;
    bool minuteDownload;
    std::vector<uint8_t> data;
    const char* slot0;  // the E channel
    const char* slot2;  // the Z channel; null: not looked at
  };
  const Row rows[] = {
      {"a record while no minute is fetched", false, record(0), "  E", "  Z"},
      {"text while a minute is fetched", true, text, "  E", "  Z"},
      {"a record of the minute fetched", true, record(0), "BHE", nullptr},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    SeisServerState s;
    SessionLog rowLog;
    FakeIO rowIo;
    s.init(&rowIo, &props, &gaps, &rowLog);
    if (r.minuteDownload) {
      ASSERT_TRUE(s.getDownloads().requestMinute(clock.nowMicros() / 1000000 - 3600));
    }
    std::vector<uint8_t> part = {1, 0};
    part.insert(part.end(), r.data.begin(), r.data.end());
    rowIo.feed(makeFrame(kPacketFilPart, kTestRecorder, 1, part));
    ASSERT_EQ(kStateProcess, s.receive());
    s.processPacket(true);
    ChannelNames names;
    s.getArchive().getChannelNames(names);
    EXPECT_STREQ(r.slot0, names.names[0]);
    if (r.slot2 != nullptr) {
      EXPECT_STREQ(r.slot2, names.names[2]);
    }
  }
}

TEST_F(SessionStore, APartZeroReportsNoFileOnlyWhenShort) {
  handshake();
  deliver(minseed(0, 0));
  ASSERT_TRUE(session.getDownloads().requestMinute(clock.nowMicros() / 1000000 - 3600));
  const std::string name = session.getDownloads().getFileName();
  deliver(makeFrame(kPacketFilPart, kTestRecorder, 1, {0, 0, 'n', 'o', 'n', 'e', '!'}));
  EXPECT_TRUE(log.has("backfill fail | " + name + " | no file")) << log.all();
  EXPECT_EQ(kZenpoIdle, session.getDownloads().getState());
  log.lines.clear();
  ASSERT_TRUE(session.getDownloads().requestMinute(clock.nowMicros() / 1000000 - 3600));
  deliver(makeFrame(kPacketFilPart, kTestRecorder, 2, {0, 0, '1', '2', '3', '4', '5', '6', '7', '8', '9', '0'}));
  EXPECT_FALSE(log.hasPrefix("backfill fail | " + name + " | no file")) << log.all();
}

}  // namespace
