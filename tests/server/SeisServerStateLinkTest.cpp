#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "server/SeisServerState.h"
#include "server/SessionFixture.h"
#include "shared/files.h"
#include "shared/folders.h"
#include "shared/milliseconds.h"
#include "shared/textHelpers.h"
#include "support/EnvScope.h"

namespace {

constexpr int64_t kSecond = 1000000;

using SessionLink = SessionTest;

TEST_F(SessionLink, IdentifyRepliesLeadToLinkInitOrAreHandledAsData) {
  struct Row {
    const char* why;
    uint8_t type;
    int next;
  };
  const Row rows[] = {
      {"IDENTIF", kPacketIdentif, kStateLinkInit},
      {"IDEN_NL", kPacketIdenNl, kStateLinkInit},
      {"a streaming recorder answers with data", kPacketMinSeed, kStateProcess},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    SessionLog rowLog;
    FakeIO rowIo;
    SeisServerState s;
    s.init(&rowIo, &props, nullptr, &rowLog);
    const std::vector<uint8_t> payload = r.type == kPacketMinSeed ? record() : std::vector<uint8_t>();
    rowIo.feed(makeFrame(r.type, kTestRecorder, 4, payload));
    ASSERT_EQ(r.next, s.connect());
    if (r.next == kStateLinkInit) {
      EXPECT_TRUE(rowLog.has("Init_Identify. Connected: FakeIO"));
      continue;
    }
    EXPECT_TRUE(rowLog.has("Got different packet MINSEED"));
    // The data packet is handled like any received one: acknowledged with
    // its own number, not a repeat, and the link goes on without LINK_IN.
    EXPECT_EQ(kStateReceive, s.processPacket(true));
    const auto frames = parseFrames(rowIo.written());
    ASSERT_EQ(2u, frames.size());
    EXPECT_EQ(kPacketIdentif, frames[0].type);
    EXPECT_EQ(kPacketAck, frames[1].type);
    EXPECT_EQ(4, frames[1].seq);
    EXPECT_EQ(kTestRecorder, frames[1].to);
    EXPECT_FALSE(rowLog.hasPrefix("REPEAT PACKET"));
  }
}

TEST_F(SessionLink, ARecordAnsweringLinkInIsStoredAndAcknowledged) {
  io.feed(makeFrame(kPacketIdentif, kTestRecorder, 0));
  ASSERT_EQ(kStateLinkInit, session.connect());
  io.feed(minseed(1));
  ASSERT_EQ(kStateProcess, session.linkInit());
  io.clearWritten();
  EXPECT_EQ(kStateReceive, session.processPacket(true));
  EXPECT_EQ(std::vector<int>{1}, acks());
}

TEST_F(SessionLink, FiveSilentIdentifyAttemptsEndTheSession) {
  for (int attempt = 1; attempt <= 4; ++attempt) {
    clock.clearSleeps();
    ASSERT_EQ(kStateInitIdentify, session.connect()) << attempt;
    // Twenty waits of 50 ms, then 1 ms.
    const auto sleeps = clock.sleeps();
    ASSERT_EQ(21u, sleeps.size());
    EXPECT_EQ(50000, sleeps.front());
    EXPECT_EQ(1000, sleeps.back());
  }
  EXPECT_EQ(kStateFinish, session.connect());
  EXPECT_TRUE(log.has("noreplycounter>=5  Calling FINISH"));
  EXPECT_EQ(5, static_cast<int>(sent().size()));  // five IDENTIF frames
}

TEST_F(SessionLink, SixteenWaitingBytesAreNoReply) {
  const std::vector<uint8_t> frame = makeFrame(kPacketIdentif, kTestRecorder, 0);
  io.feed(frame.data(), 16);
  EXPECT_EQ(kStateInitIdentify, session.connect());
  io.feed(frame.data() + 16, frame.size() - 16);
  EXPECT_EQ(kStateLinkInit, session.connect());
}

TEST_F(SessionLink, AcknowledgementWindowAndNextStateByBuildAndSequenceNumber) {
  // Above build 4558 only 0 and multiples of 100 are acknowledged; a build
  // not known yet counts as old. Multiples of 3 lead to IDLE.
  struct Build {
    const char* line;  // the recorder's settings reply, or null
    int window;
  };
  const Build builds[] = {{nullptr, 1}, {"build_number=4558", 1}, {"build_number=4559", 100}};
  const int seqs[] = {0, 1, 2, 99, 100, 255};
  for (const Build& b : builds) {
    SeisServerState s;
    SessionLog rowLog;
    FakeIO rowIo;
    s.init(&rowIo, &props, nullptr, &rowLog);
    if (b.line != nullptr) {
      rowIo.feed(makeFrame(kPacketCommand, kTestRecorder, 7, bytesOf(b.line)));
      ASSERT_EQ(kStateProcess, s.receive());
      s.processPacket(true);
    }
    EXPECT_EQ(b.window, s.getAckInterval());
    for (int seq : seqs) {
      SCOPED_TRACE(std::string(b.line != nullptr ? b.line : "unknown build") + " seq " + std::to_string(seq));
      s.resetLinkState();
      rowIo.clearWritten();
      rowIo.feed(minseed(static_cast<uint8_t>(seq)));
      ASSERT_EQ(kStateProcess, s.receive());
      EXPECT_EQ(seq % 3 == 0 ? kStateIdle : kStateReceive, s.processPacket(true));
      const bool acked = seq == 0 || seq % b.window == 0;
      const auto frames = parseFrames(rowIo.written());
      EXPECT_EQ(acked ? 1u : 0u, frames.size());
      if (acked && !frames.empty()) {
        EXPECT_EQ(kPacketAck, frames[0].type);
        EXPECT_EQ(seq, frames[0].seq);
      }
      EXPECT_EQ(seq, s.getLastAckSeq());
      EXPECT_EQ(seq, s.getLastSeq());
      // The first packet of a link is never a repeat, 255 included.
      EXPECT_FALSE(rowLog.hasPrefix("REPEAT PACKET")) << rowLog.all();
      EXPECT_FALSE(rowLog.hasPrefix("Why seqNo"));
    }
  }
}

TEST_F(SessionLink, RepeatIsAcknowledgedAgainButNotStoredAndAJumpIsLogged) {
  handshake();
  deliver(minseed(10, 0));
  deliver(minseed(10, 0));
  EXPECT_EQ(1, log.count("REPEAT PACKET skipped 10\n"));
  EXPECT_EQ((std::vector<int>{10, 10}), acks());
  deliver(minseed(12, 1));
  EXPECT_TRUE(log.has("Why seqNo==12 and not 11?"));
  EXPECT_EQ(1, log.count("REPEAT PACKET skipped 10\n"));
  EXPECT_EQ((std::vector<int>{10, 10, 12}), acks());
}

TEST_F(SessionLink, NackMakesTheHubRepeatItsSequenceNumber) {
  handshake();
  EXPECT_EQ(kStateReceive, deliver(makeFrame(kPacketNack, kTestRecorder, 0)));
  EXPECT_EQ(255, session.getSendSeq());
  EXPECT_TRUE(log.has("NACK BACKTRACK.  set _seqNo=255"));
  EXPECT_TRUE(sent().empty());
}

TEST_F(SessionLink, LinkResetsAndHandshakeReplies) {
  handshake();
  EXPECT_EQ(kStateLinkInit, deliver(makeFrame(kPacketIdenNl, kTestRecorder, 3)));
  EXPECT_EQ(kStateInitIdentify, deliver(makeFrame(kPacketLinkIn, kTestRecorder, 3)));
  EXPECT_TRUE(log.has("Unexpected LINK_INIT.  Resetting."));
  EXPECT_EQ(kStateReceive, deliver(makeFrame(kPacketFlash, kTestRecorder, 3, {1, 2, 3})));
  EXPECT_EQ(kStateIdle, deliver(makeFrame(0x42, kTestRecorder, 3)));
  EXPECT_TRUE(log.has("UNKNOWN(42)"));
  EXPECT_EQ(std::vector<int>{3}, acks());
}

TEST_F(SessionLink, RequestFileTextsUpTo99BytesAreRequestsLongerOnesAreAcknowledged) {
  handshake();
  EXPECT_EQ(kStateReceive, deliver(makeFrame(kPacketReqFile, kTestRecorder, 1, std::vector<uint8_t>(99, 'a'))));
  EXPECT_TRUE(acks().empty());
  deliver(makeFrame(kPacketReqFile, kTestRecorder, 2, std::vector<uint8_t>(100, 'a')));
  EXPECT_EQ(std::vector<int>{2}, acks());
}

TEST_F(SessionLink, SilenceEndsTheSessionByTheWatchdogOrTheReceiveLimit) {
  struct Row {
    const char* timeout;
    bool receiveLimit;  // whether RECEIVE's own 30 s limit ends it
  };
  const Row rows[] = {{"30", false}, {"60", true}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.timeout);
    dir.write("settings/quarnelhub.props", "requestdir=" + dir.path() + "transactions/\ntimeout=" + r.timeout + "\n");
    props.load(dir.file("settings/quarnelhub.props"));
    SessionLog rowLog;
    FakeIO rowIo;
    SeisServerState s;
    s.init(&rowIo, &props, nullptr, &rowLog);
    rowIo.feed(makeFrame(kPacketIdentif, kTestRecorder, 0));
    rowIo.feed(makeFrame(kPacketAck, kTestRecorder, 0));
    rowIo.feed(makeFrame(kPacketMinSeed, kTestRecorder, 1, record()));
    const int64_t start = clock.nowMicros();
    s.run();
    const std::string text = rowLog.all();
    EXPECT_TRUE(rowLog.has("loop end")) << text;
    EXPECT_EQ(r.receiveLimit, rowLog.has("receiveDeltaSecs timeout: 31secs.  FINISH")) << text;
    // About a second of handshake, then 30 s or 31 s of silence.
    const int64_t ran = (clock.nowMicros() - start) / kSecond;
    EXPECT_GE(ran, 31);
    EXPECT_LE(ran, 33);
    EXPECT_EQ(kStateFinish, s.getState());
  }
}

// "timeout" is kept between 1 s and one day: a value that is not a whole
// number or is 0 or less would end every session at once, so it gives the
// default 30 s, said once (not by every session); above one day seconds
// times 1000 would overflow, so it is clamped, said by every session. Each
// row runs one pass at the limit (the handshake goes on) and one 1 ms past
// it (the watchdog finishes the session).
TEST_F(SessionLink, TimeoutIsKeptBetweenOneSecondAndOneDay) {
  struct Row {
    const char* timeout;
    int64_t limitMs;
    const char* line;  // null: no timeout line
    bool everySession;
  };
  const Row rows[] = {
      {"-5", 30000, "timeout=-5 is not a whole number of seconds above 0: 30 s used", false},
      {"0", 30000, "timeout=0 is not a whole number of seconds above 0: 30 s used", false},
      {"abc", 30000, "timeout=abc is not a whole number of seconds above 0: 30 s used", false},
      {"1", 1000, nullptr, false},
      {"86400", 86400000, nullptr, false},
      {"86401", 86400000, "timeout 86401 clamped to 86400", true},
      {"2147484", 86400000, "timeout 2147484 clamped to 86400", true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.timeout);
    dir.write("settings/quarnelhub.props",
              "requestdir=" + dir.path() + "transactions/\ntimeout=" + r.timeout + "\n");
    props.load(dir.file("settings/quarnelhub.props"));
    for (int64_t pastMs : {0, 1}) {
      SCOPED_TRACE(pastMs == 0 ? "at the limit" : "1 ms past the limit");
      SessionLog rowLog;
      FakeIO rowIo;
      SeisServerState s;
      s.init(&rowIo, &props, nullptr, &rowLog);
      // The pass pauses first (nothing waits), then looks at the silence.
      const int64_t pauseMs = SeisServerState::kPacePassMicros / 1000;
      clock.advance((r.limitMs - pauseMs + pastMs) * 1000);
      EXPECT_EQ(pastMs == 0, s.runPass()) << rowLog.all();
      EXPECT_EQ(pastMs == 0, rowIo.written().size() > 0);  // IDENTIF, or nothing after the watchdog
      if (r.line != nullptr && (pastMs == 0 || r.everySession)) {
        EXPECT_EQ(1, rowLog.count(r.line)) << rowLog.all();
      } else {
        EXPECT_FALSE(rowLog.hasPrefix("timeout")) << rowLog.all();
      }
    }
  }
}

// The session spent 92 s in the hub's own work while its recorder went on
// sending: what waits is read before the link is judged silent, by the
// watchdog and by RECEIVE's own limit alike. Silence after it still ends
// the link.
TEST_F(SessionLink, WhatWaitsIsReadBeforeTheLinkIsJudgedSilent) {
  handshake();
  deliver(minseed(1));
  clock.advance(92 * kSecond);
  io.feed(minseed(2));
  EXPECT_EQ(kStateProcess, session.receive());
  session.processPacket(true);
  clock.advance(92 * kSecond);
  io.feed(minseed(3));
  for (int pass = 0; pass < 4; ++pass) EXPECT_TRUE(session.runPass()) << log.all();
  EXPECT_FALSE(log.hasPrefix("receiveDeltaSecs timeout")) << log.all();
  std::vector<int> acked = acks();
  EXPECT_NE(acked.end(), std::find(acked.begin(), acked.end(), 3));
  // Busy again with a reply waiting to go out, when no keep-alive is sent:
  // the reply goes, then what waits is read.
  MorvathPacket bad;
  bad.setHeader(kPacketBadPakt, kTestRecorder, kTestHub, 9);
  session.loopBack(bad);
  ASSERT_EQ(kStateSend, session.processPacket(false));
  clock.advance(92 * kSecond);
  io.feed(minseed(4));
  for (int pass = 0; pass < 4; ++pass) EXPECT_TRUE(session.runPass()) << log.all();
  acked = acks();
  EXPECT_NE(acked.end(), std::find(acked.begin(), acked.end(), 4));
  clock.advance(31 * kSecond);
  bool running = true;
  for (int pass = 0; pass < 4 && running; ++pass) running = session.runPass();
  EXPECT_FALSE(running);
  EXPECT_EQ(kStateFinish, session.getState());
}

TEST_F(SessionLink, MillisecondClockWrapIsNoSilence) {
  // 536870910 s is 2000 ms before the 32-bit millisecond clock wraps.
  clock.setSeconds(536870910);
  ASSERT_EQ(4294965296u, millis32());
  handshake();
  deliver(minseed(1));
  session.runPass();
  clock.advance(5 * kSecond);
  ASSERT_LT(millis32(), 10000u);  // wrapped
  EXPECT_TRUE(session.runPass());
  EXPECT_NE(kStateFinish, session.getState());
  EXPECT_FALSE(log.hasPrefix("receiveDeltaSecs timeout"));
  io.feed(minseed(2));
  EXPECT_EQ(kStateProcess, session.receive());
}

TEST_F(SessionLink, KeepAliveDueWhenTheWatchdogFiresIsStillWritten) {
  handshake();
  deliver(minseed(0));
  session.runPass();  // the first keep-alive of the loop
  io.clearWritten();
  clock.advance(31 * kSecond);
  // Watchdog and keep-alive in one pass: the ACK goes out and the pass goes
  // on in the state the acknowledgement chose; the next pass finishes.
  EXPECT_TRUE(session.runPass());
  EXPECT_EQ(std::vector<int>{0}, acks());
  EXPECT_FALSE(session.runPass());
  EXPECT_TRUE(log.has("loop end"));
  EXPECT_TRUE(log.has("disconnect"));
}

// The keep-alive is due from the first pass on (no run() has set its time),
// so each of these passes would fire it if it were allowed to.
TEST_F(SessionLink, KeepAliveLeavesAPacketWaitingInProcessAlone) {
  handshake();
  io.feed(minseed(0));
  ASSERT_EQ(kStateProcess, session.receive());
  EXPECT_TRUE(session.runPass());
  EXPECT_EQ(std::vector<int>{0}, acks());
  EXPECT_FALSE(log.hasPrefix("REPEAT PACKET")) << log.all();
  // At rest again, the keep-alive acknowledges the same packet.
  EXPECT_TRUE(session.runPass());
  EXPECT_EQ((std::vector<int>{0, 0}), acks());
  EXPECT_EQ(0, session.getLastAckSeq());
}

TEST_F(SessionLink, KeepAliveLeavesAPacketWaitingInSendAlone) {
  handshake();
  deliver(minseed(5));
  io.clearWritten();
  MorvathPacket bad;
  bad.setHeader(kPacketBadPakt, kTestRecorder, kTestHub, 9);
  session.loopBack(bad);
  ASSERT_EQ(kStateSend, session.processPacket(false));
  EXPECT_TRUE(session.runPass());
  auto frames = sent();
  ASSERT_EQ(1u, frames.size());
  EXPECT_EQ(kPacketNack, frames[0].type);
  EXPECT_EQ(9, frames[0].seq);
  EXPECT_TRUE(session.runPass());
  EXPECT_EQ(std::vector<int>{5}, acks());
}

TEST_F(SessionLink, KeepAliveAfterABadCheckAcknowledgesTheLastGoodPacket) {
  handshake();
  deliver(minseed(3, 0));
  session.runPass();
  io.clearWritten();
  std::vector<uint8_t> broken = minseed(4, 1);
  broken[40] ^= 0x01;  // a payload byte; the check no longer fits
  io.feed(broken);
  EXPECT_EQ(kStateIdle, session.receive());
  EXPECT_TRUE(log.has("BAD rw.receive(). seqNo=4"));
  EXPECT_TRUE(log.has("added: [stream 4]"));
  clock.advance(7 * kSecond);
  session.runPass();
  EXPECT_EQ(std::vector<int>{3}, acks());
  deliver(minseed(4, 1));
  EXPECT_EQ((std::vector<int>{3, 4}), acks());
  EXPECT_FALSE(log.hasPrefix("REPEAT PACKET")) << log.all();
  EXPECT_FALSE(log.hasPrefix("Why seqNo"));
  // A second bad frame while the stream command still waits adds nothing.
  io.feed(broken);
  session.receive();
  EXPECT_TRUE(log.has("skipped adding: [stream 4]"));
  EXPECT_EQ(2, session.getCmdList().count());
}

TEST_F(SessionLink, LoopedBackCommandWritesNoAckAndMovesNoReference) {
  handshake();
  deliver(minseed(0));
  session.runPass();
  io.clearWritten();
  MorvathPacket trig;
  trig.setText(kPacketCommand, kTestRecorder, kTestHub, 1, "trigger 3 2023-04-07 12:34:56.789");
  session.loopBack(trig);
  EXPECT_EQ(kStateIdle, session.processPacket(false));
  EXPECT_TRUE(log.has("TRIGGERR [trigger 3 2023-04-07 12:34:56.789:2023-04-07 12:34:56.789]"));
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(0, session.getLastAckSeq());
  EXPECT_EQ(0, session.getLastSeq());
  clock.advance(7 * kSecond);
  session.runPass();
  EXPECT_EQ(std::vector<int>{0}, acks());  // the recorder's packet, not the hub's
  deliver(minseed(1));
  EXPECT_EQ((std::vector<int>{0, 1}), acks());
  EXPECT_FALSE(log.hasPrefix("REPEAT PACKET")) << log.all();
}

TEST_F(SessionLink, PropertiesChangeSetsReceiveOnlyOnALinkAtRest) {
  struct Row {
    const char* why;
    uint8_t type;
    const char* text;
    int next;
  };
  const Row rows[] = {
      {"a NACK waits in SEND", kPacketBadPakt, nullptr, kStateSend},
      {"a shutdown notice finishes", kPacketCommand, "shutdown", kStateFinish},
      {"a link reset asks for LINK_INIT", kPacketIdenNl, nullptr, kStateLinkInit},
      {"an idle link receives", kPacketAck, nullptr, kStateReceive},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    SessionLog rowLog;
    FakeIO rowIo;
    SeisServerState s;
    s.init(&rowIo, &props, nullptr, &rowLog);
    rowIo.feed(makeFrame(kPacketIdentif, kTestRecorder, 0));
    ASSERT_EQ(kStateLinkInit, s.connect());
    rowIo.feed(makeFrame(kPacketAck, kTestRecorder, 0));
    ASSERT_EQ(kStateReceive, s.linkInit());
    MorvathPacket pkt;
    if (r.text != nullptr) {
      pkt.setText(r.type, kTestRecorder, kTestHub, 7, r.text);
    } else {
      pkt.setHeader(r.type, kTestRecorder, kTestHub, 7);
    }
    s.loopBack(pkt);
    // The file changes; the pass handles the looped packet, then its
    // periodic work reloads the properties and re-runs init.
    const std::string path = dir.file("settings/quarnelhub.props");
    ASSERT_TRUE(setFileTime(path.c_str(), fileMtime(path.c_str()) + 100));
    EXPECT_TRUE(s.runPass());
    EXPECT_EQ(2, rowLog.count("start init"));
    EXPECT_EQ(r.next, s.getState());
  }
}

// A properties file of up to 199 bytes is written back with the defaults
// the session asked for; a bigger one was written by someone and stays.
TEST_F(SessionLink, InitReadsTheHubIdAndWritesBackOnlyASmallPropertiesFile) {
  EnvScope profile("USERPROFILE", nullptr);
  struct Row {
    const char* why;
    std::size_t bytes;
    bool rewritten;
  };
  const Row rows[] = {
      {"199 bytes get the defaults", 199, true},
      {"200 bytes are left alone", 200, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    std::string text = "sourceid=10\nrequestdir=" + dir.path() + "transactions/\n";
    const std::string padKey = "padding=";
    ASSERT_LT(text.size() + padKey.size() + 1, r.bytes);
    text += padKey + std::string(r.bytes - text.size() - padKey.size() - 1, 'x') + "\n";
    ASSERT_EQ(r.bytes, text.size());
    dir.write("settings/quarnelhub.props", text);
    QhProps rowProps;
    ASSERT_TRUE(rowProps.load(dir.file("settings/quarnelhub.props")));
    SessionLog rowLog;
    FakeIO rowIo;
    SeisServerState s;
    s.init(&rowIo, &rowProps, nullptr, &rowLog);
    EXPECT_TRUE(rowLog.has("userprofile="));
    EXPECT_EQ(0x10u, s.getSourceId());
    s.connect();
    const auto frames = parseFrames(rowIo.written());
    ASSERT_EQ(1u, frames.size());
    EXPECT_EQ(0x10u, frames[0].from);
    const std::string now = dir.read("settings/quarnelhub.props");
    if (!r.rewritten) {
      EXPECT_EQ(text, now);
      continue;
    }
    for (const char* key : {"sourceid=", "overwritestationxml=", "verbose=", "broadcast=", "archive1days=",
                            "backfillhours=", "monitornumfiles=", "ringenabled=", "trigwavepresecs=",
                            "trigwaveenabled1=", "fixgaps=", "timeout=", "flashinterval=", "backfill=",
                            "monitorenabled=", "monitordir="}) {
      EXPECT_NE(std::string::npos, now.find(std::string("\n") + key)) << key;
    }
    EXPECT_EQ(std::string::npos, now.find("extractarchive"));
  }
}

TEST_F(SessionLink, ClearRequestPacketsDeletesEveryPacket) {
  for (int i = 0; i < 250; ++i) session.addRequestPacket(std::make_unique<MorvathPacket>());
  session.clearRequestPackets();
  EXPECT_EQ(0u, session.requestPacketCount());
}

}  // namespace

// After the wall clock stepped an hour back or ahead the link stays up (its
// silence is measured on the monotonic clock), the keep-alive goes on, and
// so does the periodic work (properties check, gap check).
class SessionLinkStep : public SessionTest, public ::testing::WithParamInterface<int64_t> {};

TEST_P(SessionLinkStep, LinkKeepAliveAndPeriodicWorkGoOnAfterTheClockStepped) {
  handshake();
  deliver(minseed(0));
  EXPECT_TRUE(session.runPass());  // the first keep-alive and periodic work
  const int inits = log.count("start init");
  io.clearWritten();
  clock.step(GetParam());
  EXPECT_TRUE(session.runPass()) << log.all();
  EXPECT_EQ(std::vector<int>{0}, acks());
  EXPECT_NE(kStateFinish, session.getState());
  deliver(minseed(1));
  EXPECT_EQ((std::vector<int>{0, 1}), acks());
  const std::string path = dir.file("settings/quarnelhub.props");
  ASSERT_TRUE(setFileTime(path.c_str(), fileMtime(path.c_str()) + 100));
  const int64_t from = clock.nowMicros();
  while (log.count("start init") == inits &&
         clock.nowMicros() - from <= (SeisServerState::kPeriodicSeconds + 1) * kSecond) {
    ASSERT_TRUE(session.runPass()) << log.all();
  }
  EXPECT_EQ(inits + 1, log.count("start init"));
  EXPECT_FALSE(log.hasPrefix("receiveDeltaSecs timeout")) << log.all();
}

INSTANTIATE_TEST_SUITE_P(AnHour, SessionLinkStep, ::testing::Values(-3600 * kSecond, 3600 * kSecond));

namespace {

class SessionLinkMonitor : public SessionTest {
 protected:
  std::string propsText() const override {
    return SessionTest::propsText() + "monitorenabled=1\nmonitordir=" + dir.path() + "monitor\n";
  }
  // Passes until the monitor folder holds a settings copy, for at most
  // seconds of fake time.
  bool settingsCopyWithin(int seconds) {
    const int64_t from = clock.nowMicros();
    while (clock.nowMicros() - from <= seconds * kSecond) {
      if (!session.runPass()) return false;
      NameList names;
      listFilesIn(dir.path() + "monitor/", names, false);
      for (const std::string& n : names) {
        if (endsWith(n.c_str(), ".settings.ss")) return true;
      }
    }
    return false;
  }
};

TEST_F(SessionLinkMonitor, TheMonitorSettingsCopyGoesOnAfterTheClockWentBack) {
  handshake();
  deliver(minseed(0));
  ASSERT_TRUE(settingsCopyWithin(20)) << log.all();
  deleteFilesWithKeyword((dir.path() + "monitor/").c_str(), nullptr);
  clock.step(-3600 * kSecond);
  EXPECT_TRUE(settingsCopyWithin(16)) << log.all();
}

}  // namespace

namespace {

TEST_F(SessionLink, ItsOwnWriteBackOfTheDefaultsIsNoChangeToReload) {
  // The small file was written well before: the write-back gives it a new
  // time, which must not read as an operator's change.
  const std::string path = dir.file("settings/quarnelhub.props");
  dir.write("settings/quarnelhub.props", "requestdir=" + dir.path() + "transactions/\n");
  ASSERT_TRUE(setFileTime(path.c_str(), fileMtime(path.c_str()) - 100));
  props.load(path);
  SessionLog ownLog;
  FakeIO ownIo;
  SeisServerState s;
  s.init(&ownIo, &props, nullptr, &ownLog);
  ASSERT_GT(fileSize(path.c_str()), 199L);  // the defaults were written back
  const int64_t from = clock.nowMicros();
  while (clock.nowMicros() - from <= 2 * (SeisServerState::kPeriodicSeconds + 1) * kSecond) {
    if (!s.runPass()) break;
  }
  EXPECT_EQ(1, ownLog.count("start init")) << ownLog.all();
}

}  // namespace
