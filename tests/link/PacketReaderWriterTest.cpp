/*
 * Tests for PacketReaderWriter: reading and writing frames over a FakeIO transport, with a
 * FakeClock that records each sleep and a CaptureLog that collects log lines. The tests cover good
 * and broken frames, how ids are stamped on writes, timeouts on an empty ring, skipping garbage
 * bytes, the sender-id range, completing "nil" answers, short writes, hourly byte-count files,
 * trace verbosity, a missing transport and a threaded reader. When a read fails it returns 0. In
 * most failure cases the caller's packet keeps the last good frame with its type set to
 * kPacketBadPakt; a bad check leaves the packet entirely unchanged. A non-blocking read of an
 * empty ring returns 2.
 */
#include "link/PacketReaderWriter.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <numeric>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "shared/Log.h"
#include "shared/fixedText.h"
#include "shared/hubGlobals.h"
#include "shared/miniseedLog.h"
#include "support/BaseDirScope.h"
#include "support/CaptureLog.h"
#include "support/ConsoleCapture.h"
#include "support/FakeClock.h"
#include "support/FakeIO.h"
#include "support/TempDir.h"
#include "support/linkFrames.h"

namespace {

constexpr int64_t kMicros = 1000000;

// Points the base folder (and with it every log folder) into a fresh
// temporary folder, turns printing off, and puts both back afterwards.
class TempBase {
 public:
  // The body runs after _base has moved the base folder, so the miniseed log file is created in
  // the temporary log folder.
  TempBase() { miniseedLog.init("miniseed"); }
  const TempDir& dir() const { return _dir; }

 private:
  TempDir _dir;
  // This initializer uses _dir.path(), so _dir must stay declared above _base.
  BaseDirScope _base{_dir.path()};
  QuietConsole _quiet;
};

// Returns the first file in "<base>/log" whose name ends in ".miniseed.txt" (13 characters), or ""
// if there is none. The size > 13 check makes sure the name has something before that ending.
std::string miniseedLogText(const TempDir& dir) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir.path() + "log", ec)) {
    const std::string name = e.path().filename().string();
    if (name.size() > 13 && name.compare(name.size() - 13, 13, ".miniseed.txt") == 0) {
      return readWholeFile(e.path().string());
    }
  }
  return "";
}

class PacketReaderWriterTest : public ::testing::Test {
 protected:
  // init runs after every member is built, so base, clock, io and log all exist here.
  PacketReaderWriterTest() { rw.init(kTestHub, &io, &log); }

  // Reads frame and checks it came through; the reader's packet holds it.
  void readGood(const std::vector<uint8_t>& frame) {
    io.feed(frame);
    ASSERT_EQ(1, rw.read(pkt, false));
  }

  TempBase base;
  FakeClock clock{1680825600LL * kMicros};  // 2023-04-07 00:00:00 UTC
  FakeIO io;
  CaptureLog log{"AB01.01000001"};
  PacketReaderWriter rw;
  MorvathPacket pkt;
};

}  // namespace

TEST_F(PacketReaderWriterTest, ReadsAGoodFrame) {
  readGood(makeFrame(kPacketCommand, kTestRecorder, 7, bytesOf("status")));
  EXPECT_EQ(kPacketCommand, pkt.type);
  EXPECT_EQ(kTestRecorder, pkt.from);
  EXPECT_EQ(kTestHub, pkt.to);
  // The frame time counts seconds from 2000-01-01. For example, 1680825600 − 946684800 =
  // 734140800.
  EXPECT_EQ(734140800u, pkt.time);
  EXPECT_EQ(7, pkt.seq);
  ASSERT_EQ(6, pkt.payloadLen);
  EXPECT_EQ(0, std::memcmp(pkt.payload.get(), "status", 6));
  EXPECT_TRUE(pkt.verifyCheck());
  EXPECT_EQ(kTestRecorder, rw.getLastPeerId());
  EXPECT_EQ(1u, rw.getReadCount());
  EXPECT_TRUE(log.has("R CO [status]")) << log.all();
  EXPECT_EQ(0, io.available());
}

// Frames are written by a second object, then fed to rw and read back, for payload lengths 0, 1,
// 512 and kMaxPayload. Each frame is len + kFrameOverhead bytes long. seq carries len cut to a
// uint8_t, so 512 arrives as 0.
TEST_F(PacketReaderWriterTest, WrittenFramesReadBackWhole) {
  const uint32_t recorder = 0x01000002;  // a writer whose id a reader accepts
  PacketReaderWriter writer;
  FakeIO wire;
  writer.init(recorder, &wire, &log);
  for (int len : {0, 1, 512, kMaxPayload}) {
    SCOPED_TRACE(len);
    std::vector<uint8_t> payload(static_cast<std::size_t>(len));
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 31 + len);
    MorvathPacket out;
    ASSERT_TRUE(out.setData(kPacketFilPart, 0, 0, static_cast<uint8_t>(len), payload.data(), len));
    wire.clearWritten();
    ASSERT_EQ(1, writer.write(out));
    ASSERT_EQ(static_cast<std::size_t>(len + kFrameOverhead), wire.written().size());
    io.feed(wire.written());
    MorvathPacket in;
    ASSERT_EQ(1, rw.read(in, false));
    EXPECT_EQ(recorder, in.from);
    EXPECT_EQ(len, in.payloadLen);
    EXPECT_EQ(static_cast<uint8_t>(len), in.seq);
    EXPECT_EQ(out.check, in.check);
    if (len > 0) {
      EXPECT_EQ(0, std::memcmp(payload.data(), in.payload.get(), payload.size()));
    }
  }
}

// A write always uses the writer's own id as the sender and the last peer read as the receiver,
// whatever the packet held. With no payload the frame is 21 bytes: a 17-byte header followed by a
// 4-byte check.
TEST_F(PacketReaderWriterTest, WritesCarryOwnIdAndTheLastPeerWhateverThePacketSaid) {
  clock.setSeconds(kEpoch2000);  // frame time 0
  PacketReaderWriter writer;
  writer.init(0x01000001, &io, &log);
  ASSERT_EQ(1, writer.writeSimple(kPacketAck, 0x12345678, 5));
  // No frame read yet: the receiver is 0.
  const std::vector<uint8_t> expected = {0x55, 0xFF, 0, 0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 5,
                                         0xFF, 0x00, 0x01, 0x51};
  EXPECT_EQ(expected, io.written());

  io.clearWritten();
  // After a frame from 0x02ABCDEF is read, the reply is addressed to that id. The from and to
  // fields are rewritten in the reply object itself.
  readGood(makeFrame(kPacketAck, 0x02ABCDEF, 1));
  MorvathPacket reply;
  reply.setHeader(kPacketNack, 0x77777777, 0x66666666, 2);
  ASSERT_EQ(1, rw.write(reply));
  EXPECT_EQ(kTestHub, reply.from);
  EXPECT_EQ(0x02ABCDEFu, reply.to);
  const std::vector<uint8_t> sent = io.written();
  ASSERT_EQ(21u, sent.size());
  EXPECT_EQ(kTestHub, getLe32(&sent[kFrameFromOffset]));
  EXPECT_EQ(0x02ABCDEFu, getLe32(&sent[kFrameToOffset]));
  EXPECT_EQ(reply.check, getLe32(&sent[17]));
  // The check covers exactly the 17 bytes in front of it.
  EXPECT_EQ(linkCheck(sent.data(), 17), reply.check);
}

// An empty ring read without blocking returns at once: no sleep is taken and no line is logged.
TEST_F(PacketReaderWriterTest, NonBlockingReadOfAnEmptyRingReturnsTwoAtOnce) {
  EXPECT_EQ(2, rw.read(pkt, false));
  EXPECT_TRUE(clock.sleeps().empty());
  EXPECT_TRUE(log.lines.empty());
}

// A blocking read that gets nothing returns 0. The packet keeps seq 42 and the sender of the last
// good frame, and only its type becomes kPacketBadPakt. The waits are 500 × 4000 µs = 2 s, then 20
// × 30000 µs = 0.6 s.
TEST_F(PacketReaderWriterTest, BlockingReadOfAnEmptyRingGivesUpAndKeepsTheLastGoodPacket) {
  readGood(makeFrame(kPacketCommand, kTestRecorder, 42, bytesOf("status")));
  clock.clearSleeps();
  EXPECT_EQ(0, rw.read(pkt, true));
  EXPECT_EQ(kPacketBadPakt, pkt.type);
  EXPECT_EQ(42, pkt.seq);
  EXPECT_EQ(kTestRecorder, pkt.from);

  // About 2 s waiting for bytes, then about 0.6 s looking for a header byte.
  const std::vector<int64_t> sleeps = clock.sleeps();
  ASSERT_GE(sleeps.size(), 520u);
  EXPECT_EQ(std::vector<int64_t>(500, 4000), std::vector<int64_t>(sleeps.begin(), sleeps.begin() + 500));
  EXPECT_EQ(std::vector<int64_t>(20, 30000), std::vector<int64_t>(sleeps.begin() + 500, sleeps.begin() + 520));
  EXPECT_TRUE(log.has("HEAD READ COUNTER=4 N=1")) << log.all();
  EXPECT_TRUE(log.has("     1 INCOMPLETE READ only 1 out of 17 bytes. ii=20")) << log.all();
  EXPECT_TRUE(log.has("     1 NOT ENOUGH HEADER BYTES... numbytes= 1 < 17")) << log.all();
}

// The two zero bytes in front of the frame are skipped. The log line gives that count and reports
// avail as the frame's length minus one.
TEST_F(PacketReaderWriterTest, SkipsLeadingGarbageToTheNextHeaderByte) {
  const std::vector<uint8_t> frame = makeFrame(kPacketCommand, kTestRecorder, 3, bytesOf("ok"));
  readGood(concat({0x00, 0x00}, frame));
  EXPECT_EQ(3, pkt.seq);
  const std::string expected =
      "Skipping bad bytes (0).  2 bad bytes. avail=" + std::to_string(frame.size() - 1);
  EXPECT_TRUE(log.has(expected)) << log.all();
}

// Sender ids from 0x01000000 to 0x03FFFFFF are accepted. An id outside that range is logged in
// decimal and in hex, and 0x6E756663 adds a hint about the telemetry device setting. After a
// refusal the packet is the last good seq-9 frame marked bad, the last peer is unchanged and the
// ring is empty. After an accept, the frame behind it is read next.
TEST_F(PacketReaderWriterTest, SenderIds) {
  struct Row {
    uint32_t id;
    bool good;
    std::vector<std::string> lines;
  };
  const Row rows[] = {
      {0x01000000, true, {}},
      {0x03FFFFFF, true, {}},
      {0x00FFFFFF, false, {"bad station id = 16777215 (  ffffff)"}},
      {0x04000000, false, {"bad station id = 67108864 ( 4000000)"}},
      {0x00000000, false, {"bad station id = 0 (       0)"}},
      {0x6E756663, false,
       {"bad station id = 1853187683 (6e756663)",
        "You may be using \"Telemetry->Device: 3G Modem.\"  Set it to \"Serial\""}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.id);
    readGood(makeFrame(kPacketAck, kTestRecorder, 9));
    log.lines.clear();
    // A good frame waits behind the one under test: a refused header empties
    // the ring, so it goes too.
    io.feed(concat(makeFrame(kPacketCommand, r.id, 10, bytesOf("x")),
                   makeFrame(kPacketAck, kTestRecorder, 11)));
    EXPECT_EQ(r.good ? 1 : 0, rw.read(pkt, false));
    if (r.good) {
      EXPECT_EQ(r.id, pkt.from);
      EXPECT_EQ(1, rw.read(pkt, false));
      continue;
    }
    for (const auto& line : r.lines) EXPECT_TRUE(log.has(line)) << log.all();
    EXPECT_EQ(kPacketBadPakt, pkt.type);
    EXPECT_EQ(9, pkt.seq);
    EXPECT_EQ(kTestRecorder, pkt.from);
    EXPECT_EQ(kTestRecorder, rw.getLastPeerId());
    EXPECT_EQ(0, io.available());
  }
}

// Three ways a frame can break: a payload length of 2100, past what any frame carries; a payload
// cut to 3 of its 6 bytes; and a check cut to 2 of its 4 bytes. Each one makes a blocking read
// return 0 and keeps the "last good" packet marked bad. The ring is also flushed exactly once, so
// the next non-blocking read finds it empty and returns 2.
TEST_F(PacketReaderWriterTest, BrokenFramesEmptyTheRingAndAreMarkedBad) {
  std::vector<uint8_t> noCheck = makeFrame(kPacketAck, kTestRecorder, 5);
  noCheck.resize(noCheck.size() - 2);
  std::vector<uint8_t> shortPayload = makeFrame(kPacketCommand, kTestRecorder, 5, bytesOf("status"));
  // 17 + 3 keeps the whole header and only 3 bytes of payload.
  shortPayload.resize(17 + 3);
  struct Row {
    const char* why;
    std::vector<uint8_t> bytes;
    std::string line;
  };
  const Row rows[] = {
      {"a payload longer than any frame carries",
       concat(makeFrame(kPacketCommand, kTestRecorder, 5, std::vector<uint8_t>(2100, 'a')),
              makeFrame(kPacketAck, kTestRecorder, 6)),
       "PacketReaderWriter.receivePayload() payloadLen=2100 this BAD"},
      {"the payload stops short", shortPayload, "BAD receivePayload.  p.payloadLen=6 n=3"},
      {"the check stops short", noCheck, "Bad XOR length n=2"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    readGood(makeFrame(kPacketCommand, kTestRecorder, 4, bytesOf("last good")));
    log.lines.clear();
    const int flushes = io.flushCount();
    io.feed(r.bytes);
    EXPECT_EQ(0, rw.read(pkt, true));
    EXPECT_TRUE(log.has(r.line)) << log.all();
    EXPECT_EQ(kPacketBadPakt, pkt.type);
    EXPECT_EQ(4, pkt.seq);
    ASSERT_EQ(9, pkt.payloadLen);
    EXPECT_EQ(0, std::memcmp(pkt.payload.get(), "last good", 9));
    EXPECT_EQ(0, io.available());
    EXPECT_EQ(flushes + 1, io.flushCount());
    EXPECT_EQ(2, rw.read(pkt, false));
  }
}

// A frame whose check is wrong must not reach the session: the packet it
// holds stays the last good one, so the recorder's resend of the broken
// frame is taken as new and not dropped as a repeat.
TEST_F(PacketReaderWriterTest, BadCheckLeavesTheLastGoodPacketAndTheNextFrameIsRead) {
  readGood(makeFrame(kPacketMinSeed, kTestRecorder, 1, sharedRecord("IU.COLA.00.LHZ.steim2.512.mseed")));
  const MorvathPacket lastGood = pkt;

  // This frame comes from a different, accepted id, so the test can show that the bad frame's
  // sender is never taken as the last peer.
  std::vector<uint8_t> broken = makeFrame(kPacketMinSeed, 0x01000077, 2, sharedRecord("IU.COLA.00.LHZ.steim2.512.mseed", 1));
  ASSERT_GT(broken.size(), 100u);
  // Byte 100 lies inside the 512-byte payload, after the 17-byte header, so only the check can
  // reveal the change.
  broken[100] ^= 0x01;  // a flipped bit on the way
  const std::vector<uint8_t> resend =
      makeFrame(kPacketMinSeed, kTestRecorder, 2, sharedRecord("IU.COLA.00.LHZ.steim2.512.mseed", 1));
  io.feed(concat(broken, resend));

  // Unlike a broken frame, a bad check leaves the packet's type unchanged as well. The ring is not
  // flushed, so the resend behind it is read next.
  EXPECT_EQ(0, rw.read(pkt, false));
  EXPECT_EQ(lastGood.type, pkt.type);
  EXPECT_EQ(lastGood.seq, pkt.seq);
  EXPECT_EQ(lastGood.from, pkt.from);
  EXPECT_EQ(lastGood.check, pkt.check);
  ASSERT_EQ(lastGood.payloadLen, pkt.payloadLen);
  EXPECT_EQ(0, std::memcmp(lastGood.payload.get(), pkt.payload.get(), pkt.payloadLen));
  EXPECT_EQ(kTestRecorder, rw.getLastPeerId());
  EXPECT_TRUE(log.has("BAD MORVATH XOR32 in above packet")) << log.all();
  EXPECT_EQ(static_cast<int>(resend.size()), io.available());  // nothing flushed
  const std::string miniseed = miniseedLogText(base.dir());
  EXPECT_NE(std::string::npos, miniseed.find(" MI ")) << miniseed;
  EXPECT_NE(std::string::npos, miniseed.find(" BAD MORVATH XOR32\n")) << miniseed;

  ASSERT_EQ(1, rw.read(pkt, false));
  EXPECT_EQ(2, pkt.seq);
  EXPECT_EQ(512, pkt.payloadLen);
  EXPECT_TRUE(pkt.verifyCheck());
}

// With only 10 of the 17 header bytes present, the header read is tried four times, each time
// logging N=10. Then the read gives up with 0, and a 400000 µs wait appears among the sleeps.
TEST_F(PacketReaderWriterTest, ShortHeaderIsGivenUpAfterItsRetries) {
  const std::vector<uint8_t> frame = makeFrame(kPacketAck, kTestRecorder, 1);
  io.feed(std::vector<uint8_t>(frame.begin(), frame.begin() + 10));
  EXPECT_EQ(0, rw.read(pkt, true));
  EXPECT_EQ(kPacketBadPakt, pkt.type);
  for (int attempt = 1; attempt <= 4; ++attempt) {
    EXPECT_TRUE(log.has("HEAD READ COUNTER=" + std::to_string(attempt) + " N=10")) << log.all();
  }
  EXPECT_TRUE(log.has("     0 INCOMPLETE READ only 10 out of 17 bytes. ii=1")) << log.all();
  EXPECT_TRUE(log.has("     0 NOT ENOUGH HEADER BYTES... numbytes= 10 < 17")) << log.all();
  const std::vector<int64_t> sleeps = clock.sleeps();
  EXPECT_NE(sleeps.end(), std::find(sleeps.begin(), sleeps.end(), 400000));
}

// Type 0 is no packet type, but a frame of it with a right check still
// counts as good; the console notes it with both checks.
TEST_F(PacketReaderWriterTest, TypeZeroWithARightCheckIsAcceptedAndNoted) {
  const std::vector<uint8_t> frame = makeFrame(0x00, kTestRecorder, 6, bytesOf("x"));
  const std::string check = std::to_string(getLe32(&frame[frame.size() - 4]));
  // A PrintCapture(1) turns console printing on, so the "HUH?" line, which shows the computed and
  // the received check, can be read back.
  PrintCapture console(1);
  io.feed(frame);
  ASSERT_EQ(1, rw.read(pkt, false));
  EXPECT_EQ(0, pkt.type);
  EXPECT_EQ(6, pkt.seq);
  EXPECT_EQ(kTestRecorder, rw.getLastPeerId());
  EXPECT_EQ("HUH? " + check + "=" + check + "\n", console.text());
}

// After a command "? key" or "key=value" is written, a command answer that starts with "nil"
// becomes "key=nil" plus a terminating zero byte. For example, "gain" gives 9 bytes. No key is
// remembered when it is shorter than 2 characters, when the query is plain text, or when the query
// is 32 bytes long. A kPacketReqFile answer, or an answer "ni", stays as it is.
TEST_F(PacketReaderWriterTest, NilAnswerIsCompletedWithTheLastQueryKey) {
  struct Row {
    const char* sent;
    uint8_t answerType;
    const char* answer;
    std::string expected;
  };
  const Row rows[] = {
      {"? gain", kPacketCommand, "nil", std::string("gain=nil\0", 9)},
      {"gain=4", kPacketCommand, "nil", std::string("gain=nil\0", 9)},
      {"? gain", kPacketCommand, "nil here", std::string("gain=nil\0", 9)},
      {"dummy", kPacketCommand, "nil", "nil"},
      {"dummy=5", kPacketCommand, "nil", std::string("dummy=nil\0", 10)},  // the last rule decides
      {"? g", kPacketCommand, "nil", "nil"},                               // a key needs 2 characters
      {"status", kPacketCommand, "nil", "nil"},
      {"? abcdefghijklmnopqrstuvwxyz0123", kPacketCommand, "nil", "nil"},  // 32 bytes: not remembered
      {"? gain", kPacketReqFile, "nil", "nil"},
      {"? gain", kPacketCommand, "ni", "ni"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.sent) + " / " + r.answer);
    // A new object for each row keeps one row's remembered key out of the next.
    PacketReaderWriter fresh;
    fresh.init(kTestHub, &io, &log);
    MorvathPacket query;
    query.setText(kPacketCommand, 0, 0, 1, r.sent);
    ASSERT_EQ(1, fresh.write(query));
    io.feed(makeFrame(r.answerType, kTestRecorder, 2, bytesOf(r.answer)));
    MorvathPacket got;
    ASSERT_EQ(1, fresh.read(got, false));
    EXPECT_EQ(r.expected, std::string(reinterpret_cast<const char*>(got.payload.get()), got.payloadLen));
  }
}

// A payload one byte past kMaxPayload is refused before any byte is sent, and the write and byte
// counts stay the same.
TEST_F(PacketReaderWriterTest, OversizedPacketsAreNotWritten) {
  MorvathPacket big;
  big.type = kPacketCommand;
  ASSERT_NE(nullptr, big.allocPayload(kMaxPayload + 1));
  EXPECT_EQ(0, rw.write(big));
  EXPECT_TRUE(io.written().empty());
  EXPECT_EQ(0u, rw.getWriteCount());
  EXPECT_EQ(0u, rw.getBytesSent());
}

// If the transport takes part of a frame, here 5 bytes or 1 byte, the rest is sent and the whole
// frame arrives. If the transport takes nothing or fails, write returns 0 and the counts stay the
// same.
TEST_F(PacketReaderWriterTest, ShortWritesAreFinishedAndFailedWritesReported) {
  struct Row {
    const char* why;
    void (*fault)(FakeIO&);
    int result;
  };
  const Row rows[] = {
      {"transport takes 5 bytes, then the rest", [](FakeIO& w) { w.shortNextWrite(5); }, 1},
      {"transport takes 1 byte, then the rest", [](FakeIO& w) { w.shortNextWrite(1); }, 1},
      {"transport takes nothing", [](FakeIO& w) { w.shortNextWrite(0); }, 0},
      {"transport fails", [](FakeIO& w) { w.failNextWrite(); }, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    io.clearWritten();
    const uint32_t writes = rw.getWriteCount();
    const uint32_t sentBytes = rw.getBytesSent();
    MorvathPacket out;
    out.setText(kPacketCommand, 0, 0, 3, "stream 4");
    r.fault(io);
    EXPECT_EQ(r.result, rw.write(out));
    if (r.result == 1) {
      // out.time is passed along because write stamped the send time into out.
      const std::vector<uint8_t> expected = makeFrame(kPacketCommand, kTestHub, 3, bytesOf("stream 4"), 0, out.time);
      EXPECT_EQ(expected, io.written());
      EXPECT_EQ(writes + 1, rw.getWriteCount());
    } else {
      EXPECT_EQ(writes, rw.getWriteCount());
      EXPECT_EQ(sentBytes, rw.getBytesSent());
    }
  }
}

// Bytes sent and received are added up per hour and written out only when a write falls in a later
// hour. For example, two 21-byte acks give 42 sent, and one 26-byte frame is received. At 00:00:05
// the row for the 23:00 hour goes into the April file and the counts restart with the new ack, at
// 21 sent and 0 received. The next hour's row goes into the May file.
TEST_F(PacketReaderWriterTest, HourlyByteCountsRollOverWithTheHour) {
  clock.set(1682896200LL * kMicros);  // 2023-04-30 23:10:00 UTC
  const std::string csv = base.dir().path() + "log/sendreceive.202304.AB01.01000001.csv";
  ASSERT_EQ(1, rw.writeSimple(kPacketAck, 0, 1));
  readGood(makeFrame(kPacketCommand, kTestRecorder, 2, bytesOf("status")));  // 16 + 6 + 4 bytes
  clock.advance(40 * 60 * kMicros);                                          // 23:50
  ASSERT_EQ(1, rw.writeSimple(kPacketAck, 0, 2));
  EXPECT_FALSE(std::filesystem::exists(csv));
  EXPECT_EQ(42u, rw.getBytesSent());

  clock.advance(10 * 60 * kMicros + 5 * kMicros);  // 2023-05-01 00:00:05
  ASSERT_EQ(1, rw.writeSimple(kPacketAck, 0, 3));
  EXPECT_EQ("2023-04-30 23:00,AB01.01000001,FakeIO,42,26\n", readWholeFile(csv));
  EXPECT_EQ(21u, rw.getBytesSent());
  EXPECT_EQ(0u, rw.getBytesReceived());

  clock.advance(3600 * kMicros);  // 01:00:05
  ASSERT_EQ(1, rw.writeSimple(kPacketAck, 0, 4));
  EXPECT_EQ("2023-05-01 00:00,AB01.01000001,FakeIO,21,0\n",
            readWholeFile(base.dir().path() + "log/sendreceive.202305.AB01.01000001.csv"));
}

// Other programs read the counts: the file gets mode 0666 whatever the umask.
TEST_F(PacketReaderWriterTest, HourlyByteCountFileIgnoresTheUmask) {
  clock.set(1682896200LL * kMicros);  // 2023-04-30 23:10:00 UTC
  const std::string csv = base.dir().path() + "log/sendreceive.202304.AB01.01000001.csv";
  ASSERT_EQ(1, rw.writeSimple(kPacketAck, 0, 1));
  // Under umask 027 a plain create would give 0640. The write an hour later creates the file under
  // this mask, yet the file must still end up 0666.
  const mode_t savedMask = umask(027);
  clock.advance(3600 * kMicros);
  const int written = rw.writeSimple(kPacketAck, 0, 2);
  umask(savedMask);
  ASSERT_EQ(1, written);
  struct stat st {};
  ASSERT_EQ(0, stat(csv.c_str(), &st));
  EXPECT_EQ(0666u, st.st_mode & 0777u);
}

// rw and fresh share io and log, so the captured lines come from both. At verbosity -1 only the
// received command is logged. At 0 the sent and received acks are added in short form, and at 1
// all three lines use the long form.
TEST_F(PacketReaderWriterTest, TraceLinesFollowTheVerbosity) {
  struct Row {
    int verbosity;
    std::vector<std::string> lines;
  };
  const Row rows[] = {
      {-1, {"R CO [status]"}},
      {0, {"R CO [status]", "S AC", "R AC"}},
      {1,
       {"     3 R COMMAND 8A ln=  6 seq=004 [status]", "     3 S ACK     FF ln=  0 seq=004",
        "     2 R ACK     FF ln=  0 seq=005"}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.verbosity);
    PacketReaderWriter fresh;
    fresh.init(kTestHub, &io, &log);
    io.feed(makeFrame(kPacketAck, kTestRecorder, 3));
    ASSERT_EQ(1, fresh.read(pkt, false));
    log.setVerbose(r.verbosity);
    log.lines.clear();
    readGood(makeFrame(kPacketCommand, kTestRecorder, 4, bytesOf("status")));
    ASSERT_EQ(1, rw.writeSimple(kPacketAck, 0, 4));
    io.feed(makeFrame(kPacketAck, kTestRecorder, 5));
    ASSERT_EQ(1, fresh.read(pkt, false));
    EXPECT_EQ(r.lines, log.lines);
    log.setVerbose(0);
  }
  // Kept apart from the loop: rw's own counts run on between rows.
  log.lines.clear();
  log.setVerbose(0);
  PacketReaderWriter counted;
  counted.init(kTestHub, &io, &log);
  for (int i = 0; i < 50; ++i) ASSERT_EQ(1, counted.writeSimple(kPacketAck, 0, 1));
  // 50 writes at verbosity 0 log only 49 lines.
  EXPECT_EQ(49u, log.lines.size());  // the 50th is a verbose-only long line
}

// With no transport, init, read and writeIdentify each log one line, and read and writeIdentify
// return 0. disconnect adds no line.
TEST_F(PacketReaderWriterTest, NoTransportIsReportedNotUsed) {
  PacketReaderWriter none;
  none.init(kTestHub, nullptr, &log);
  EXPECT_EQ(0, none.read(pkt, true));
  EXPECT_EQ(0, none.writeIdentify(kTestRecorder));
  none.disconnect();
  EXPECT_EQ((std::vector<std::string>{"NULL io in PacketReaderWriter.init()",
                                      "NULL io in PacketReaderWriter.read",
                                      "io is NULL in PacketReaderWriter.write"}),
            log.lines);
}

TEST_F(PacketReaderWriterTest, DisconnectClosesTheTransport) {
  rw.disconnect();
  EXPECT_TRUE(log.has("disconnect"));
  EXPECT_FALSE(io.isConnected());
}

// The transport's own read thread fills the ring while the session thread
// reads frames out of it: every frame arrives whole and in order.
TEST(PacketReaderWriterThreads, FramesFedThroughAReadThreadArriveInOrder) {
  TempBase base;
  // The FakeIO is built in threaded mode, where bytes given to feedDevice reach the ring through
  // the transport's own read thread.
  FakeIO io(true);
  ASSERT_TRUE(io.connect());
  CaptureLog log("threads");
  log.setVerbose(-1);
  PacketReaderWriter rw;
  rw.init(kTestHub, &io, &log);
  std::vector<uint8_t> stream;
  constexpr int kFrames = 120;
  for (int i = 0; i < kFrames; ++i) {
    stream = concat(stream, makeFrame(kPacketMinSeed, kTestRecorder, static_cast<uint8_t>(i),
                                      sharedRecord("IU.COLA.00.LHZ.steim2.512.mseed", i % 36)));
  }
  // The recorder side: bytes arrive in uneven pieces, as from a socket.
  std::thread recorder([&io, &stream] {
    for (std::size_t fed = 0; fed < stream.size();) {
      // Pieces of 700 to 999 bytes are shorter than two frames, so frames are split across feeds
      // at varying points. The 0.5 ms pause often leaves the reader with only part of a frame.
      const std::size_t n = std::min<std::size_t>(700 + fed % 300, stream.size() - fed);
      io.feedDevice(stream.data() + fed, n);
      fed += n;
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  });
  MorvathPacket pkt;
  for (int i = 0; i < kFrames; ++i) {
    const int result = rw.read(pkt, true);
    EXPECT_EQ(1, result) << "frame " << i << "\n" << log.all();
    // Stopping at the first failure keeps one lost frame from producing a failure for every frame
    // after it.
    if (result != 1) break;
    EXPECT_EQ(static_cast<uint8_t>(i), pkt.seq);
    EXPECT_EQ(512, pkt.payloadLen);
  }
  // The feeding thread is joined before io is closed, so it never writes into a closed transport.
  recorder.join();
  io.close();
}
