/*
 * Checks how trigger packets become XML trigger records under a path template, when the
 * minimum-interval rule accepts or rejects them, how peak records attach to threshold triggers,
 * and how trigger packets are broadcast into other stations' upload folders. The fixture points
 * the hub globals at a temporary folder, starts a fake clock a quarter second after the event, and
 * gives the Trigger a verbose log whose file the tests read back. Packets come from triggerPacket,
 * which encodes a TriggerRecord into a trigger packet. Tests drive processTrigger, writePeakTrig,
 * broadcast and the static record writers. They compare resulting files, modes, mtimes and log
 * lines exactly, including the refusals for planted links, full devices and missing templates.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "link/MorvathPacket.h"
#include "products/Trigger.h"
#include "server/HubGlobalsGuard.h"
#include "shared/Log.h"
#include "shared/files.h"
#include "shared/folderWalk.h"
#include "shared/folders.h"
#include "shared/printing.h"
#include "support/CaptureLog.h"
#include "support/FakeClock.h"
#include "support/FileSizeLimitScope.h"
#include "support/TempDir.h"
#include "support/files.h"
#include "support/utcTm.h"
#include "support/xmllint.h"

namespace {

// Serial passed to processTrigger as the sender. triggerPacket writes the same value as a literal
// into every packet header, so both must change together.
constexpr uint32_t kSerial = 0x01000abc;

// 2023-04-07 12:34:56 UTC, in seconds since 2000 0x2bc2ca70.
const time_t kEvent = utcSeconds(2023, 4, 7, 12, 34, 56);

// Defaults give the packet used by most tests: the event second, 789012 µs (rendered as 56.789 in
// records) and channel byte 0x07.
MorvathPacket triggerPacket(int type, time_t unixSeconds = kEvent, uint32_t micros = 789012,
                            uint8_t channels = 0x07) {
  TriggerRecord record;
  // The record counts seconds from 2000, not from 1970, so the Unix time is converted before
  // encoding.
  record.seconds = toEpoch2000(unixSeconds);
  record.micros = micros;
  record.channels = channels;
  // Only real type numbers arrive here; IntervalRule maps its negative markers to 3 before
  // calling.
  record.type = static_cast<uint8_t>(type);
  uint8_t bytes[kTriggerRecordSize];
  encodeTriggerRecord(record, bytes);
  MorvathPacket p;
  p.setData(kPacketTrigger, 0x01000abc, 0, 0, bytes, kTriggerRecordSize);
  return p;
}

// Expected record for a type 4 packet at kEvent with the default 789012 µs, as processTrigger
// writes it for the codes NZ ABC 00 HHZ. The closing blank line keeps appended records apart.
const char* kStaltaRecord =
    "<trigger>\n"
    "  <station>ABC</station>\n"
    "  <network>NZ</network>\n"
    "  <location>00</location>\n"
    "  <channel>HHZ</channel>\n"
    "  <triggertype>4 STALTA TRIGGER</triggertype>\n"
    "  <time>2023-04-07 1234 56.789</time>\n"
    "</trigger>\n"
    "\n";

// tmp is declared before globals, and members are built in declaration order, so the temporary
// folder exists when HubGlobalsGuard is constructed from its path.
class TriggerTest : public ::testing::Test {
 protected:
  TriggerTest() : globals(tmp.path()), clock(kEvent * 1000000LL + 250000) {
    printFlag.store(0);
    // Broadcast packet files land under the temporary upload folder rather than in a real one.
    copyCut(uploadDir, (tmp.path() + "upload/").c_str());
    log.setVerbose(2);  // every line reaches the file at once
    trigger.setLog(&log);
    // A 10 s minimum interval, which RejectionMessage and IntervalRule measure against.
    trigger.setMinInterval(10);
    // Expands per packet: for kEvent and station ABC it gives trig/ABC/2023-04-07 1234 56 ABC.xml,
    // the same path recordPath builds.
    xmlTemplate = tmp.path() + "trig/%S/%Y-%M-%D %H%m %s %S";
  }

  void initTrigger(ArchiveFile* extra1 = nullptr, ArchiveFile* extra2 = nullptr) {
    trigger.init(xmlTemplate.c_str(), "", "", extra1, extra2);
  }

  // Builds the expected path independently with gmtime_r and strftime, so a fault in template
  // expansion shows as a mismatch instead of being repeated.
  std::string recordPath(const char* station = "ABC", time_t t = kEvent) const {
    char stamp[32];
    tm when;
    gmtime_r(&t, &when);
    strftime(stamp, sizeof stamp, "%Y-%m-%d %H%M %S", &when);
    return tmp.path() + "trig/" + station + "/" + stamp + " " + station + ".xml";
  }

  // The clock is moved to the packet time first, so the interval test sees "now" equal to the
  // event.
  bool process(int type, time_t at) {
    clock.setSeconds(at);
    return trigger.processTrigger(triggerPacket(type, at), "NZ", "ABC", "00", "HHZ", kSerial);
  }

  std::string logText() const { return readLogs(tmp.path(), "trig"); }

  TempDir tmp;
  HubGlobalsGuard globals;
  FakeClock clock;
  Log log{"trig"};
  Trigger trigger;
  std::string xmlTemplate;
};

}  // namespace

// The type text is the number followed by a name. Types 12 and 15 repeat the number, and 16, 20
// and 255 read UNKNOWN.
TEST(TriggerTypeText, NumberAndName) {
  struct Row {
    int type;
    const char* text;
  };
  const Row rows[] = {
      {0, "0 HIGH TEMPERATURE"},
      {3, "3 HIGH LEVEL TRIGGER"},
      {4, "4 STALTA TRIGGER"},
      {8, "8 BROADCAST TRIGGER"},
      {10, "10 MYSTERY TRIGGER 10"},
      {12, "12 12"},
      {15, "15 15"},
      {16, "16 UNKNOWN"},
      {20, "20 UNKNOWN"},
      {255, "255 UNKNOWN"},
  };
  for (const Row& r : rows) {
    char text[kTriggerTypeTextSize];
    EXPECT_STREQ(r.text, triggerTypeText(text, r.type));
  }
}

// Each row runs a fresh Trigger through timed steps, checking every acceptance and the type kept
// afterwards. Types 3 and 4 start a new interval and so does relayed type 8. Types 0, 2 and 6 are
// accepted without restarting it. A rejected or malformed packet leaves the last time and type
// unchanged.
TEST_F(TriggerTest, IntervalRule) {
  struct Step {
    int offset;  // seconds after the first step
    int type;    // -1: a TRIGGER with an 11-byte payload; -2: a MINSEED packet
    bool accepted;
  };
  struct Row {
    const char* why;
    std::vector<Step> steps;
    int lastType;  // after the last step
  };
  const Row rows[] = {
      {"9 s is too early, 10 s is not", {{0, 3, true}, {9, 3, false}, {10, 3, true}}, 3},
      {"the test holds for every type", {{0, 3, true}, {3, 1, false}, {5, 2, false}}, 3},
      {"only threshold types restart the interval",
       {{0, 3, true}, {20, 2, true}, {25, 3, true}},
       3},
      {"non-threshold events never restart it", {{0, 0, true}, {1, 0, true}, {2, 6, true}}, 6},
      {"a real trigger right after a relayed one skips the test",
       {{0, 8, true}, {1, 8, false}, {1, 3, true}, {2, 4, false}},
       3},
      {"a malformed TRIGGER changes no state",
       {{0, 8, true}, {1, -1, false}, {2, -2, false}, {2, 4, true}},
       4},
      {"the first trigger of a session", {{0, 5, true}}, 5},
      // A last trigger in the future means the clock went back: accepted,
      // and the interval counts from it.
      {"the clock stepped back an hour",
       {{0, 3, true}, {-3600, 4, true}, {-3591, 3, false}, {-3590, 3, true}},
       3},
      {"the clock stepped ahead an hour", {{0, 3, true}, {3600, 4, true}, {3609, 3, false}}, 4},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    // A new Trigger per row, so no last-trigger state carries over between rows.
    Trigger fresh;
    fresh.setMinInterval(10);
    fresh.init(xmlTemplate.c_str(), "", "", nullptr, nullptr);
    // Offsets are taken from this start and may be negative, as in the clock-step rows.
    const time_t start = kEvent + 1000;
    for (const Step& s : r.steps) {
      SCOPED_TRACE(s.offset);
      clock.setSeconds(start + s.offset);
      // Negative markers still build a valid type 3 packet first, which is then damaged as the
      // marker says.
      MorvathPacket p = triggerPacket(s.type < 0 ? 3 : s.type, start + s.offset);
      if (s.type == -1) {
        // The packet keeps the trigger type, so only the replaced 11-byte payload makes it the
        // malformed case.
        uint8_t shortRecord[11] = {};
        p.setData(kPacketTrigger, kSerial, 0, 0, shortRecord, 11);
      } else if (s.type == -2) {
        // The payload stays a valid trigger record, so the refusal comes from the packet type
        // alone.
        p.type = kPacketMinSeed;
      }
      EXPECT_EQ(s.accepted, fresh.processTrigger(p, "NZ", "ABC", "00", "HHZ", kSerial));
    }
    EXPECT_EQ(r.lastType, fresh.getLastTrigType());
  }
}

// The rejected trigger at +9 does not move the last trigger time. Elapsed stays 9, so
// triggeredWithin(10) holds and triggeredWithin(9) does not. The check is strict: at +45,
// triggeredWithin(45) is false.
TEST_F(TriggerTest, RejectionMessage) {
  initTrigger();
  EXPECT_TRUE(process(3, kEvent));
  EXPECT_FALSE(process(3, kEvent + 9));
  const std::string text = logText();
  EXPECT_NE(std::string::npos, text.find(" Trigger rejected.  Too early 9<10secs\n"));
  EXPECT_TRUE(trigger.triggeredWithin(10));
  EXPECT_FALSE(trigger.triggeredWithin(9));
  clock.setSeconds(kEvent + 45);
  EXPECT_FALSE(trigger.triggeredWithin(45));
}

// The interval is set to 0 so the same packet can be accepted twice in one second. The clock runs
// 7 s after the packet, which shows the path follows the packet time and not the clock.
TEST_F(TriggerTest, RecordFilesByteForByte) {
  initTrigger();
  trigger.setMinInterval(0);
  clock.setSeconds(kEvent + 7);
  const MorvathPacket stalta = triggerPacket(4);
  ASSERT_TRUE(trigger.processTrigger(stalta, "NZ", "ABC", "00", "HHZ", kSerial));
  const std::string path = recordPath();
  EXPECT_EQ(path, trigger.getPath());
  EXPECT_EQ(kStaltaRecord, readWholeFile(path));
  // Records are left writable by every user, as mode 0666.
  EXPECT_EQ(0666u, modeOf(path));
  // The mtime is set 300 s before the clock's now (kEvent+7), not to the event time.
  EXPECT_EQ(kEvent + 7 - 300, mtimeOf(path));
  EXPECT_NE(std::string::npos, logText().find(" WRITTEN Trigger 4 STALTA TRIGGER. " + path + "\n"));

  // A second trigger of the same second goes into the same file.
  ASSERT_TRUE(trigger.processTrigger(stalta, "NZ", "ABC", "00", "HHZ", kSerial));
  // The same second expands to the same path, so the second record is appended after the first.
  EXPECT_EQ(std::string(kStaltaRecord) + kStaltaRecord, readWholeFile(path));

  // 500999 µs appears as 56.500, not 56.501, so the milliseconds are cut rather than rounded. The
  // peak is printed with six decimals and the type text 5 MAX.
  tm when = utcTm(2023, 4, 7, 12, 34, 56);
  const std::string peak = tmp.file("peak.xml");
  ASSERT_TRUE(Trigger::writePeakRecord(peak.c_str(), "NZ", "ABC", "00", "SUM", 0.000123f, "m/s",
                                       when, 500999, nullptr));
  EXPECT_EQ(
      "<trigger>\n"
      "  <station>ABC</station>\n"
      "  <network>NZ</network>\n"
      "  <location>00</location>\n"
      "  <channel>SUM</channel>\n"
      "  <triggertype>5 MAX</triggertype>\n"
      "  <peak>0.000123</peak>\n"
      "  <peakunits>m/s</peakunits>\n"
      "  <time>2023-04-07 1234 56.500</time>\n"
      "</trigger>\n"
      "\n",
      readWholeFile(peak));
}

// A microseconds field of a million or more (negative when read as int)
// is held at 999999 in the time line and in the record's path.
TEST_F(TriggerTest, MicrosecondsAboveASecondAreHeldAt999999) {
  // Rows for the micros field: a value is held at 999999 once it reaches a million.
  struct Row {
    uint32_t micros;
    const char* millis;   // in the time line
    const char* pathUs;   // "%u" in the path
  };
  const Row rows[] = {
      {0, "000", "000000"},
      {999999, "999", "999999"},
      {1000000, "999", "999999"},
      {0xFFFFFFFFu, "999", "999999"},
  };
  // %u adds the microseconds, zero-padded to six digits, to the file name.
  xmlTemplate = tmp.path() + "trig/%S/%Y-%M-%D %H%m %s %u %S";
  initTrigger();
  trigger.setMinInterval(0);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.micros);
    // The clock is reset each row, keeping now 7 s after the packet.
    clock.setSeconds(kEvent + 7);
    ASSERT_TRUE(trigger.processTrigger(triggerPacket(4, kEvent, r.micros), "NZ", "ABC", "00", "HHZ", kSerial));
    const std::string path = tmp.path() + "trig/ABC/2023-04-07 1234 56 " + r.pathUs + " ABC.xml";
    EXPECT_EQ(path, trigger.getPath());
    const std::string text = readWholeFile(path);
    EXPECT_NE(std::string::npos, text.find(std::string("  <time>2023-04-07 1234 56.") + r.millis + "</time>\n"))
        << text;
    // The last three rows expand to the same path, so each row's file is removed; otherwise its
    // record would be appended to the previous row's.
    std::remove(path.c_str());
  }
}

// A 400-character station overflows the record buffer. The text is cut to 398 characters and still
// ends with a terminator inside kRecordSize.
TEST_F(TriggerTest, RecordCutAt398) {
  char text[Trigger::kRecordSize];
  const std::string station(400, 'S');
  tm when = utcTm(2023, 4, 7, 12, 34, 56);
  Trigger::triggerRecordText(text, "NZ", station.c_str(), "00", "HHZ", "3 HIGH LEVEL TRIGGER", when,
                             0);
  EXPECT_EQ(398u, std::strlen(text));
}

// Peaks are written only after a threshold trigger, and only the first peak after it is kept. Each
// record is copied beside the current file of each enabled extra archive.
TEST_F(TriggerTest, OnePeakRecordPerThresholdTrigger) {
  ArchiveFile extra1;
  ArchiveFile extra2;
  // The seconds field is a literal 00, so the archive file name is per minute. The record beside
  // it takes that path plus .trig.xml.
  extra1.setTemplate((tmp.path() + "arch1/%S/%Y-%M-%D %H%m 00 %S.ms").c_str());
  extra2.setTemplate((tmp.path() + "arch2/%S/%Y-%M-%D %H%m 00 %S.ms").c_str());
  // A disabled archive gets nothing; not even its folder is created.
  extra2.setEnabled(false);
  initTrigger(&extra1, &extra2);

  // No threshold trigger has been accepted yet, so the peak is refused and logged.
  EXPECT_FALSE(trigger.writePeakTrig("NZ", "ABC", "00", "SUM", kSerial, 1.5f, "m/s", kEvent, 0));
  EXPECT_NE(std::string::npos, logText().find(" No Threshold Trigger. Peak Trig ignored\n"));

  ASSERT_TRUE(process(3, kEvent));
  const std::string beside = tmp.path() + "arch1/ABC/2023-04-07 1234 00 ABC.ms.trig.xml";
  EXPECT_TRUE(pathExists(beside));
  EXPECT_FALSE(pathExists(tmp.path() + "arch2"));
  EXPECT_TRUE(trigger.writePeakTrig("NZ", "ABC", "00", "SUM", kSerial, 1.5f, "m/s", kEvent, 0));
  // The second peak for the same trigger is refused. Only 1.5 reaches the record and the beside
  // file.
  EXPECT_FALSE(trigger.writePeakTrig("NZ", "ABC", "00", "SUM", kSerial, 2.5f, "m/s", kEvent, 0));
  const std::string record = readWholeFile(recordPath());
  EXPECT_NE(std::string::npos, record.find("<peak>1.500000</peak>"));
  EXPECT_EQ(std::string::npos, record.find("<peak>2.500000</peak>"));
  EXPECT_NE(std::string::npos, readWholeFile(beside).find("<peak>1.500000</peak>"));
  EXPECT_NE(std::string::npos, logText().find(" WRITTEN Peak Trigger " + beside + "\n"));

  // Without extra archives only the trigger archive gets records.
  Trigger plain;
  plain.init(xmlTemplate.c_str(), "", "", nullptr, nullptr);
  clock.setSeconds(kEvent + 60);
  ASSERT_TRUE(
      plain.processTrigger(triggerPacket(5, kEvent + 60), "NZ", "ABC", "00", "HHZ", kSerial));
  EXPECT_FALSE(pathExists(tmp.path() + "arch1/ABC/2023-04-07 1235 00 ABC.ms.trig.xml"));
  EXPECT_TRUE(pathExists(recordPath("ABC", kEvent + 60)));
}

// Codes from outside are XML-escaped inside the record, while the path keeps the raw station name,
// as recordPath("A&B") shows.
TEST_F(TriggerTest, OutsideTextIsEscaped) {
  initTrigger();
  clock.setSeconds(kEvent);
  ASSERT_TRUE(trigger.processTrigger(triggerPacket(3), "N<", "A&B", "0\"", "HHZ", kSerial));
  ASSERT_TRUE(trigger.writePeakTrig("N<", "A&B", "0\"", "SUM", kSerial, 0.25f, "<m>", kEvent, 0));
  const std::string record = readWholeFile(recordPath("A&B"));
  EXPECT_NE(std::string::npos, record.find("  <station>A&amp;B</station>\n"));
  EXPECT_NE(std::string::npos, record.find("  <network>N&lt;</network>\n"));
  EXPECT_NE(std::string::npos, record.find("  <peakunits>&lt;m&gt;</peakunits>\n"));
  // The file holds a trigger record and a peak record with no single root element, so they are
  // wrapped before the well-formedness check.
  EXPECT_TRUE(xmlWellFormedString("<records>\n" + record + "</records>\n"));
  // The harness itself: the unescaped text is refused.
  EXPECT_FALSE(xmlWellFormedString("<records><station>A&B</station></records>\n"));
}

// Of the eight names, only B.01000002 receives a file. The rest are self, a non-marker file, or
// marker-like names the check refuses. Only the refusals of self and of the control-character name
// are checked in the log.
TEST_F(TriggerTest, BroadcastToOtherMarkers) {
  const NameList names = {"A.01000001", "B.01000002",       "notes.txt", "C\x01.01000003",
                          "D.0100000G", "ABCDEFG.01000004", ".01000005", "E.0100000A"};
  const std::string file = tmp.path() + "upload/B.01000002/734186096.trig.pkt";
  clock.setSeconds(kEvent + 3);

  EXPECT_EQ(1, trigger.broadcast(triggerPacket(3), names, "A.01000001", 30, &log));
  // Without backfill, the file starts with a request to stream for the given 30 s, followed by the
  // packet text.
  EXPECT_EQ("8A stream 30\n81-[2bc2ca70][000c0a14][07][00][00][08]", readWholeFile(file));
  // The packet file's mtime is set 10000 s before the clock's now.
  EXPECT_EQ(kEvent + 3 - 10000, mtimeOf(file));
  NameList made;
  listFilesIn(tmp.path() + "upload/", made, false);
  // The listing holds one file name in total, so no other recipient folder got a packet.
  EXPECT_EQ(NameList{"734186096.trig.pkt"}, made);
  const std::string text = logText();
  EXPECT_NE(std::string::npos, text.find(" Broadcast Trigger: <8A stream 30\n81-[2bc2ca70]"));
  EXPECT_NE(std::string::npos, text.find(" Broadcast skipping self = A.01000001\n"));
  EXPECT_NE(std::string::npos, text.find(" BROADCAST trigger to file " + file + "\n"));
  // The control byte of the name is logged as a question mark.
  EXPECT_NE(std::string::npos,
            text.find(" Broadcast skipping C?.01000003: not a station marker name"));

  // With trigger backfill the receiver is not asked to stream; an old file
  // of the same second is replaced.
  trigger.setTrigBackfill(true);
  // Type 7 is also relayed. The file name depends only on the packet time, so it matches the first
  // call and the file is replaced, now holding only the packet text.
  EXPECT_EQ(1, trigger.broadcast(triggerPacket(7), names, "A.01000001", 30, &log));
  EXPECT_EQ("81-[2bc2ca70][000c0a14][07][00][00][08]", readWholeFile(file));
  // A successful broadcast records the clock's seconds.
  EXPECT_EQ(kEvent + 3, trigger.getLastBroadcast());
}

// None of these types is relayed, and neither is a non-trigger packet, so the upload folder is
// never created.
TEST_F(TriggerTest, OnlySeismicTriggersAreRelayed) {
  const NameList names = {"B.01000002"};
  for (int type : {0, 1, 2, 6, 8, 9, 20}) {
    SCOPED_TRACE(type);
    EXPECT_EQ(0, trigger.broadcast(triggerPacket(type), names, "A.01000001", 30, &log));
  }
  MorvathPacket command;
  command.setText(kPacketCommand, kSerial, 0, 0, "stream 30");
  EXPECT_EQ(0, trigger.broadcast(command, names, "A.01000001", 30, &log));
  EXPECT_FALSE(pathExists(tmp.path() + "upload"));
  EXPECT_NE(
      std::string::npos,
      logText().find(" NO BROADCAST. for: 8A stream 30\n81-[2bc2ca70][000c0a14][07][00][00][08]"));
}

// Whatever was planted at a record's name, the refusal says what it was:
// the record is lost, and the operator must be able to tell why.
TEST_F(TriggerTest, RefusedRecordNameGivesTheReason) {
  // A reason starting with '@' begins with the record's own path, which is put in place of the '@'
  // before comparing.
  struct Case {
    const char* what;
    const char* reason;
  };
  // A refused link is named itself, with its owner.
  const Case cases[] = {{"link", "@: a link of uid 65534, not followed"},
                        {"fifo", "not a regular file"},
                        {"folder", "not a regular file"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = tmp.file(std::string("planted/") + c.what + ".xml");
    // The folders above the planted name are made first, so only the planted object stands in the
    // way.
    makeDirs(path.c_str(), false);
    const std::string victim = tmp.file(std::string("victim.") + c.what);
    writeWholeFile(victim, "victim");
    if (std::strcmp(c.what, "link") == 0) {
      ASSERT_EQ(0, plantLink(victim.c_str(), path.c_str()));
    } else if (std::strcmp(c.what, "fifo") == 0) {
      ASSERT_EQ(0, mkfifo(path.c_str(), 0666));
    } else {
      ASSERT_EQ(0, mkdir(path.c_str(), 0777));
    }
    CaptureLog capture("trig");
    // appendRecord refuses each planted object without following or opening it, so the victim file
    // keeps its text.
    EXPECT_FALSE(Trigger::appendRecord(path.c_str(), kStaltaRecord, &capture));
    const std::string reason = c.reason[0] == '@' ? path + (c.reason + 1) : std::string(c.reason);
    EXPECT_TRUE(capture.has("Cannot write Trigger file: " + path + ": " + reason + "\n"))
        << capture.all();
    EXPECT_EQ("victim", readWholeFile(victim));
  }
}

TEST_F(TriggerTest, WriteFailuresAreReported) {
  // Record archive: the record file is a link to a full device, which is
  // never opened through it.
  initTrigger();
  // The record's own path is a link to a full device. Writing through it would fail only at write
  // time, but the link is refused at open.
  const std::string path = recordPath();
  makeDirs(path.c_str(), false);
  ASSERT_EQ(0, plantLink("/dev/full", path.c_str()));
  // The refused write makes processTrigger return false and logs both the failure and the reason.
  EXPECT_FALSE(process(3, kEvent));
  EXPECT_NE(std::string::npos,
            logText().find(" FAIL WRITING Trigger 3 HIGH LEVEL TRIGGER. " + path + "\n"));
  EXPECT_NE(std::string::npos,
            logText().find(" Cannot write Trigger file: " + path + ": " + path +
                           ": a link of uid 65534, not followed\n"));
  // The link is removed so that the next appends create a real file at the same path.
  std::remove(path.c_str());

  // A record that cannot be written whole (the file size limit stands in
  // for a full disk) is cut off again: the records before it stay readable.
  {
    // The first record is written with no limit in force.
    ASSERT_TRUE(Trigger::appendRecord(path.c_str(), kStaltaRecord, &log));
    CaptureLog capture("trig");
    // The limit allows one record plus 10 bytes, so the first record fits and the second cannot be
    // written whole.
    FileSizeLimitScope full(std::strlen(kStaltaRecord) + 10);
    EXPECT_FALSE(Trigger::appendRecord(path.c_str(), kStaltaRecord, &capture));
    EXPECT_TRUE(capture.hasPrefix("Trigger.appendRecord(), cannot write " + path + ": "));
  }
  // The partial bytes of the refused record were cut off, leaving exactly one record.
  EXPECT_EQ(kStaltaRecord, readWholeFile(path));

  // A record file that cannot be opened: its folder is a file.
  writeWholeFile(tmp.file("plainfile"), "x");
  // Opening fails with ENOTDIR because a path component is a plain file. The logged reason is that
  // error's text.
  EXPECT_FALSE(Trigger::appendRecord(tmp.file("plainfile/r.xml").c_str(), kStaltaRecord, &log));
  EXPECT_NE(std::string::npos,
            logText().find(" Cannot write Trigger file: " + tmp.file("plainfile/r.xml") + ": " +
                           openErrorText(ENOTDIR) + "\n"));
  // An empty path is refused before any open and is logged as a NULL path.
  EXPECT_FALSE(Trigger::appendRecord("", kStaltaRecord, &log));
  EXPECT_NE(std::string::npos, logText().find(" Cannot write Trigger path is NULL!\n"));

  // No template: nothing written, false.
  Trigger bare;
  bare.setLog(&log);
  clock.setSeconds(kEvent + 100);
  EXPECT_FALSE(
      bare.processTrigger(triggerPacket(3, kEvent + 100), "NZ", "ABC", "00", "HHZ", kSerial));
  EXPECT_NE(std::string::npos,
            logText().find(" Trigger.writeTrig. _xmlArchive template not set.\n"));

  // Broadcast: a packet file that cannot be written whole (the file size
  // limit stands in for a full disk) is removed, not left for the receiver.
  const std::string folder = tmp.path() + "upload/B.01000002/";
  const std::string file = folder + "734186096.trig.pkt";
  makeDirs(folder.c_str(), true);
  {
    CaptureLog capture("trig");
    // A limit of 0 makes any write fail. The half-written file is removed, and the time of the
    // last broadcast stays 0.
    FileSizeLimitScope full(0);
    EXPECT_EQ(0,
              trigger.broadcast(triggerPacket(4), NameList{"B.01000002"}, "A.01000001", 30, &capture));
    EXPECT_TRUE(capture.has("Broadcast trigger WRITE FAIL " + file + " err=1"));
  }
  struct stat st;
  EXPECT_NE(0, lstat(file.c_str(), &st));
  EXPECT_EQ(0, trigger.getLastBroadcast());

  // An upload folder that cannot be made.
  writeWholeFile(tmp.path() + "upload/C.01000003", "x");
  EXPECT_EQ(0, trigger.broadcast(triggerPacket(4), NameList{"C.01000003"}, "A.01000001", 30, &log));
  EXPECT_NE(std::string::npos, logText().find(" Broadcast trigger OPEN FAIL " + tmp.path() +
                                              "upload/C.01000003/734186096.trig.pkt\n"));
}

// The upload folders are open to every user and the file names are easy to
// guess: whatever is planted there, nothing is written outside the tree.
TEST_F(TriggerTest, BroadcastNeverWritesThroughAPlantedLink) {
  const std::string outside = tmp.path() + "outside/";
  makeDirs(outside.c_str(), true);
  writeWholeFile(outside + "victim", "precious");
  // Both rows must end with the victim unchanged and no new file outside. The recipient name
  // chooses whether the link replaces the packet file or its folder.
  struct Row {
    const char* why;
    const char* name;
    bool folderLink;  // else the packet file itself is the link
    const char* logged;
  };
  const Row rows[] = {
      {"the packet file is a link", "B.01000002", false, "Broadcast trigger OPEN FAIL "},
      {"the recipient's folder is a link", "C.01000003", true,
       "Broadcast skipping C.01000003: upload folder "},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    const std::string folder = tmp.path() + "upload/" + r.name;
    if (r.folderLink) {
      makeDirs((tmp.path() + "upload/").c_str(), true);
      // The recipient's upload folder itself points outside the tree.
      ASSERT_EQ(0, plantLink(outside.c_str(), folder.c_str()));
      // Named as the file would be, so a write through the link lands on it.
      ASSERT_EQ(0, plantLink((outside + "victim").c_str(), (outside + "734186096.trig.pkt").c_str()));
    } else {
      makeDirs((folder + "/").c_str(), true);
      ASSERT_EQ(0, plantLink((outside + "victim").c_str(), (folder + "/734186096.trig.pkt").c_str()));
    }
    CaptureLog capture("trig");
    EXPECT_EQ(0, trigger.broadcast(triggerPacket(4), NameList{r.name}, "A.01000001", 30, &capture));
    EXPECT_TRUE(capture.hasPrefix(r.logged)) << capture.all();
    EXPECT_EQ("precious", readWholeFile(outside + "victim"));
    NameList there;
    listFilesIn(outside, there, false);
    EXPECT_EQ(NameList{"victim"}, there);
    // Removes the link planted under the victim's would-be name; in the first row nothing is
    // there.
    std::remove((outside + "734186096.trig.pkt").c_str());
  }
  // A link as the upload root is the operator's choice and is followed.
  const std::string root = tmp.path() + "root";
  makeDirs((root + "/").c_str(), true);
  // Points the upload folder at a link, replacing the fixture's path for the rest of the test.
  copyCut(uploadDir, (tmp.path() + "rootlink/").c_str());
  ASSERT_EQ(0, symlink(root.c_str(), (tmp.path() + "rootlink").c_str()));
  // Only a registered root is followed; the broadcast then writes into the folder the link points
  // to.
  addFollowedRoot((tmp.path() + "rootlink/").c_str());  // as the start-up registers it
  EXPECT_EQ(1, trigger.broadcast(triggerPacket(4), NameList{"D.01000004"}, "A.01000001", 30, &log));
  EXPECT_TRUE(pathExists(root + "/D.01000004/734186096.trig.pkt"));
  // Clears the registration before the test ends.
  clearFollowedRoots();
}

// One thread searches for the record of one second while this thread appends records for three
// seconds. Afterwards the minute search must find exactly the three files, for seconds 56, 57 and
// 58.
TEST_F(TriggerTest, SearchesRunBesideRecordWriting) {
  initTrigger();
  trigger.setMinInterval(0);
  clock.setSeconds(kEvent);
  // A record exists before the search thread starts, so each search can find at least one file.
  ASSERT_TRUE(trigger.processTrigger(triggerPacket(3), "NZ", "ABC", "00", "HHZ", kSerial));
  std::atomic<bool> stop{false};
  std::atomic<int> found{0};
  // The trigger zip thread looks for records while the session writes more.
  std::thread zipThread([&] {
    tm when = utcTm(2023, 4, 7, 12, 34, 56);
    for (int i = 0; i < 200 && !stop.load(); ++i) {
      NameList list;
      found.store(trigger.findSecTrigFiles(list, "NZ", "ABC", kSerial, when, 2, 2, nullptr));
    }
  });
  for (int i = 0; i < 200; ++i) {
    // With interval 0 every packet is accepted, cycling the packet time through kEvent, +1 and +2
    // while the clock stays at kEvent.
    trigger.processTrigger(triggerPacket(3, kEvent + i % 3), "NZ", "ABC", "00", "HHZ", kSerial);
  }
  stop.store(true);
  zipThread.join();
  EXPECT_GE(found.load(), 1);
  NameList minute;
  tm when = utcTm(2023, 4, 7, 12, 34, 0);
  EXPECT_EQ(3, trigger.findTrigFiles(minute, "NZ", "ABC", kSerial, when, nullptr));
}
