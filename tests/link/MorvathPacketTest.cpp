/*
 * Checks the link frame type and its helpers: the linkCheck checksum, the byte layout of the frame
 * header, and what the check covers. Also checked are copy ownership of payloads, the size limits
 * of the payload setters, epoch-2000 time conversion and 8-bit sequence wrap. The readers that
 * pull trigger records, file parts and miniSEED header fields out of payloads are run on real
 * 512-byte records and on truncated ones. The trace text formatters are checked for exact output,
 * per-level selection and staying within their buffers. FakeClock fixes the time that setText
 * stamps and that the trace lags are measured against. QuietConsole silences what the readers
 * print on bad input.
 */
#include "link/MorvathPacket.h"

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/ConsoleCapture.h"
#include "support/FakeClock.h"
#include "support/linkFrames.h"

namespace {

constexpr int64_t kMicros = 1000000;
// A real 512-byte Steim-2 record, read through sharedRecord, used by several tests.
constexpr const char* kColaLhz = "IU.COLA.00.LHZ.steim2.512.mseed";
// Start of the first IU.COLA record by its header (the README's .069539
// comes from a later blockette): 2010-02-27 06:50:00.0695 UTC.
constexpr int64_t kColaStart = 1267253400LL * kMicros + 69500;

// Builds a packet from raw payload bytes between the shared test recorder and hub; setData failing
// counts as a test failure.
MorvathPacket packetWith(uint8_t type, const std::vector<uint8_t>& payload, uint8_t seq = 0) {
  MorvathPacket p;
  EXPECT_TRUE(p.setData(type, kTestRecorder, kTestHub, seq, payload.data(), static_cast<int>(payload.size())));
  return p;
}

// Encodes a trigger record into its fixed-size wire form so the readers can be fed exact bytes.
std::vector<uint8_t> triggerPayload(uint32_t seconds, uint32_t micros, uint8_t channels, uint8_t type) {
  TriggerRecord r;
  r.seconds = seconds;
  r.micros = micros;
  r.channels = channels;
  r.type = type;
  uint8_t bytes[kTriggerRecordSize];
  encodeTriggerRecord(r, bytes);
  return std::vector<uint8_t>(bytes, bytes + sizeof bytes);
}

}  // namespace

// Each byte enters the top byte after the running value turns right by eight bits. For 'abc':
// 0x61000000, then 0x62610000, then 0x63626100. So four whole bytes read back as a little-endian
// word.
TEST(LinkCheck, KnownValues) {
  struct Row {
    const char* why;
    std::vector<uint8_t> bytes;
    uint32_t check;
  };
  const Row rows[] = {
      {"nothing leaves zero", {}, 0x00000000},
      {"one byte ends in the top byte", {0x55}, 0x55000000},
      {"the rotation is to the right ('abc')", {'a', 'b', 'c'}, 0x63626100},
      {"four bytes read back little-endian", {1, 2, 3, 4}, 0x04030201},
      {"words combine by xor", {1, 2, 3, 4, 5, 6, 7, 8}, 0x0C040404},
      {"a whole ACK header", {0x55, 0xFF, 0, 0, 1, 0, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 5}, 0x500100FF},
      {"512 zero bytes", std::vector<uint8_t>(512, 0), 0x00000000},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    EXPECT_EQ(r.check, linkCheck(r.bytes.data(), r.bytes.size()));
  }
}

// The third argument continues a check from an earlier prefix. Splitting at any byte offset must
// give the same XOR of the little-endian words as a single pass.
TEST(LinkCheck, WholeWordsCheckToTheXorOfTheirWordsAndCanBeContinued) {
  std::mt19937 rng(7);
  for (int round = 0; round < 50; ++round) {
    std::vector<uint8_t> bytes(4 * (round + 1));
    for (auto& b : bytes) b = static_cast<uint8_t>(rng());
    uint32_t words = 0;
    for (std::size_t i = 0; i < bytes.size(); i += 4) words ^= getLe32(&bytes[i]);
    EXPECT_EQ(words, linkCheck(bytes.data(), bytes.size()));
    // Any split point gives the same answer when the check is carried on.
    const std::size_t cut = rng() % bytes.size();
    EXPECT_EQ(words, linkCheck(bytes.data() + cut, bytes.size() - cut, linkCheck(bytes.data(), cut)));
  }
}

TEST(MorvathPacket, AckFrameIsByteExact) {
  MorvathPacket p;
  p.setHeader(kPacketAck, 0x01000001, 0x00000001, 5);
  p.time = 0;
  uint8_t head[kFrameHeaderSize];
  p.encodeHeader(head);
  // Byte 0 is 0x55 and byte 1 the type (0xFF). From is 0x01000001 little-endian at bytes 4..7, to
  // is 1 at 8..11, time 0 at 12..15, and seq 5 at byte 16. Bytes 2..3 stay zero with no payload.
  const std::vector<uint8_t> expected = {0x55, 0xFF, 0, 0, 1, 0, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 5};
  EXPECT_EQ(expected, std::vector<uint8_t>(head, head + sizeof head));
  // The check of these 17 header bytes equals the "whole ACK header" row of LinkCheck.KnownValues.
  EXPECT_EQ(0x500100FFu, p.computeCheck());
  p.check = 0x500100FF;
  EXPECT_TRUE(p.verifyCheck());

  MorvathPacket back;
  back.decodeHeader(head);
  EXPECT_EQ(kPacketAck, back.type);
  EXPECT_EQ(0x01000001u, back.from);
  EXPECT_EQ(1u, back.to);
  EXPECT_EQ(5, back.seq);
}

// Flipping one bit of any header field or one payload byte must change computeCheck, so none is
// left out of the check.
TEST(MorvathPacket, CheckCoversEveryHeaderFieldAndThePayload) {
  MorvathPacket base = packetWith(kPacketCommand, bytesOf("status"), 9);
  const uint32_t original = base.computeCheck();
  struct Row {
    const char* why;
    void (*change)(MorvathPacket&);
  };
  const Row rows[] = {
      {"type", [](MorvathPacket& p) { p.type = kPacketReqFile; }},
      {"from", [](MorvathPacket& p) { p.from ^= 0x100; }},
      {"to", [](MorvathPacket& p) { p.to ^= 1; }},
      {"time", [](MorvathPacket& p) { p.time ^= 1; }},
      {"seq", [](MorvathPacket& p) { p.seq ^= 1; }},
      {"payload byte", [](MorvathPacket& p) { p.payload[5] ^= 0x20; }},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    MorvathPacket changed = base;
    r.change(changed);
    EXPECT_NE(original, changed.computeCheck());
  }
}

// computeCheck treats a length above 10000 as no payload, matching the header-only check, and also
// resets payloadLen to 0 on the packet itself.
TEST(MorvathPacket, LengthAboveTenThousandIsCheckedAsZero) {
  MorvathPacket p;
  p.setHeader(kPacketCommand, kTestRecorder, kTestHub, 1);
  MorvathPacket headerOnly = p;
  p.payloadLen = 10001;
  EXPECT_EQ(headerOnly.computeCheck(), p.computeCheck());
  EXPECT_EQ(0, p.payloadLen);
}

// Known types give seven-character names padded with spaces. Unknown types print as UNKNOWN(0x..)
// in lower-case hex. shortName follows type even when type is assigned directly.
TEST(MorvathPacket, TypeNamesArePaddedToSevenCharacters) {
  struct Row {
    uint8_t type;
    const char* name;
    const char* shortName;
  };
  const Row rows[] = {
      {0x81, "TRIGGER", "TR"}, {0x84, "REQFTIM", "RE"}, {0x85, "RSPFNAM", "RS"},
      {0x86, "REQFILE", "RE"}, {0x87, "FILPART", "FI"}, {0x88, "MINSEED", "MI"},
      {0x89, "STARTSF", "ST"}, {0x8A, "COMMAND", "CO"}, {0x8B, "FLASH  ", "FL"},
      {0xAA, "BADPAKT", "BA"}, {0xFB, "IDENTIF", "ID"}, {0xFC, "IDEN_NL", "ID"},
      {0xFD, "LINK_IN", "LI"}, {0xFE, "NACK   ", "NA"}, {0xFF, "ACK    ", "AC"},
      {0x00, "UNKNOWN(0x00)", "UN"}, {0x8C, "UNKNOWN(0x8c)", "UN"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    MorvathPacket p;
    p.type = r.type;
    EXPECT_STREQ(r.name, p.typeName());
    EXPECT_STREQ(r.shortName, p.shortName);
  }
}

// b is copy-constructed and c assigned over a packet that already had its own payload. Changing a
// afterwards must not show in either, so each copy holds its own payload bytes. The context
// pointer, local and seq are carried over as they are.
TEST(MorvathPacket, CopiesOwnTheirPayloadAndCarryTheContext) {
  int marker = 0;
  MorvathPacket a = packetWith(kPacketCommand, bytesOf("gain=4"), 3);
  a.context = &marker;
  a.local = 1;
  MorvathPacket b(a);
  MorvathPacket c;
  c.setText(kPacketReqFile, 1, 2, 3, "/old/payload/to/free");
  c = a;
  a.payload[0] = 'X';
  for (MorvathPacket* copy : {&b, &c}) {
    EXPECT_EQ(6, copy->payloadLen);
    EXPECT_EQ(0, std::memcmp(copy->payload.get(), "gain=4", 6));
    EXPECT_EQ(&marker, copy->context);
    EXPECT_EQ(1, copy->local);
    EXPECT_EQ(3, copy->seq);
    EXPECT_EQ(kPacketCommand, copy->type);
  }
}

// kMaxPayload bytes is the most a setter takes. Anything longer, or a null source, is refused and
// leaves the packet's payload, length and seq as they were.
TEST(MorvathPacket, SettersRefusePayloadsThatNoFrameCarries) {
  QuietConsole quiet;
  FakeClock clock(1680877925LL * kMicros);
  MorvathPacket p = packetWith(kPacketCommand, bytesOf("kept"), 4);
  const std::string longest(kMaxPayload, 'x');
  const std::string tooLong(kMaxPayload + 1, 'x');
  // 70000 bytes: a length cut to 16 bits would have read 4464.
  const std::string huge(70000, 'x');
  for (const std::string* text : {&tooLong, &huge}) {
    SCOPED_TRACE(text->size());
    EXPECT_FALSE(p.setText(kPacketCommand, 1, 2, 3, text->c_str()));
    EXPECT_FALSE(p.setData(kPacketCommand, 1, 2, 3, text->data(), static_cast<int>(text->size())));
    EXPECT_EQ(4, p.payloadLen);
    EXPECT_EQ(4, p.seq);
    EXPECT_EQ(0, std::memcmp(p.payload.get(), "kept", 4));
  }
  EXPECT_FALSE(p.setText(kPacketCommand, 1, 2, 3, nullptr));
  EXPECT_FALSE(p.setData(kPacketCommand, 1, 2, 3, nullptr, 5));

  ASSERT_TRUE(p.setText(kPacketCommand, 1, 2, 3, longest.c_str()));
  EXPECT_EQ(kMaxPayload, p.payloadLen);
  // setText stamps time with the fake clock's seconds counted from 2000.
  EXPECT_EQ(toEpoch2000(1680877925), p.time);

  // A zero or negative length is accepted as an empty payload: the length becomes 0 and the buffer
  // null.
  ASSERT_TRUE(p.setData(kPacketCommand, 1, 2, 3, "abc", 0));
  EXPECT_EQ(0, p.payloadLen);
  EXPECT_EQ(nullptr, p.payload);
  EXPECT_TRUE(p.setData(kPacketCommand, 1, 2, 3, "abc", -4));
  EXPECT_EQ(0, p.payloadLen);
}

// Here the source lies inside the packet's own buffer: "now" at offset 7 of "reboot now".
TEST(MorvathPacket, SetDataMayTakeItsOwnPayload) {
  // A packet re-sent with part of its own text: the old payload is read
  // before it is freed (ASan reports the other order).
  MorvathPacket p = packetWith(kPacketCommand, bytesOf("reboot now"), 1);
  ASSERT_TRUE(p.setData(kPacketCommand, 1, 2, 3, p.payload.get() + 7, 3));
  EXPECT_EQ(3, p.payloadLen);
  EXPECT_EQ(0, std::memcmp(p.payload.get(), "now", 3));
  // The stored payload is followed by a zero byte, which lets setText read it back as a C string.
  EXPECT_EQ(0, p.payload[3]);
  ASSERT_TRUE(p.setText(kPacketCommand, 1, 2, 3, reinterpret_cast<const char*>(p.payload.get())));
  EXPECT_EQ(3, p.payloadLen);
  EXPECT_EQ(0, std::memcmp(p.payload.get(), "now", 3));
}

// Each call replaces the buffer. Zero bytes or 65536 (one past the u16 length) return null, and
// they also set the length to 0 and free the old buffer, so length and pointer never disagree.
TEST(MorvathPacket, AllocPayloadKeepsTheLengthAndTheBufferTogether) {
  MorvathPacket p;
  ASSERT_NE(nullptr, p.allocPayload(12));
  EXPECT_EQ(12, p.payloadLen);
  EXPECT_EQ(nullptr, p.allocPayload(0));
  EXPECT_EQ(0, p.payloadLen);
  EXPECT_EQ(nullptr, p.allocPayload(65536));  // does not fit the u16 length
  EXPECT_EQ(0, p.payloadLen);
  EXPECT_EQ(nullptr, p.payload);
}

// The epoch-2000 offset is 946684800 s: 1680825600 - 946684800 = 734140800. Times before 2000 wrap
// modulo 2^32, so 0 becomes 4294967296 - 946684800 = 3348282496. Sequence numbers wrap between 255
// and 0.
TEST(MorvathPacket, TimesAndSequenceNumbers) {
  EXPECT_EQ(734140800u, toEpoch2000(1680825600));  // 2023-04-07 00:00:00 UTC
  EXPECT_EQ(1680825600, fromEpoch2000(734140800));
  EXPECT_EQ(3348282496u, toEpoch2000(0));          // -946684800 as a u32
  EXPECT_EQ(0, nextSequence(255));
  EXPECT_EQ(255, prevSequence(0));
  EXPECT_EQ(5, nextSequence(4));
  EXPECT_EQ(3, prevSequence(4));
}

// A failed getTrigger (wrong packet type or one byte short) still sets type to 16, which
// triggerTypeName reports as UNKNOWN.
TEST(MorvathPacket, TriggerAndFilePartReaders) {
  TriggerRecord t;
  t.type = 3;
  EXPECT_FALSE(packetWith(kPacketCommand, triggerPayload(1, 2, 3, 4)).getTrigger(t));
  EXPECT_EQ(16, t.type);
  std::vector<uint8_t> shortTrigger = triggerPayload(1, 2, 3, 4);
  shortTrigger.pop_back();
  EXPECT_FALSE(packetWith(kPacketTrigger, shortTrigger).getTrigger(t));
  EXPECT_EQ(16, t.type);
  ASSERT_TRUE(packetWith(kPacketTrigger, triggerPayload(734140800, 123456, 0x07, 4)).getTrigger(t));
  EXPECT_EQ(734140800u, t.seconds);
  EXPECT_EQ(123456u, t.micros);
  EXPECT_EQ(0x07, t.channels);
  EXPECT_EQ(4, t.type);

  struct Row {
    const char* why;
    uint8_t type;
    int payloadLen;
    bool ok;
    int length;
  };
  // File parts carry a two-byte little-endian index (0x34, 0x12 reads 0x1234) followed by data of
  // length payloadLen - 2, capped at 1024. A bare index gives length 0, and one byte fails.
  const Row rows[] = {
      {"index alone ends a transfer", kPacketFilPart, 2, true, 0},
      {"ordinary part", kPacketFilPart, 514, true, 512},
      {"long parts are cut at 1024", kPacketFilPart, 2000, true, 1024},
      {"no room for the index", kPacketFilPart, 1, false, 0},
      {"not a file part", kPacketCommand, 100, false, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    std::vector<uint8_t> payload(static_cast<std::size_t>(r.payloadLen));
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 7);
    if (r.payloadLen >= 2) payload[0] = 0x34, payload[1] = 0x12;
    auto part = std::make_unique<FilePart>();
    EXPECT_EQ(r.ok, packetWith(r.type, payload).getFilePart(*part));
    if (!r.ok) continue;
    EXPECT_EQ(0x1234, part->index);
    EXPECT_EQ(r.length, part->length);
    EXPECT_EQ(0, std::memcmp(part->data, payload.data() + 2, static_cast<std::size_t>(r.length)));
  }
}

TEST(MorvathPacket, MiniSeedReadersReadRealRecords) {
  struct Row {
    const char* file;
    const char* station;
    const char* network;
    const char* location;
    const char* channel;
    double rate;
    int64_t start;
    int64_t end;
  };
  // End is start plus samples over rate: the COLA record's 112 samples at 1 Hz end 112 s after its
  // start, and the 40 Hz BHZ record ends 6.1 s after its start.
  const Row rows[] = {
      {kColaLhz, "COLA", "IU", "00", "LHZ", 1.0, kColaStart, kColaStart + 112 * kMicros},
      {"XX.TEST..BHZ.steim1.512.mseed", "TEST", "XX", "", "BHZ", 40.0, 1336780800LL * kMicros,
       1336780800LL * kMicros + 6100000},
      {"XX.TEST.00.BHZ.40hz.steim2.512.repacked.mseed", "TEST", "XX", "00", "BHZ", 40.0,
       1054174403LL * kMicros + 43400, 1054174403LL * kMicros + 43400 + 14 * kMicros},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.file);
    const std::vector<uint8_t> record = sharedRecord(r.file);
    ASSERT_EQ(512u, record.size());
    const MorvathPacket p = packetWith(kPacketMinSeed, record);
    // Sized for five station, two network, two location and three channel characters plus the
    // terminator.
    char station[6], network[3], location[3], channel[4];
    EXPECT_TRUE(p.getMiniSeedCodes(station, network, location));
    EXPECT_STREQ(r.station, station);
    EXPECT_STREQ(r.network, network);
    EXPECT_STREQ(r.location, location);
    EXPECT_TRUE(p.getMiniSeedChannel(channel));
    EXPECT_STREQ(r.channel, channel);
    EXPECT_EQ(r.rate, p.getSampleRate());
    EXPECT_EQ(r.start, p.getStartHpTime());
    EXPECT_EQ(r.end, p.getEndHpTime());
    EXPECT_EQ(toEpoch2000(static_cast<time_t>(r.start / kMicros)), p.getStartSeconds2000());
    MSTrace trace;
    p.getMSRecord(trace);
    EXPECT_STREQ(r.station, trace.station);
    EXPECT_STREQ(r.channel, trace.channel);
    EXPECT_EQ(r.start, trace.starttime);
  }

  // The same record two bytes into a file part names its channel too.
  const MorvathPacket part = packetWith(kPacketFilPart, concat({1, 0}, sharedRecord(kColaLhz)));
  char channel[4];
  EXPECT_TRUE(part.getMiniSeedChannel(channel));
  EXPECT_STREQ("LHZ", channel);
  const MorvathPacket command = packetWith(kPacketCommand, std::vector<uint8_t>(100, 'a'));
  EXPECT_TRUE(command.getMiniSeedChannel(channel));
  EXPECT_STREQ("???", channel);
  EXPECT_EQ(0u, command.getStartSeconds2000());
}

TEST(MorvathPacket, StartSeconds2000OfAKnownDay) {
  std::vector<uint8_t> record = sharedRecord("XX.TEST..BHZ.steim1.512.mseed");
  ASSERT_EQ(512u, record.size());
  // Big-endian BTIME: 2023, day 97 (April 7th), 00:00:00.0000.
  const uint8_t btime[10] = {0x07, 0xE7, 0x00, 0x61, 0, 0, 0, 0, 0, 0};
  std::memcpy(&record[20], btime, sizeof btime);
  EXPECT_EQ(734140800u, packetWith(kPacketMinSeed, record).getStartSeconds2000());
}

// A short MINSEED from the wire must not make any reader look past the
// payload (under AddressSanitizer the payload buffer ends at payloadLen + 1).
TEST(MorvathPacket, MiniSeedReadersStopAtShortPayloads) {
  QuietConsole quiet;
  const std::vector<uint8_t> record = sharedRecord(kColaLhz);
  ASSERT_EQ(512u, record.size());
  // Every length up to 48 is too short. Each reader must then fail or return zeros and fill its
  // strings with "" (the channel with "!!!"), and the trace formatters must not read past the
  // payload.
  for (int len : {0, 1, 7, 20, 29, 30, 35, 36, 48}) {
    SCOPED_TRACE(len);
    for (uint8_t type : {kPacketMinSeed, kPacketFilPart}) {
      const MorvathPacket p =
          packetWith(type, std::vector<uint8_t>(record.begin(), record.begin() + len));
      char station[6] = "x", network[3] = "x", location[3] = "x", channel[4] = "";
      EXPECT_FALSE(p.getMiniSeedCodes(station, network, location));
      EXPECT_STREQ("", station);
      EXPECT_STREQ("", network);
      EXPECT_STREQ("", location);
      EXPECT_FALSE(p.getMiniSeedChannel(channel));
      EXPECT_STREQ("!!!", channel);
      EXPECT_EQ(0.0, p.getSampleRate());
      EXPECT_EQ(0, p.getStartHpTime());
      EXPECT_EQ(0, p.getEndHpTime());
      // A short MINSEED reports the epoch-2000 value of time 0 (the wrapped 3348282496), while a
      // short FILPART reports 0.
      EXPECT_EQ(type == kPacketMinSeed ? toEpoch2000(0) : 0u, p.getStartSeconds2000());
      MSTrace trace;
      p.getMSRecord(trace);
      EXPECT_EQ(0, trace.starttime);
      EXPECT_STREQ("", trace.station);
      MorvathPacket copy = p;
      char out[MorvathPacket::kTraceSize];
      copy.toLongString(out);
      copy.toShortString(out);
    }
  }
  // 49 bytes are the fewest from which the start time is read in full.
  const MorvathPacket shortest =
      packetWith(kPacketMinSeed, std::vector<uint8_t>(record.begin(), record.begin() + 49));
  EXPECT_EQ(kColaStart, shortest.getStartHpTime());
}

TEST(MorvathPacket, TraceTexts) {
  // The clock stands 2.5 s after the trigger below and 400000000.25 s after
  // the record's start: far enough that single precision could not keep
  // the hundredths.
  const int64_t triggerMicros = (734140800LL + kEpoch2000) * kMicros + 123456;
  FakeClock clock(triggerMicros + 2500000);
  std::vector<uint8_t> flash = {7, 0, 0, 0, 4, 3, 2, 1, 'x', 'y', 'z'};
  std::vector<uint8_t> startFile = {0xD2, 0x04, 0, 0, 0xEF, 0xBE, 0xAD, 0xDE, 'a', '.', 't', 'x', 't'};
  struct Row {
    const char* why;
    uint8_t type;
    std::vector<uint8_t> payload;
    uint8_t seq;
    const char* longText;
    const char* shortText;
  };
  // The long form is the padded type name, hex type, "ln=" with width three, and "seq=" with three
  // digits, then the payload in a per-type form. Unprintable bytes show as '~'. FLASH shows its
  // index and check, STARTSF its little-endian size (0x04D2 = 1234), CRC and name, and a trigger
  // its lag behind the clock (2.50 s). Short unknown text is cut to ten characters.
  const Row rows[] = {
      {"header only", kPacketAck, {}, 5, "ACK     FF ln=  0 seq=005", "AC"},
      {"file text as it came", kPacketReqFile, bytesOf("/settings.ss"), 0,
       "REQFILE 86 ln= 12 seq=000 [/settings.ss]", "RE [/settings.ss]"},
      {"file part", kPacketFilPart, {3, 0, 'a', 'b', 1}, 0, "FILPART 87 ln=  5 seq=000 [3][ab~]", "FI 3"},
      {"file part without index", kPacketFilPart, {3}, 0, "FILPART 87 ln=  1 seq=000. TOO SHORT FOR INDEX.",
       "FI. TOO SHORT FOR INDEX."},
      {"command made printable", kPacketCommand, bytesOf("gain\x7f=4"), 0, "COMMAND 8A ln=  7 seq=000 [gain~=4]",
       "CO [gain~=4]"},
      {"flash", kPacketFlash, flash, 0, "FLASH   8B ln= 11 seq=000 007 x01020304 [xyz]", "FL [~~~~~~~~xyz]"},
      {"start of file", kPacketStartSf, startFile, 0,
       "STARTSF 89 ln= 13 seq=000 a.txt  size=1234 crc=deadbeef", "ST a.txt  size=1234 crc=deadbeef"},
      {"start of file too short", kPacketStartSf, {1, 2, 3}, 0, "STARTSF 89 ln=  3 seq=000 [TOO SHORT PAYLOAD]",
       "ST [TOO SHORT PAYLOAD]"},
      {"trigger", kPacketTrigger, triggerPayload(734140800, 123456, 0x07, 4), 3,
       "TRIGGER 81 ln= 12 seq=003 734140800=2023-04-07 00:00:00.123456 chns=07 4=STALTA TRIGGER lag=2.50",
       "TR 734140800=2023-04-07 00:00:00.123456 chns=07 4=STALTA TRIGGER lag=2.50"},
      {"trigger type above 15", kPacketTrigger, triggerPayload(734140800, 123456, 0x01, 20), 0,
       "TRIGGER 81 ln= 12 seq=000 734140800=2023-04-07 00:00:00.123456 chns=01 20=UNKNOWN lag=2.50",
       "TR 734140800=2023-04-07 00:00:00.123456 chns=01 20=UNKNOWN lag=2.50"},
      {"trigger too short", kPacketTrigger, {1, 2, 3}, 0, "TRIGGER 81 ln=  3 seq=000 ERROR Parsing Trigger packet.",
       "TR ERROR Parsing Trigger packet."},
      {"unknown type", 0x00, bytesOf("hello world!"), 0, "UNKNOWN(0x00) 00 ln= 12 seq=000 [hello world!]",
       "UN [hello worl]"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    MorvathPacket p = packetWith(r.type, r.payload, r.seq);
    char out[MorvathPacket::kTraceSize];
    EXPECT_STREQ(r.longText, p.toLongString(out));
    EXPECT_STREQ(r.shortText, p.toShortString(out));
  }

  // The lag must print 400000000.25, which needs more precision than single-precision floats hold
  // at that size.
  clock.set(kColaStart + 400000000LL * kMicros + 250000);
  MorvathPacket record = packetWith(kPacketMinSeed, sharedRecord(kColaLhz), 7);
  char out[MorvathPacket::kTraceSize];
  EXPECT_STREQ("MINSEED 88 ln=512 seq=007 112smp 2010,058,06:50:00.0695 COLA:IU:LHZ lag=400000000.25",
               record.toLongString(out));
  // The short MINSEED form keeps only minutes, seconds and milliseconds of the start, plus the
  // channel.
  EXPECT_STREQ("MI 50:00.069 LHZ", record.toShortString(out));
}

TEST(MorvathPacket, TriggerTypeNames) {
  struct Row {
    unsigned type;
    const char* name;
  };
  // Types 0 to 10 have names, 11 to 15 print as their number, and anything from 16 up is UNKNOWN.
  const Row rows[] = {
      {0, "HIGH TEMPERATURE"},    {1, "LOW MEMORY"},          {2, "LOW VOLTAGE"},
      {3, "HIGH LEVEL TRIGGER"},  {4, "STALTA TRIGGER"},      {5, "LOW LEVEL TRIGGER"},
      {6, "WAVE_TRIGGER"},        {7, "LEVEL 2 TRIGGER"},     {8, "BROADCAST TRIGGER"},
      {9, "MYSTERY TRIGGER 09"},  {10, "MYSTERY TRIGGER 10"}, {11, "11"},
      {12, "12"},                 {13, "13"},                 {14, "14"},
      {15, "15"},                 {16, "UNKNOWN"},            {255, "UNKNOWN"},
      {1000, "UNKNOWN"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.type);
    EXPECT_STREQ(r.name, triggerTypeName(r.type));
  }
}

TEST(MorvathPacket, TraceLevels) {
  FakeClock clock;
  struct Row {
    uint8_t type;
    std::vector<uint8_t> payload;
    int level;
    const char* text;
  };
  // Level 0 gives the short form and 1 or 2 the long one. Level -1 gives the short form except for
  // ACK, FILPART and MINSEED, which give "". Levels 3 and -2 leave the buffer as it was.
  const Row rows[] = {
      {kPacketAck, {}, 0, "AC"},
      {kPacketAck, {}, 1, "ACK     FF ln=  0 seq=000"},
      {kPacketAck, {}, 2, "ACK     FF ln=  0 seq=000"},
      {kPacketAck, {}, -1, ""},
      {kPacketFilPart, {1, 0}, -1, ""},
      {kPacketMinSeed, sharedRecord(kColaLhz), -1, ""},
      {kPacketNack, {}, -1, "NA"},
      {kPacketCommand, bytesOf("status"), -1, "CO [status]"},
      {kPacketCommand, bytesOf("status"), 3, "left alone"},
      {kPacketCommand, bytesOf("status"), -2, "left alone"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::to_string(r.type) + " at level " + std::to_string(r.level));
    MorvathPacket p = packetWith(r.type, r.payload);
    char out[MorvathPacket::kTraceSize] = "left alone";
    EXPECT_STREQ(r.text, p.toString(out, r.level));
  }
}

// Whatever a payload holds, no trace grows past 348 characters or the
// buffer it is given.
TEST(MorvathPacket, TracesStayWithinTheirBuffers) {
  QuietConsole quiet;
  FakeClock clock;
  std::mt19937 rng(11);
  // Random bytes of the largest allowed size, alone and behind a real record header, so every
  // formatter meets both garbage and a plausible miniSEED start.
  std::vector<uint8_t> noise(kMaxPayload);
  for (auto& b : noise) b = static_cast<uint8_t>(rng());
  std::vector<uint8_t> recordAndNoise = concat(sharedRecord(kColaLhz), noise);
  recordAndNoise.resize(kMaxPayload);
  const uint8_t types[] = {0x00, 0x42, kPacketTrigger, kPacketReqFTim, kPacketRspFNam, kPacketReqFile,
                           kPacketFilPart, kPacketMinSeed, kPacketStartSf, kPacketCommand, kPacketFlash,
                           kPacketBadPakt, kPacketIdentif, kPacketAck};
  for (uint8_t type : types) {
    for (const auto* payload : {&noise, &recordAndNoise}) {
      SCOPED_TRACE(static_cast<int>(type));
      MorvathPacket p = packetWith(type, *payload);
      // Ten spare bytes prefilled with '#' let the bounded calls show whether they would run past
      // kTraceSize - 1 characters even when given more room.
      char out[MorvathPacket::kTraceSize + 10];
      std::memset(out, '#', sizeof out);
      EXPECT_LE(std::strlen(p.toLongString(out, sizeof out)), MorvathPacket::kTraceSize - 1);
      EXPECT_LE(std::strlen(p.toShortString(out, sizeof out)), MorvathPacket::kTraceSize - 1);
      // Called without a size, the formatter keeps to this array's own 10 bytes, so at most 9
      // characters.
      char tiny[10];
      EXPECT_LE(std::strlen(p.toLongString(tiny)), 9u);
      EXPECT_LE(std::strlen(p.describeStartFile()), MorvathPacket::kTextSize - 1);
    }
  }
}

TEST(MorvathPacket, PayloadText) {
  MorvathPacket p = packetWith(kPacketCommand, {'a', 0, 'b', 0x7F, 0x20, 'c'});
  struct Row {
    int offset;
    int max;
    const char* text;
  };
  // payloadText(offset, max, out) copies up to max bytes from offset, shows 0x00 and 0x7F as '~',
  // and keeps the space. An offset at or past the end, a negative one, or a max of 0 gives "".
  const Row rows[] = {
      {0, 39, "a~b~ c"}, {0, 3, "a~b"}, {4, 39, " c"}, {6, 39, ""}, {60, 39, ""}, {-1, 39, ""}, {0, 0, ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::to_string(r.offset) + "/" + std::to_string(r.max));
    char out[40];
    EXPECT_STREQ(r.text, p.payloadText(r.offset, r.max, out));
  }
  // A 3-byte buffer caps the result at two characters whatever max says.
  char small[3];
  EXPECT_STREQ("a~", p.payloadText(0, 39, small));
}
