#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "archive/Gap.h"
#include "archive/GapsTable.h"
#include "archive/PacketArchive.h"
#include "archive/ZipWorker.h"
#include "archive/minuteFiles.h"
#include "archive/minuteJournal.h"
#include "archive/zipJournal.h"
#include "link/MorvathPacket.h"
#include "products/Trigger.h"
#include "shared/Log.h"
#include "shared/calendar.h"
#include "shared/files.h"
#include "shared/fixedText.h"
#include "shared/folders.h"
#include "shared/hubGlobals.h"
#include "shared/miniseed.h"
#include "support/BaseDirScope.h"
#include "support/FakeClock.h"
#include "support/OperatorNotices.h"
#include "support/WorkFolderTest.h"
#include "support/archiveRecords.h"
#include "support/files.h"
#include "support/zipArchives.h"

namespace {

constexpr time_t kAt1234 = 1680870840;  // 2023-04-07 12:34:00 UTC
constexpr uint32_t kSerial = 0xabcd;

void quietLibrary(char*) {}

MorvathPacket triggerPacket(time_t t, int type) {
  TriggerRecord rec;
  rec.seconds = toEpoch2000(t);
  rec.type = static_cast<uint8_t>(type);
  uint8_t bytes[kTriggerRecordSize];
  encodeTriggerRecord(rec, bytes);
  MorvathPacket p;
  p.setData(kPacketTrigger, kSerial, 0, 1, bytes, kTriggerRecordSize);
  return p;
}

// A record of rate r spanning one second (r samples) from second t.
std::vector<uint8_t> recordAt(time_t t, const char* channel = "HHZ", int rate = 100,
                              const char* station = "STA", const char* network = "XX") {
  RecordFields fields;
  fields.startMicros = static_cast<int64_t>(t) * 1000000;
  fields.channel = channel;
  fields.rate = rate;
  fields.station = station;
  fields.network = network;
  return makeRecord(fields);
}

// The same record as a 1024-byte one (blockette 1000 says 2^10).
std::vector<uint8_t> longRecordAt(time_t t) {
  std::vector<uint8_t> r = recordAt(t);
  const std::size_t b1000 = static_cast<std::size_t>(r[46] << 8 | r[47]);
  r[b1000 + 6] = 10;
  r.resize(1024, 0);
  return r;
}

class PacketArchiveTest : public WorkFolderTest {
 protected:
  void SetUp() override {
    WorkFolderTest::SetUp();
    ms_loginit(quietLibrary, nullptr, quietLibrary, nullptr);
    copyCut(savedDownload, downloadDir);
    copyCut(downloadDir, (tmp.path() + "download/").c_str());
    log = std::make_unique<Log>("archive");
    log->setVerbose(2);
    trigger.init((tmp.path() + "trig/%S/%Y-%M-%D %H%m %s %S").c_str(), "", "", nullptr, nullptr);
    trigger.setMinInterval(10);
    trigger.setLog(log.get());
    tmp.write("download/STA.0000abcd/settings.ss", "\"sitename\"=\"STA\"\n");
    archive = std::make_unique<PacketArchive>();
    configure(*archive);
  }
  void TearDown() override {
    archive.reset();
    minuteZipWorker.runQueued();
    copyCut(downloadDir, savedDownload);
    ms_loginit(nullptr, nullptr, nullptr, nullptr);
    WorkFolderTest::TearDown();
  }
  void configure(PacketArchive& a) {
    a.setLog(log.get());
    a.setGaps(&gaps);
    a.setTrigger(&trigger);
    a.setZipArchive(true);
    a.setArchiveTemplates((tmp.path() + "archive1").c_str(), "", 0, 0);
  }
  std::string minute(time_t t, const char* station = "STA") {
    tm when;
    gmtimeSafe(&when, t);
    char name[64];
    std::strftime(name, sizeof name, "%Y/%m/%d/%H/%Y-%m-%d %H%M 00 ", &when);
    return tmp.path() + "archive1/" + station + "/" + name + station + ".ms";
  }
  int feed(const std::vector<uint8_t>& record) {
    return archive->addPacket(minseedPacket(record, kSerial));
  }
  // Records of one channel, one per second from t for n seconds, the wall
  // clock following the data one second behind.
  std::string feedSeconds(time_t t, int n, const char* channel = "HHZ") {
    std::string bytes;
    for (int i = 0; i < n; ++i) {
      clock.setSeconds(t + i + 1);
      const std::vector<uint8_t> r = recordAt(t + i, channel);
      EXPECT_EQ(1, feed(r));
      bytes.append(r.begin(), r.end());
    }
    return bytes;
  }
  std::string logText() { return readWholeFile(tmp.path() + "log/log.20230407.archive.txt"); }
  int countLog(const std::string& text) {
    const std::string all = logText();
    int n = 0;
    for (std::size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
    return n;
  }

  BaseDirScope base{tmp.path()};
  FakeClock clock{static_cast<int64_t>(kAt1234) * 1000000};
  char savedDownload[sizeof downloadDir];
  std::unique_ptr<Log> log;
  GapsTable gaps;
  Trigger trigger;
  std::unique_ptr<PacketArchive> archive;
};

TEST_F(PacketArchiveTest, IntakeTable) {
  struct Row {
    const char* why;
    std::vector<uint8_t> record;
    int result;
    bool sane;
  };
  std::vector<uint8_t> claims4096 = recordAt(kAt1234 + 7);
  claims4096[static_cast<std::size_t>(claims4096[46] << 8 | claims4096[47]) + 6] = 12;
  const std::vector<uint8_t> whole = recordAt(kAt1234 + 5);
  const std::vector<uint8_t> cut(whole.begin(), whole.begin() + 300);
  const Row rows[] = {
      {"a first record", recordAt(kAt1234), 1, true},
      {"the same record again is a repeat", recordAt(kAt1234), 1, true},
      {"1 sample per second", recordAt(kAt1234 + 1, "HHZ", 1), 0, false},
      {"10 samples per second", recordAt(kAt1234 + 2, "HHZ", 10), 1, true},
      {"10000 samples per second", recordAt(kAt1234 + 3, "HHZ", 10000), 1, true},
      {"10001 samples per second", recordAt(kAt1234 + 4, "HHZ", 10001), 0, false},
      {"a 300-byte payload", cut, 0, false},
      {"512 bytes claiming 4096", claims4096, 0, false},
      {"1024 bytes", longRecordAt(kAt1234 + 9), 1, true},
      {"a station with '/'", recordAt(kAt1234 + 10, "HHZ", 100, "A/B"), 0, false},
      {"a station with \"..\"", recordAt(kAt1234 + 11, "HHZ", 100, "A..B"), 0, false},
      {"a station with '%'", recordAt(kAt1234 + 12, "HHZ", 100, "%Y"), 0, false},
      {"a 2-character channel", recordAt(kAt1234 + 19, "HZ"), 0, false},
      {"a channel with '/'", recordAt(kAt1234 + 13, "H/Z"), 0, false},
      {"a channel with \"..\"", recordAt(kAt1234 + 14, "..Z"), 0, false},
      {"a channel with '\\'", recordAt(kAt1234 + 15, "H\\Z"), 0, false},
      // A network code loses trailing characters below '0' as it is read
      // ("X/" is "X"): the unsafe ones lead.
      {"a network with '/'", recordAt(kAt1234 + 16, "HHZ", 100, "STA", "/X"), 0, false},
      {"a network with '\\'", recordAt(kAt1234 + 17, "HHZ", 100, "STA", "X\\"), 0, false},
      {"a network with '%'", recordAt(kAt1234 + 18, "HHZ", 100, "STA", "%Y"), 0, false},
  };
  int insane = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    EXPECT_EQ(r.result, feed(r.record));
    if (!r.sane) ++insane;
    EXPECT_EQ(insane, countLog("Not sane packet. deleted"));
    EXPECT_STREQ("STA", archive->getStation());
    EXPECT_STREQ("XX", archive->getNetwork());
    EXPECT_STREQ("STA.0000abcd", archive->getFolder());
  }
  // Buffered: the first, 10, 10000 and 1024 ones (the repeat was dropped).
  EXPECT_EQ(4, archive->bufferedCount());
  EXPECT_TRUE(isDirectory((tmp.path() + "upload/STA.0000abcd").c_str()));
}

// The recorder's upload folder is open to every user: a link planted in its
// place must not have what it points to opened to every user.
TEST_F(PacketArchiveTest, AnUploadFolderThatIsALinkIsLeftAlone) {
  const std::string outside = tmp.path() + "outside";
  makeDirs((outside + "/").c_str(), true);
  ASSERT_EQ(0, chmod(outside.c_str(), 0700));
  makeDirs((tmp.path() + "upload/").c_str(), true);
  ASSERT_EQ(0, plantLink(outside.c_str(), (tmp.path() + "upload/STA.0000abcd").c_str()));
  EXPECT_EQ(1, feed(recordAt(kAt1234)));
  struct stat st {};
  ASSERT_EQ(0, stat(outside.c_str(), &st));
  EXPECT_EQ(0700u, st.st_mode & 0777u);
  EXPECT_EQ(1, countLog("PacketArchive.addPacket(), upload folder " + tmp.path() +
                        "upload/STA.0000abcd/ refused: " + tmp.path() +
                        "upload/STA.0000abcd: a link of uid 65534, not followed"));
}

TEST_F(PacketArchiveTest, OnlyAnImmediateRepeatIsDropped) {
  const std::vector<uint8_t> z = recordAt(kAt1234, "HHZ");
  const std::vector<uint8_t> n = recordAt(kAt1234, "HHN");
  for (const auto* r : {&z, &z, &n, &z}) EXPECT_EQ(1, feed(*r));
  EXPECT_EQ(3, archive->bufferedCount());
  archive->shutdownWrite();
  EXPECT_EQ(std::string(z.begin(), z.end()) + std::string(n.begin(), n.end()) +
                std::string(z.begin(), z.end()),
            readWholeFile(minute(kAt1234)));
}

TEST_F(PacketArchiveTest, GapLinesOnlyWhereARecordDoesNotFollowOn) {
  feedSeconds(kAt1234, 3);  // contiguous: one line, for the first record
  EXPECT_EQ(1, countLog("GAP HHZ"));
  EXPECT_EQ(1, countLog("GAP HHZ End:1970,001,00:00:00.000  Start:2023,097,12:34:00.000  "
                        "1680870840.000  sps:100"));
  feedSeconds(kAt1234 + 5, 1);  // two seconds missing
  EXPECT_EQ(1, countLog("GAP HHZ End:2023,097,12:34:03.000  Start:2023,097,12:34:05.000  2.000  "
                        "sps:100"));
}

TEST_F(PacketArchiveTest, IdentityFromTheStationNameReply) {
  struct Row {
    const char* text;
    const char* network;
    const char* location;
    const char* station;
    bool bad;
  };
  const Row rows[] = {
      {"AB:CD.EFGHIJ", "AB", "CD", "EFGHI", false}, {"AA.BB.CCC.DD", "AA", "BB", "CCC", true},
      {"AB.CD.", "AB", "CD", "_", false},           {"..", "__", "_", "_", false},
      {"AB.C\x01.S T", "AB", "C_", "S_T", false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    PacketArchive a;
    configure(a);
    const int badBefore = countLog("BAD PacketArchive.setNetLocStn");
    a.setNetLocStn(r.text, 0x12);
    EXPECT_STREQ(r.network, a.getNetwork());
    EXPECT_STREQ(r.location, a.getLocation());
    EXPECT_STREQ(r.station, a.getStation());
    EXPECT_EQ(std::string(r.station) + ".00000012", a.getFolder());
    EXPECT_EQ(r.bad ? 1 : 0, countLog("BAD PacketArchive.setNetLocStn") - badBefore);
  }
  // Unsafe codes are refused, with a line; the identity stays.
  PacketArchive a;
  configure(a);
  a.setNetLocStn("XX.00.GOOD", 1);
  for (const char* text : {"XX.00.A/B", "XX.00.A\\B", "XX.00.%YZ"}) {
    a.setNetLocStn(text, 1);
    EXPECT_STREQ("GOOD", a.getStation()) << text;
  }
  a.setStation("A/B");
  a.setStation("%Y");
  EXPECT_STREQ("GOOD", a.getStation());
  EXPECT_TRUE(a.updateFolderName());
  EXPECT_GE(countLog("refused"), 5);
}

TEST_F(PacketArchiveTest, ChannelSlots) {
  ChannelNames names;
  EXPECT_TRUE(archive->registerChannel("HHZ"));
  EXPECT_FALSE(archive->registerChannel("HHZ"));
  archive->getChannelNames(names);
  EXPECT_STREQ("HHE", names.names[0]);
  EXPECT_STREQ("HHO", names.names[3]);
  EXPECT_TRUE(archive->registerChannel("HHI"));  // slot 3 only
  archive->getChannelNames(names);
  EXPECT_STREQ("HHI", names.names[3]);
  EXPECT_STREQ("HHZ", names.names[2]);
  archive->registerChannel("BHE");  // rebuilds 0-3
  archive->getChannelNames(names);
  EXPECT_STREQ("BHE", names.names[0]);
  EXPECT_STREQ("BHN", names.names[1]);
  EXPECT_STREQ("BHZ", names.names[2]);
  EXPECT_STREQ("BHO", names.names[3]);
  // HH1 goes to slot 2, and so rebuilds slots 0-3 from "HH".
  archive->registerChannel("HH1");
  archive->getChannelNames(names);
  EXPECT_STREQ("HHE", names.names[0]);
  EXPECT_STREQ("HHZ", names.names[2]);
  EXPECT_TRUE(archive->registerChannel("SUM"));
  EXPECT_FALSE(archive->registerChannel("HH"));
  EXPECT_FALSE(archive->registerChannel(nullptr));
  EXPECT_EQ(1, countLog("Channame==NULL.  Is that right?"));
  EXPECT_EQ(1, countLog("Channame==HH?  Is that right?"));
}

TEST_F(PacketArchiveTest, TheSixthRecordWritesTheFiveBeforeIt) {
  const std::string five = feedSeconds(kAt1234 + 10, 5);
  EXPECT_FALSE(pathExists(minute(kAt1234)));
  feedSeconds(kAt1234 + 15, 1);
  EXPECT_EQ(five, readWholeFile(minute(kAt1234)));
  EXPECT_EQ(1, archive->bufferedCount());
  struct stat st;
  ASSERT_EQ(0, stat(minute(kAt1234).c_str(), &st));
  EXPECT_EQ(0666u, st.st_mode & 0777u);
  // Above 200 samples per second the eleventh writes ten.
  PacketArchive fast;
  configure(fast);
  std::string ten;
  for (int i = 0; i < 11; ++i) {
    const std::vector<uint8_t> r = recordAt(kAt1234 + 20 + i, "HHZ", 250, "FAST");
    EXPECT_EQ(1, fast.addPacket(minseedPacket(r, kSerial)));
    if (i < 10) ten.append(r.begin(), r.end());
  }
  EXPECT_EQ(ten, readWholeFile(minute(kAt1234, "FAST")));
}

// Each live record is in the minute it starts in, whichever way it is
// written: a batch that straddles a minute is two appends, a record after a
// trigger goes alone, and so does what a session leaves buffered.
TEST_F(PacketArchiveTest, ALiveRecordGoesToTheMinuteItStartsIn) {
  enum class Way { kBatch, kTrigger, kSessionGone };
  struct Row {
    const char* why;
    Way way;
  };
  const Row rows[] = {
      {"a batch of 12:34:57 .. 12:35:01", Way::kBatch},
      {"records one by one after a trigger, a 1024-byte one among them", Way::kTrigger},
      {"the buffer written as the session goes", Way::kSessionGone},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    archive.reset();
    minuteZipWorker.runQueued();
    std::filesystem::remove_all(tmp.path() + "archive1");
    archive = std::make_unique<PacketArchive>();
    configure(*archive);
    if (r.way == Way::kTrigger) {
      clock.setSeconds(kAt1234 + 50);
      ASSERT_EQ(1, archive->addPacket(triggerPacket(kAt1234 + 50, 3)));
    }
    std::string m34;
    std::string m35;
    for (int s = 56; s < 62; ++s) {
      clock.setSeconds(kAt1234 + s + 1);
      // Two channels; the second one's 12:35:00 record comes before the
      // first one's 12:34:59.
      const std::vector<uint8_t> z = s == 59 && r.way == Way::kTrigger ? longRecordAt(kAt1234 + s)
                                                                      : recordAt(kAt1234 + s);
      const std::vector<uint8_t> n = recordAt(kAt1234 + s + 1, "HHN");
      ASSERT_EQ(1, feed(n));
      ASSERT_EQ(1, feed(z));
      (s + 1 < 60 ? m34 : m35).append(n.begin(), n.end());
      (s < 60 ? m34 : m35).append(z.begin(), z.end());
    }
    if (r.way == Way::kSessionGone) {
      archive.reset();
    } else {
      archive->write();
    }
    // Within a minute the records keep the order they came in.
    EXPECT_EQ(m34, readWholeFile(minute(kAt1234)));
    EXPECT_EQ(m35, readWholeFile(minute(kAt1234 + 60)));
  }
}

TEST_F(PacketArchiveTest, AMinuteIsFinishedTenSecondsAfterItWasLeft) {
  const std::string m34 = feedSeconds(kAt1234 + 30, 30);  // 12:34:30 .. 12:34:59, six batches
  feedSeconds(kAt1234 + 60, 6);  // the first 12:35 batch written at 12:35:06 (wall)
  EXPECT_EQ(m34, readWholeFile(minute(kAt1234)));
  feedSeconds(kAt1234 + 66, 5);  // written at 12:35:11: not yet past the 10 s
  EXPECT_EQ(0u, minuteZipWorker.backlog());
  feedSeconds(kAt1234 + 71, 5);  // 12:35:16: the hold-off ends with this second
  EXPECT_EQ(0u, minuteZipWorker.backlog());
  feedSeconds(kAt1234 + 76, 5);  // 12:35:21
  ASSERT_EQ(1u, minuteZipWorker.backlog());
  EXPECT_EQ(1, minuteZipWorker.runQueued());
  EXPECT_FALSE(pathExists(minute(kAt1234)));
  EXPECT_EQ(m34, zipMember(minute(kAt1234) + ".zip", "2023-04-07 1234 00 STA.ms"));
  // ".last": the Unix seconds of the batch that finished it, no line end.
  const std::string last = tmp.path() + "time/STA.0000abcd.last";
  EXPECT_EQ(std::to_string(kAt1234 + 75), readWholeFile(last));
  struct stat st;
  ASSERT_EQ(0, stat(last.c_str(), &st));
  EXPECT_EQ(0666u, st.st_mode & 0777u);
  EXPECT_EQ(1, countLog("Zip minute to [" + minute(kAt1234) + "]."));
}

// The wall clock steps an hour back or ahead while a left minute waits for
// its hold-off: the minute is finished after the hold-off, not an hour on.
class PacketArchiveStep : public PacketArchiveTest, public ::testing::WithParamInterface<int> {};

TEST_P(PacketArchiveStep, AMinuteLeftBeforeAClockStepIsFinishedAfterItsHoldOff) {
  const std::string m34 = feedSeconds(kAt1234 + 30, 30);  // 12:34:30 .. 12:34:59
  feedSeconds(kAt1234 + 60, 8);  // 12:34 left at 12:35:06 (wall), due after 12:35:16
  clock.step(GetParam() * 1000000LL);
  for (int s = 68; s < 90; ++s) {  // the wall clock still one second behind the data, stepped
    clock.advance(1000000);
    ASSERT_EQ(1, feed(recordAt(kAt1234 + s)));
  }
  ASSERT_EQ(1u, minuteZipWorker.backlog());
  EXPECT_EQ(1, minuteZipWorker.runQueued());
  EXPECT_EQ(m34, zipMember(minute(kAt1234) + ".zip", "2023-04-07 1234 00 STA.ms"));
}

INSTANTIATE_TEST_SUITE_P(AnHour, PacketArchiveStep, ::testing::Values(-3600, 3600));

TEST_F(PacketArchiveTest, ATriggerHoldsFinishingAndSendsRecordsToTheirOwnMinute) {
  feedSeconds(kAt1234 + 40, 10);  // 12:34:40 .. 12:34:49
  clock.setSeconds(kAt1234 + 50);
  ASSERT_EQ(1, archive->addPacket(triggerPacket(kAt1234 + 50, 3)));
  EXPECT_EQ(1, countLog("WRITTEN Trigger"));
  // Until 12:35:50 records go one by one, each to the minute it starts in.
  std::string m35;
  for (int s = 50; s < 100; ++s) {
    clock.setSeconds(kAt1234 + s + 1);
    const std::vector<uint8_t> r = s == 70 ? longRecordAt(kAt1234 + s) : recordAt(kAt1234 + s);
    ASSERT_EQ(1, feed(r));
    if (s >= 60 && s < 95) m35.append(r.begin(), r.end());
    if (clock.nowMicros() / 1000000 < kAt1234 + 95) {
      EXPECT_EQ(0u, minuteZipWorker.backlog()) << "finished before 12:35:35, at second " << s;
    }
  }
  minuteZipWorker.runQueued();
  // 12:34 was finished after 12:35:35 and holds every record starting in it.
  EXPECT_TRUE(pathExists(minute(kAt1234) + ".zip"));
  const std::string m34 = zipMember(minute(kAt1234) + ".zip", "2023-04-07 1234 00 STA.ms");
  EXPECT_EQ(20u * 512, m34.size());
  // Its trigger record went into its zip.
  const std::vector<std::string> names = zipNames(minute(kAt1234) + ".zip");
  ASSERT_FALSE(names.empty());
  EXPECT_EQ("2023-04-07 1234 50 STA.xml", names.front());
  // The 1024-byte record went whole into 12:35.
  EXPECT_EQ(m35, readWholeFile(minute(kAt1234 + 60)));
}

TEST_F(PacketArchiveTest, AnExplicitWriteEmptiesTheBuffer) {
  const std::string three = feedSeconds(kAt1234 + 10, 3);
  archive->write();  // the trigger zip builder's call
  EXPECT_EQ(0, archive->bufferedCount());
  const std::string five = feedSeconds(kAt1234 + 13, 5);
  feedSeconds(kAt1234 + 18, 1);
  EXPECT_EQ(three + five, readWholeFile(minute(kAt1234)));
}

TEST_F(PacketArchiveTest, CatchingUpFinishesEveryMinuteOnce) {
  // Five minutes of data arrive within ten seconds of wall time.
  std::map<time_t, std::string> minutes;
  for (int s = 0; s < 300; ++s) {
    clock.set(static_cast<int64_t>(kAt1234 + 600) * 1000000 + s * 33000);
    const std::vector<uint8_t> r = recordAt(kAt1234 + s);
    ASSERT_EQ(1, feed(r));
    minutes[(kAt1234 + s) / 60 * 60].append(r.begin(), r.end());
  }
  // Then live data of the next minute, twenty seconds later.
  for (int s = 0; s < 30; ++s) {
    clock.setSeconds(kAt1234 + 630 + s);
    ASSERT_EQ(1, feed(recordAt(kAt1234 + 300 + s)));
  }
  EXPECT_EQ(5, minuteZipWorker.runQueued());
  for (const auto& m : minutes) {
    SCOPED_TRACE(minute(m.first));
    EXPECT_EQ(1, countLog("Zip minute to [" + minute(m.first) + "]."));
    // Every record in the minute it starts in, batches or not.
    const std::string member =
        zipMember(minute(m.first) + ".zip", minute(m.first).substr(minute(m.first).rfind('/') + 1));
    EXPECT_EQ(m.second, member);
    EXPECT_FALSE(pathExists(minute(m.first)));
  }
}

TEST_F(PacketArchiveTest, TriggersEveryThirtySecondsThenEachMinuteOnceWithItsOwnTriggers) {
  for (int s = 0; s < 300; ++s) {
    clock.setSeconds(kAt1234 + s + 1);
    if (s % 30 == 5) {
      ASSERT_EQ(1, archive->addPacket(triggerPacket(kAt1234 + s, 3)));
    }
    ASSERT_EQ(1, feed(recordAt(kAt1234 + s)));
  }
  EXPECT_EQ(0u, minuteZipWorker.backlog());
  for (int s = 300; s < 360; ++s) {
    clock.setSeconds(kAt1234 + s + 1);
    ASSERT_EQ(1, feed(recordAt(kAt1234 + s)));
  }
  EXPECT_EQ(5, minuteZipWorker.runQueued());
  for (int m = 0; m < 5; ++m) {
    const time_t t = kAt1234 + m * 60;
    SCOPED_TRACE(minute(t));
    EXPECT_EQ(1, countLog("Zip minute to [" + minute(t) + "]."));
    const std::vector<std::string> names = zipNames(minute(t) + ".zip");
    ASSERT_EQ(5u, names.size()) << ::testing::PrintToString(names);
    char first[64];
    char second[64];
    tm when;
    gmtimeSafe(&when, t);
    std::strftime(first, sizeof first, "%Y-%m-%d %H%M 05 STA.xml", &when);
    std::strftime(second, sizeof second, "%Y-%m-%d %H%M 35 STA.xml", &when);
    EXPECT_EQ(first, names[0]);
    EXPECT_EQ(second, names[1]);
  }
}

TEST_F(PacketArchiveTest, SessionEndWritesAndFinishesEverything) {
  const std::string m34 = feedSeconds(kAt1234 + 50, 10);
  const std::string m35 = feedSeconds(kAt1234 + 60, 3);
  archive->finishSession();
  EXPECT_EQ(0, archive->bufferedCount());
  EXPECT_EQ(0, archive->pendingCount());
  EXPECT_EQ(2, minuteZipWorker.runQueued());
  EXPECT_EQ(m34, zipMember(minute(kAt1234) + ".zip", "2023-04-07 1234 00 STA.ms"));
  EXPECT_EQ(m35, zipMember(minute(kAt1234 + 60) + ".zip", "2023-04-07 1235 00 STA.ms"));

  // Shutdown: the buffer is written, the minute stays for later.
  const std::string m36 = feedSeconds(kAt1234 + 120, 2);
  archive->shutdownWrite();
  EXPECT_EQ(m36, readWholeFile(minute(kAt1234 + 120)));
  // And what a session leaves buffered is written when it goes, even after
  // the session's trigger writer has gone.
  auto ownTrigger = std::make_unique<Trigger>();
  archive->setTrigger(ownTrigger.get());
  const std::string more = feedSeconds(kAt1234 + 122, 2);
  ownTrigger.reset();
  archive.reset();
  EXPECT_EQ(m36 + more, readWholeFile(minute(kAt1234 + 120)));
  EXPECT_EQ(0u, minuteZipWorker.backlog());
}

// The minutes the record of owed zips names, sorted.
std::vector<std::string> owedMinutes(const std::string& base) {
  std::vector<std::string> minutes;
  if (!std::filesystem::is_directory(base + "zipowed")) return minutes;
  for (const auto& e : std::filesystem::directory_iterator(base + "zipowed")) {
    const std::string text = readWholeFile(e.path().string());
    const std::size_t from = text.find('\n') + 1;
    minutes.push_back(text.substr(from, text.find('\n', from) - from));
  }
  std::sort(minutes.begin(), minutes.end());
  return minutes;
}

// Each minute is named as owed a zip before its first record is written, in
// each archive, and no longer once its zip is placed; a minute a session
// leaves written but unfinished stays named for the next start. With zipping
// off nothing is named.
TEST_F(PacketArchiveTest, EachMinuteIsNamedAsOwedAZipUntilItsZipIsPlaced) {
  const std::string second = tmp.path() + "archive2";
  archive->setArchiveTemplates((tmp.path() + "archive1").c_str(), second.c_str(), 0, 0);
  const std::string m34two = second + minute(kAt1234).substr((tmp.path() + "archive1").size());
  feedSeconds(kAt1234 + 50, 6);  // the first five written
  EXPECT_EQ((std::vector<std::string>{minute(kAt1234), m34two}), owedMinutes(tmp.path()));
  archive->finishSession();
  EXPECT_EQ(2u, owedMinutes(tmp.path()).size()) << "queued, not zipped yet";
  EXPECT_EQ(2, minuteZipWorker.runQueued());
  EXPECT_TRUE(owedMinutes(tmp.path()).empty());

  // A download brings the zipped minutes back: named before the merge.
  archive->setNetLocStn("XX..STA", kSerial);
  const std::vector<uint8_t> r = recordAt(kAt1234 + 30);
  archive->addMiniseed(r.data(), static_cast<int>(r.size()), kAt1234 + 30, 0);
  archive->addMiniseed(r.data(), 0, kAt1234 + 30, 2);
  EXPECT_EQ((std::vector<std::string>{minute(kAt1234), m34two}), owedMinutes(tmp.path()));
  EXPECT_EQ(2, minuteZipWorker.runQueued());
  EXPECT_TRUE(owedMinutes(tmp.path()).empty());

  // Written, never finished: the session goes with the minute open.
  feedSeconds(kAt1234 + 120, 6);
  archive.reset();
  EXPECT_EQ(2u, owedMinutes(tmp.path()).size());
  EXPECT_EQ(minute(kAt1234 + 120), owedMinutes(tmp.path()).front());
  EXPECT_TRUE(pathExists(minute(kAt1234 + 120)));
  removeTree((tmp.path() + "zipowed").c_str());

  archive = std::make_unique<PacketArchive>();
  configure(*archive);
  archive->setZipArchive(false);
  feedSeconds(kAt1234 + 180, 6);
  archive->finishSession();
  EXPECT_EQ(1, minuteZipWorker.runQueued());
  EXPECT_TRUE(pathExists(minute(kAt1234 + 180)));
  EXPECT_TRUE(owedMinutes(tmp.path()).empty());
}

// A disk taken away under the archive hides a minute's records, or puts
// the later ones on another file system: every part left out of sight
// stays named as owed a zip (a minute finished while hidden keeps its
// entry and is looked for again; a part left behind on the file system
// before is named once more, for the next start), and each is zipped, every
// record once, once it is back.
TEST_F(PacketArchiveTest, AMinuteHiddenByADiskAwayStaysNamedUntilItIsZipped) {
  struct Row {
    const char* why;
    bool mountOver;  // another file system mounted over the station folder mid-minute
  };
  const Row rows[] = {
      {"its folder away when the minute is finished", false},
      {"another disk mounted over its folder mid-minute", true},
  };
  time_t t = kAt1234;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    archive = std::make_unique<PacketArchive>();
    configure(*archive);
    const std::string path = minute(t);
    const std::string station = tmp.path() + "archive1/STA";
    const std::string away = tmp.path() + "archive1/STA.away";
    const std::string member = path.substr(path.rfind('/') + 1);
    const std::string kept = feedSeconds(t + 10, 11);
    archive->write();  // every record on the disk
    if (r.mountOver) {
      if (mount("qhtest", station.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=1m") != 0) {
        GTEST_SKIP() << "mounting is refused here: " << std::strerror(errno);
      }
      feedSeconds(t + 21, 10);  // the rest of the minute, on the other disk
      archive->finishSession();
      EXPECT_EQ(1, minuteZipWorker.runQueued());
      EXPECT_TRUE(pathExists(path + ".zip")) << "the part in sight, zipped where it is";
      EXPECT_EQ(std::vector<std::string>{path}, owedMinutes(tmp.path())) << "the part out of sight";
      ASSERT_EQ(0, umount2(station.c_str(), MNT_DETACH));
      ZipWorker next;
      EXPECT_EQ(1, queueOwedZips(next, nullptr));
      EXPECT_EQ(1, next.runQueued());
    } else {
      ASSERT_EQ(0, std::rename(station.c_str(), away.c_str()));
      archive->finishSession();
      EXPECT_EQ(1, minuteZipWorker.runQueued());
      EXPECT_EQ(std::vector<std::string>{path}, owedMinutes(tmp.path())) << "not found, named";
      EXPECT_EQ(1u, minuteZipWorker.retrying());
      ASSERT_EQ(0, std::rename(away.c_str(), station.c_str()));
      clock.advance(int64_t{ZipWorker::kFirstRetrySeconds} * 1000000);
      EXPECT_EQ(1, minuteZipWorker.runQueued());
    }
    EXPECT_EQ(kept, zipMember(path + ".zip", member)) << "every record kept on the disk, once";
    EXPECT_FALSE(pathExists(path));
    EXPECT_TRUE(owedMinutes(tmp.path()).empty());
    EXPECT_EQ(0u, minuteZipWorker.retrying());
    t += 3600;
  }
}

// Records of 12:34 at these seconds, each once, in this order.
std::string secondsOf(std::initializer_list<int> seconds, const char* station = "STA",
                      time_t minuteStart = kAt1234) {
  std::string bytes;
  for (const int s : seconds) {
    const std::vector<uint8_t> r = recordAt(minuteStart + s, "HHZ", 100, station);
    bytes.append(r.begin(), r.end());
  }
  return bytes;
}

// The start seconds after 12:34 of the records bytes holds, in order; -1
// for 512 bytes that are not one.
std::vector<int> secondsIn(const std::string& bytes) {
  std::vector<int> out;
  for (std::size_t at = 0; at + 512 <= bytes.size(); at += 512) {
    const hptime_t start = recordStartTime(reinterpret_cast<const uint8_t*>(bytes.data()) + at, 512);
    out.push_back(start <= 0 ? -1 : static_cast<int>(start / 1000000 - kAt1234));
  }
  return out;
}

// A downloaded minute is merged with what the minute holds: no record the
// archive held is lost, none is stored twice, and the minute is in time
// order.
TEST_F(PacketArchiveTest, ADownloadIsMergedIntoTheMinute) {
  const std::string name = "2023-04-07 1234 00 STA.ms";
  archive->setNetLocStn("XX..STA", kSerial);
  writeZip(minute(kAt1234) + ".zip", {{name, secondsOf({0, 2, 4, 6, 8})}});
  auto download = [&](const std::string& bytes) {
    // In parts of up to 1024 bytes, as the download manager passes them.
    const uint8_t* data = reinterpret_cast<const uint8_t*>(bytes.data());
    const std::size_t n = bytes.size();
    for (std::size_t at = 0; at == 0 || at < n; at += 1024) {
      const int size = static_cast<int>(n - at < 1024 ? n - at : 1024);
      const int step = at == 0 ? 0 : (at + 1024 >= n ? 2 : 1);
      archive->addMiniseed(data + at, size, kAt1234 + 30, step);
      if (step == 0 && at + 1024 >= n) archive->addMiniseed(data, 0, kAt1234 + 30, 2);
    }
  };
  // 8 is both held and downloaded; 0, 2, 4 and 6 only held.
  download(secondsOf({1, 3, 5, 7, 9, 8}));
  EXPECT_EQ(1, countLog("PacketArchive.addMiniseed(), 5 downloaded records merged into " +
                        minute(kAt1234)));
  EXPECT_FALSE(pathExists(minute(kAt1234) + ".zip"));
  EXPECT_EQ(1, minuteZipWorker.runQueued());
  const std::string all = secondsOf({0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
  EXPECT_EQ(secondsIn(all), secondsIn(zipMember(minute(kAt1234) + ".zip", name)));
  EXPECT_EQ(all, zipMember(minute(kAt1234) + ".zip", name));

  // Answers that bring nothing new leave the minute as it is, with one line.
  const std::string served = all;
  std::string random(6000, '\0');
  uint32_t x = 12345;
  for (char& c : random) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
  struct Row {
    const char* why;
    std::string bytes;
    int lines;  // the "dropped" line
  };
  const Row rows[] = {
      {"the same minute again", served, 0},
      {"random bytes", random, 1},
      {"a first part cut to 100 bytes", served.substr(0, 100) + served.substr(1024), 1},
      {"another station's records", secondsOf({10, 11}, "OTHER"), 1},
      {"the next minute's records", secondsOf({0, 1}, "STA", kAt1234 + 60), 1},
      {"a record cut at its end", served.substr(0, 700), 1},
      {"nothing at all", "", 0},
  };
  const std::string zipBytes = readWholeFile(minute(kAt1234) + ".zip");
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    const int before = countLog("PacketArchive.addMiniseed(), download of STA");
    download(r.bytes);
    EXPECT_EQ(r.lines, countLog("PacketArchive.addMiniseed(), download of STA") - before);
    EXPECT_EQ(zipBytes, readWholeFile(minute(kAt1234) + ".zip"));
    EXPECT_FALSE(pathExists(minute(kAt1234)));
    EXPECT_EQ(0u, minuteZipWorker.backlog());
  }
  EXPECT_EQ(1, countLog("records merged into"));

  // A minute still being written: merged, finished once after its
  // hold-off, and the live records that the download brought too are not
  // written again.
  const time_t m35 = kAt1234 + 60;
  const std::string live = feedSeconds(m35, 6);  // 0..4 written, 5 buffered
  std::string card;
  for (int s = 0; s < 8; ++s) {
    const std::vector<uint8_t> r = recordAt(m35 + s);
    card.append(r.begin(), r.end());
  }
  const uint8_t* data = reinterpret_cast<const uint8_t*>(card.data());
  archive->addMiniseed(data, 2048, m35, 0);
  archive->addMiniseed(data + 2048, 2048, m35, 2);
  EXPECT_EQ(0u, minuteZipWorker.backlog());
  const std::string later = feedSeconds(m35 + 6, 12);  // 6 and 7 again, then 8..17
  feedSeconds(m35 + 60, 6);
  feedSeconds(m35 + 66, 15);
  EXPECT_EQ(1, minuteZipWorker.runQueued());
  std::string expected = card;
  expected += later.substr(2 * 512);
  EXPECT_EQ(secondsIn(expected), secondsIn(zipMember(minute(m35) + ".zip", "2023-04-07 1235 00 STA.ms")));
}

// The archive folder lies under a regular file: every record is
// acknowledged by the session, none can be stored.
TEST_F(PacketArchiveTest, AMinuteThatCannotBeWrittenIsReportedQueuedAndKeepsLastBack) {
  OperatorNotices notices;
  tmp.write("archive1", "the operator's own file");
  makeDirs((tmp.path() + "time/").c_str(), true);
  const std::string last = tmp.path() + "time/STA.0000abcd.last";
  feedSeconds(kAt1234, 10);           // 12:34:00 .. 09: one batch written (failed)
  feedSeconds(kAt1234 + 60, 30);      // leaves 12:34; 12:35:21 finishes it
  const std::string line34 = "PacketArchive.write(), minute file " + minute(kAt1234) +
                             " cannot be written: Not a directory; 10 records not stored, the "
                             "minute is queued for backfill";
  EXPECT_EQ(std::vector<std::string>{line34}, notices.hubLog.lines);
  EXPECT_EQ(line34 + "\n", notices.stderrText());
  EXPECT_EQ(1, countLog(line34));  // and the session Log
  EXPECT_EQ(0u, minuteZipWorker.backlog());
  // Queued as a restart gap queues a minute, and on disk at once.
  EXPECT_EQ(1, gaps.gapCount("STA.0000abcd"));
  const auto line = [](time_t pop, time_t start, time_t end) {
    return std::to_string(pop) + " " + std::to_string(start) + " " + std::to_string(end) + " 6 ";
  };
  EXPECT_NE(std::string::npos, readWholeFile(tmp.path() + "time/STA.0000abcd.gaps")
                                   .find(line(kAt1234 + 60, kAt1234, kAt1234 + 59)));
  // ".last" stays before the minute that was not stored.
  EXPECT_EQ(std::to_string(kAt1234 - 1), readWholeFile(last));

  // The session ends: 12:35 is reported too, its gap joins the queued one.
  archive->finishSession();
  ASSERT_EQ(2u, notices.hubLog.lines.size());
  EXPECT_EQ("PacketArchive.write(), minute file " + minute(kAt1234 + 60) +
                " cannot be written: Not a directory; 30 records not stored, the minute is queued "
                "for backfill",
            notices.hubLog.lines[1]);
  EXPECT_EQ(1, gaps.gapCount("STA.0000abcd"));
  EXPECT_NE(std::string::npos, readWholeFile(tmp.path() + "time/STA.0000abcd.gaps")
                                   .find(line(kAt1234 + 120, kAt1234, kAt1234 + 119)));
  EXPECT_EQ(std::to_string(kAt1234 - 1), readWholeFile(last));

  // Mended: the minutes come back from the recorder.
  std::remove((tmp.path() + "archive1").c_str());
  const std::vector<uint8_t> r = recordAt(kAt1234 + 1);
  for (time_t m : {kAt1234, kAt1234 + 60}) {
    const std::vector<uint8_t> own = recordAt(m + 1);  // a download keeps only its minute's records
    archive->addMiniseed(own.data(), 512, m, 0);
    archive->addMiniseed(nullptr, 0, m, 2);
  }
  EXPECT_EQ(2, minuteZipWorker.runQueued());
  EXPECT_EQ(std::string(r.begin(), r.end()),
            zipMember(minute(kAt1234) + ".zip", "2023-04-07 1234 00 STA.ms"));
  archive->writeLastTime(kAt1234 + 200);
  EXPECT_EQ(std::to_string(kAt1234 + 200), readWholeFile(last));
  EXPECT_EQ(2u, notices.hubLog.lines.size());
}

// Where the gaps file cannot be written either, no gap outlives the hub:
// the line says the minute is not queued, and why.
TEST_F(PacketArchiveTest, AMinuteWhoseGapCannotBeWrittenIsSaidNotQueued) {
  OperatorNotices notices;
  tmp.write("archive1", "the operator's own file");
  tmp.write("time", "the operator's own file too");
  feedSeconds(kAt1234, 10);
  feedSeconds(kAt1234 + 60, 30);
  EXPECT_EQ(std::vector<std::string>{"PacketArchive.write(), minute file " + minute(kAt1234) +
                                     " cannot be written: Not a directory; 10 records not stored, not "
                                     "queued: the gaps file " + tmp.path() +
                                     "time/STA.0000abcd.gaps cannot be written: Not a directory"},
            notices.hubLog.lines);
}

// A live record that libmseed cannot read (its header claims more samples
// than its frames hold) gives way to the recorder's good copy of the same
// channel and start when the minute is downloaded.
TEST_F(PacketArchiveTest, ALiveRecordLibmseedCannotReadGivesWayToTheGoodCopy) {
  archive->setNetLocStn("XX..STA", kSerial);
  RecordFields damaged;
  damaged.station = "STA";
  damaged.startMicros = (kAt1234 + 5) * 1000000LL;
  damaged.samples = 30000;
  const std::vector<uint8_t> bad = makeRecord(damaged);
  feedSeconds(kAt1234, 5);
  clock.setSeconds(kAt1234 + 6);
  ASSERT_EQ(1, feed(bad));
  archive->write();
  const std::string card = secondsOf({4, 5, 6});
  archive->addMiniseed(reinterpret_cast<const uint8_t*>(card.data()), static_cast<int>(card.size()),
                       kAt1234, 0);
  archive->addMiniseed(nullptr, 0, kAt1234, 2);
  EXPECT_EQ(1, countLog("PacketArchive.addMiniseed(), " + minute(kAt1234) +
                        ": 1 stored records that libmseed cannot read replaced by their downloaded "
                        "copies"));
  EXPECT_TRUE(secondsOf({0, 1, 2, 3, 4, 5, 6}) == readWholeFile(minute(kAt1234)));
}

// Live records that could not be written keep their retry (the line and
// the backfill gap when their minute is finished) until a merge stored
// those very records: a download of the minute that did not bring them is
// no cure.
TEST_F(PacketArchiveTest, AFailedLiveRecordIsForgottenOnlyOnceAMergeStoredIt) {
  OperatorNotices notices;
  makeDirs((tmp.path() + "time/").c_str(), true);
  struct Row {
    const char* why;
    std::initializer_list<int> downloaded;
    const char* line;  // the finished minute's line after the minute file; null: none
  };
  const Row rows[] = {
      {"the download brought one of them", {1, 7},
       " cannot be written: Not a directory; 4 records not stored, the minute is queued for "
       "backfill"},
      {"it brought them all", {0, 1, 2, 3, 4}, nullptr},
  };
  int hour = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    const time_t t = kAt1234 + 3600 * ++hour;
    notices.hubLog.lines.clear();
    const int gapsBefore = std::max(0, gaps.gapCount("STA.0000abcd"));
    std::filesystem::remove_all(tmp.path() + "archive1");
    tmp.write("archive1", "the operator's own file");
    feedSeconds(t, 10);  // 0..4 fail to be written, 5..9 wait in the buffer
    std::filesystem::remove(tmp.path() + "archive1");
    const std::string download = secondsOf(r.downloaded, "STA", t);
    archive->addMiniseed(reinterpret_cast<const uint8_t*>(download.data()),
                         static_cast<int>(download.size()), t, 0);
    archive->addMiniseed(nullptr, 0, t, 2);
    feedSeconds(t + 60, 30);  // leaves the minute; 21 s later it is finished
    if (r.line != nullptr) {
      EXPECT_EQ(std::vector<std::string>{"PacketArchive.write(), minute file " + minute(t) + r.line},
                notices.hubLog.lines);
      EXPECT_EQ(gapsBefore + 1, gaps.gapCount("STA.0000abcd"));
    } else {
      EXPECT_TRUE(notices.hubLog.lines.empty()) << notices.hubLog.lines.front();
      EXPECT_EQ(gapsBefore, std::max(0, gaps.gapCount("STA.0000abcd")));
    }
    archive->finishSession();  // the next minute too, before the folder is blocked again
    minuteZipWorker.runQueued();
  }
}

// The hub stops before the minute's hold-off: the records that could not
// be written are said and queued at once, since no finish comes before the
// process ends; records written through afterwards (one per call) are said
// again and stay queued.
TEST_F(PacketArchiveTest, AtAStopUnstoredRecordsAreReportedAndQueuedAtOnce) {
  OperatorNotices notices;
  tmp.write("archive1", "the operator's own file");
  makeDirs((tmp.path() + "time/").c_str(), true);
  const std::string last = tmp.path() + "time/STA.0000abcd.last";
  tmp.write("time/STA.0000abcd.last", std::to_string(kAt1234 - 30));
  feedSeconds(kAt1234, 8);  // 5 written (failed), 3 buffered
  EXPECT_TRUE(notices.hubLog.lines.empty()) << "said when the minute is finished, not before";
  archive->shutdownWrite();
  const std::string head = "PacketArchive.write(), minute file " + minute(kAt1234) +
                           " cannot be written: Not a directory; ";
  const std::string tail = " records not stored, the minute is queued for backfill";
  EXPECT_EQ(std::vector<std::string>{head + "8" + tail}, notices.hubLog.lines);
  EXPECT_EQ(head + "8" + tail + "\n", notices.stderrText());
  EXPECT_EQ(1, countLog(head + "8" + tail));  // the session Log
  EXPECT_EQ(0, archive->bufferedCount());
  EXPECT_EQ(1, gaps.gapCount("STA.0000abcd"));
  const std::string gapLine = std::to_string(kAt1234 + 60) + " " + std::to_string(kAt1234) + " " +
                              std::to_string(kAt1234 + 59) + " 6 ";
  EXPECT_NE(std::string::npos, readWholeFile(tmp.path() + "time/STA.0000abcd.gaps").find(gapLine));

  // Written through after the flush: one record per call.
  clock.setSeconds(kAt1234 + 10);
  feed(recordAt(kAt1234 + 8));
  archive->shutdownWrite();
  ASSERT_EQ(2u, notices.hubLog.lines.size());
  EXPECT_EQ(head + "1" + tail, notices.hubLog.lines[1]);
  EXPECT_EQ(1, gaps.gapCount("STA.0000abcd"));
  EXPECT_EQ(std::to_string(kAt1234 - 30), readWholeFile(last)) << "\".last\" stays before the minute";
}

// A downloaded minute that cannot be stored is asked for again, but not
// before 10 minutes have passed.
TEST_F(PacketArchiveTest, ADownloadThatCannotBeStoredIsAskedAgainInTenMinutes) {
  OperatorNotices notices;
  tmp.write("archive1", "the operator's own file");
  makeDirs((tmp.path() + "time/").c_str(), true);
  archive->setNetLocStn("XX..STA", kSerial);
  const std::vector<uint8_t> r = recordAt(kAt1234 + 1);
  clock.setSeconds(kAt1234 + 300);
  archive->addMiniseed(r.data(), 512, kAt1234, 0);
  archive->addMiniseed(r.data(), 512, kAt1234, 1);
  archive->addMiniseed(nullptr, 0, kAt1234, 2);
  EXPECT_EQ(std::vector<std::string>{"PacketArchive.addMiniseed(), minute file " + minute(kAt1234) +
                                     " cannot be written: Not a directory; 2 records not stored, "
                                     "the minute is asked again in 10 minutes"},
            notices.hubLog.lines);
  clock.setSeconds(kAt1234 + 300 + 600);
  EXPECT_EQ(nullptr, archive->popGap(0));
  clock.setSeconds(kAt1234 + 300 + 605);
  const std::unique_ptr<Gap> gap = archive->popGap(0);
  ASSERT_NE(nullptr, gap);
  EXPECT_EQ(DLBACK, gap->getType());
  EXPECT_EQ(kAt1234, gap->getStart());
  EXPECT_EQ(kAt1234 + 59, gap->getEnd());
}

TEST_F(PacketArchiveTest, TriggerWavesAreQueuedForTheRecorder) {
  // Before the first record there is no recorder to queue them for.
  clock.setSeconds(kAt1234 + 30);
  ASSERT_EQ(1, archive->addPacket(triggerPacket(kAt1234 + 30, 4)));
  EXPECT_EQ(0, gaps.usedSlots());
  feedSeconds(kAt1234 + 40, 1);
  // With trigger backfill: DLTRIG for 12:35 and 12:34, BLDTRI from the
  // trigger to 12:36:01.
  archive->setTrigBackfill(true);
  makeDirs((tmp.path() + "time/").c_str(), true);
  clock.setSeconds(kAt1234 + 60);
  ASSERT_EQ(1, archive->addPacket(triggerPacket(kAt1234 + 30, 4)));
  gaps.saveAll();
  const std::string text = readWholeFile(tmp.path() + "time/STA.0000abcd.gaps");
  const auto span = [](time_t start, time_t end, int type) {
    return " " + std::to_string(start) + " " + std::to_string(end) + " " + std::to_string(type) +
           " ";
  };
  EXPECT_NE(std::string::npos, text.find(span(kAt1234 + 30, kAt1234 + 121, BLDTRI))) << text;
  EXPECT_NE(std::string::npos, text.find(span(kAt1234 + 60, kAt1234 + 119, DLTRIG))) << text;
  EXPECT_NE(std::string::npos, text.find(span(kAt1234, kAt1234 + 59, DLTRIG))) << text;
  // Within the minimum interval: refused.
  clock.setSeconds(kAt1234 + 62);
  EXPECT_EQ(0, archive->addPacket(triggerPacket(kAt1234 + 62, 4)));
  EXPECT_EQ(1, countLog("Trigger rejected. trigger sleep=10secs"));
  // Without trigger backfill only BLDTRI, to the trigger plus 30 s.
  archive->setTrigBackfill(false);
  clock.setSeconds(kAt1234 + 90);
  ASSERT_EQ(1, archive->addPacket(triggerPacket(kAt1234 + 150, 4)));
  gaps.saveAll();
  const std::string after = readWholeFile(tmp.path() + "time/STA.0000abcd.gaps");
  EXPECT_NE(std::string::npos, after.find(span(kAt1234 + 150, kAt1234 + 180, BLDTRI))) << after;
  EXPECT_EQ(std::string::npos, after.find(span(kAt1234 + 180, kAt1234 + 239, DLTRIG))) << after;
}

TEST_F(PacketArchiveTest, LastTimeFileRules) {
  struct Row {
    const char* station;
    bool written;
  };
  const Row rows[] = {{"STA", true}, {"nil", false}, {"X", true}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.station);
    PacketArchive a;
    configure(a);
    a.setNetLocStn((std::string("XX.00.") + r.station).c_str(), 1);
    a.writeLastTime(1234567890);
    const std::string path = tmp.path() + "time/" + a.getFolder() + ".last";
    EXPECT_EQ(r.written ? "1234567890" : "", readWholeFile(path));
  }
}

TEST_F(PacketArchiveTest, MakeZipPathNamesTheZipSaveZipWrites) {
  feedSeconds(kAt1234, 6);
  archive->finishSession();
  minuteZipWorker.runQueued();
  tm when;
  gmtimeSafe(&when, kAt1234);
  char zipPath[256];
  archive->makeZipPath(when, zipPath, sizeof zipPath);
  EXPECT_EQ(minute(kAt1234) + ".zip", zipPath);
  EXPECT_TRUE(pathExists(zipPath));
  // A template without an extension gets ".ms", and the same agreement.
  PacketArchive a;
  configure(a);
  a.setArchiveTemplates((tmp.path() + "plain/%S/%Y%M%D_%H%m").c_str(), "", 0, 0);
  a.setNetLocStn("XX.00.STA", kSerial);
  a.addPacket(minseedPacket(recordAt(kAt1234 + 120), kSerial));
  a.finishSession();
  minuteZipWorker.runQueued();
  gmtimeSafe(&when, kAt1234 + 120);
  a.makeZipPath(when, zipPath, sizeof zipPath);
  EXPECT_EQ(tmp.path() + "plain/STA/20230407_1236.ms.zip", zipPath);
  EXPECT_TRUE(pathExists(zipPath));
}

TEST_F(PacketArchiveTest, MonitorFolderIsFedAndCopied) {
  ASSERT_TRUE(archive->setMonitor((tmp.path() + "mon").c_str(), 1000, true));
  feedSeconds(kAt1234, 20);
  NameList files;
  listFilesIn(tmp.path() + "mon/", files, false);
  files.sort();
  // One record a second: each flushed on its own, after 500 ms; and the
  // settings copy.
  ASSERT_EQ(21u, files.size());
  EXPECT_EQ("2023-04-07_1234_00.000000.XX..STA.HHZ.ms", files.front());
  EXPECT_EQ("STA.0000abcd.settings.ss", files.back());
  EXPECT_EQ("\"sitename\"=\"STA\"\n", tmp.read("mon/STA.0000abcd.settings.ss"));
  clock.setSeconds(kAt1234 + 30);
  ASSERT_EQ(1, archive->addPacket(triggerPacket(kAt1234 + 25, 8)));
  EXPECT_TRUE(tmp.exists("mon/2023-04-07_1234_25.000000.XX..STA.HHZ.trig.xml"));
}

TEST_F(PacketArchiveTest, RingSpoolOnlyWhenSwitchedOn) {
  RecordFields fields;
  fields.location = "00";
  fields.startMicros = static_cast<int64_t>(kAt1234 + 56) * 1000000 + 700000;
  const std::vector<uint8_t> r = makeRecord(fields);
  archive->setRing((tmp.path() + "ring/").c_str(), false);
  clock.setSeconds(kAt1234 + 57);
  ASSERT_EQ(1, feed(r));
  EXPECT_FALSE(archive->isRingEnabled());
  EXPECT_FALSE(isDirectory((tmp.path() + "ring").c_str()));
  archive->setRing((tmp.path() + "ring/").c_str(), true);
  fields.startMicros += 100000;  // not a repeat
  const std::vector<uint8_t> next = makeRecord(fields);
  ASSERT_EQ(1, feed(next));
  EXPECT_EQ(std::string(next.begin(), next.end()),
            tmp.read("ring/2023-04-07_1234_56.XX.00.STA.HHZ.ms"));
}

// Several sessions on their threads, the zip worker zipping, and one
// session bringing back minutes the worker is zipping.
TEST_F(PacketArchiveTest, SessionsAndTheWorkerTogether) {
  ASSERT_TRUE(minuteZipWorker.start());
  std::vector<std::thread> sessions;
  for (int n = 0; n < 3; ++n) {
    sessions.emplace_back([this, n] {
      PacketArchive a;
      Log sessionLog(("s" + std::to_string(n)).c_str());
      a.setLog(&sessionLog);
      a.setZipArchive(true);
      a.setArchiveTemplates((tmp.path() + "archive1").c_str(), "", 0, 0);
      const std::string station = "S" + std::to_string(n);
      for (int s = 0; s < 180; ++s) {
        a.addPacket(minseedPacket(recordAt(kAt1234 + s, "HHZ", 100, station.c_str()), kSerial));
        if (s % 50 == 0) a.finishSession();
        if (s % 37 == 0) a.dezip(minute(kAt1234 + s, station.c_str()).c_str());
      }
      a.finishSession();
    });
  }
  for (std::thread& t : sessions) t.join();
  minuteZipWorker.waitIdle();
  minuteZipWorker.stop();
  for (int n = 0; n < 3; ++n) {
    const std::string station = "S" + std::to_string(n);
    SCOPED_TRACE(station);
    // The minutes are their zips' members and any ".ms" after them: every
    // record once, in order within each minute.
    std::vector<hptime_t> starts;
    for (int m = 0; m < 3; ++m) {
      const std::string path = minute(kAt1234 + m * 60, station.c_str());
      std::string all =
          zipMember(path + ".zip", path.substr(path.rfind('/') + 1)) + readWholeFile(path);
      for (std::size_t at = 0; at + 512 <= all.size(); at += 512) {
        starts.push_back(recordStartTime(reinterpret_cast<const uint8_t*>(all.data() + at), 512));
      }
    }
    ASSERT_EQ(180u, starts.size());
    for (std::size_t i = 0; i < starts.size(); ++i) {
      EXPECT_EQ(static_cast<hptime_t>(kAt1234 + static_cast<time_t>(i)) * 1000000, starts[i]);
    }
  }
}

// What a test does while the zip worker holds a minute: run from the
// worker's step hook once the minute is taken, with the worker's job run
// on the test thread.
std::function<void()> whileTaken;
void runWhileTaken(const char* step) {
  if (std::strcmp(step, "zip.taken") != 0 || !whileTaken) return;
  const std::function<void()> body = whileTaken;
  whileTaken = nullptr;
  body();
}

// Stops a wait that outlasts its bound instead of hanging the test.
struct WaitedTooLong {};
class BoundedClock : public FakeClock {
 public:
  BoundedClock(int64_t start, int64_t limitMicros) : FakeClock(start), _limit(start + limitMicros) {}
  void sleepMicros(int64_t micros) override {
    FakeClock::sleepMicros(micros);
    if (nowMicros() > _limit) throw WaitedTooLong{};
  }

 private:
  const int64_t _limit;
};

class HeldDownloadTest : public PacketArchiveTest {
 protected:
  void SetUp() override {
    PacketArchiveTest::SetUp();
    archive->setNetLocStn("XX..STA", kSerial);
    makeDirs((tmp.path() + "time/").c_str(), true);
    tmp.write(minute(kAt1234).substr(tmp.path().size()), secondsOf({0, 2}));
    clock.setSeconds(kAt1234 + 300);
  }
  void TearDown() override {
    setMinuteStepHookForTest(nullptr);
    whileTaken = nullptr;
    PacketArchiveTest::TearDown();
  }
  // Runs body while the zip worker holds the minute 12:34; true once the
  // zip holding what the minute held before is placed.
  bool holdingTheMinute(const std::function<void()>& body) {
    bool ran = false;
    whileTaken = [&] {
      ran = true;
      body();
    };
    setMinuteStepHookForTest(runWhileTaken);
    archive->finishWrite(minute(kAt1234).c_str(), 0, kAt1234);
    minuteZipWorker.runQueued();
    setMinuteStepHookForTest(nullptr);
    return ran && secondsOf({0, 2}) == zipMember(minute(kAt1234) + ".zip", kName);
  }
  // The card's records of 12:34 downloaded whole into a.
  int download(PacketArchive& a) {
    const std::string card = secondsOf({1, 2, 3});
    a.addMiniseed(reinterpret_cast<const uint8_t*>(card.data()), static_cast<int>(card.size()), kAt1234, 0);
    return a.addMiniseed(nullptr, 0, kAt1234, 2);
  }
  // The records the minute holds: its zip's member, then its ".ms".
  std::string minuteHolds() {
    return zipMember(minute(kAt1234) + ".zip", kName) + readWholeFile(minute(kAt1234));
  }
  std::string gapsFile() { return readWholeFile(tmp.path() + "time/STA.0000abcd.gaps"); }
  // The gaps file holds a backfill line whose span starts at 12:34.
  bool gapsFileHoldsTheMinute() {
    return gapsFile().find(" " + std::to_string(kAt1234) + " " + std::to_string(kAt1234 + 59) + " 6") !=
           std::string::npos;
  }

  static constexpr const char* kName = "2023-04-07 1234 00 STA.ms";
};

// While the worker holds the minute the download waits, and so does its
// minute in the gaps file; retries meanwhile keep both. Once the zip is
// placed the download is merged, each record once, and the minute leaves
// the gaps file.
TEST_F(HeldDownloadTest, AHeldDownloadWaitsInTheGapsFileUntilItIsMerged) {
  ASSERT_TRUE(holdingTheMinute([&] {
    EXPECT_EQ(3, download(*archive));
    EXPECT_EQ(1, archive->heldDownloadCount());
    EXPECT_EQ(1, gaps.gapCount("STA.0000abcd"));
    EXPECT_TRUE(gapsFileHoldsTheMinute()) << gapsFile();
    for (int i = 0; i < 3; ++i) archive->retryHeldDownloads();
    EXPECT_EQ(1, archive->heldDownloadCount()) << "dropped while still held";
    EXPECT_TRUE(gapsFileHoldsTheMinute()) << gapsFile();
  }));
  archive->retryHeldDownloads();
  EXPECT_EQ(0, archive->heldDownloadCount());
  EXPECT_EQ(0, gaps.gapCount("STA.0000abcd"));
  EXPECT_FALSE(gapsFileHoldsTheMinute()) << gapsFile();
  EXPECT_EQ(1, minuteZipWorker.runQueued());
  EXPECT_EQ(secondsOf({0, 1, 2, 3}), minuteHolds());
}

// However the hub stops while the download is held, the next start's
// backfill asks for the minute again and stores every record of it once.
TEST_F(HeldDownloadTest, AStopWhileADownloadIsHeldLeavesTheMinuteToTheNextBackfill) {
  enum class Stop { kKill, kShutdown, kSessionEnd };
  struct Row {
    const char* why;
    Stop stop;
  };
  const Row rows[] = {{"killed", Stop::kKill},
                      {"stopped by the shutdown file or a signal", Stop::kShutdown},
                      {"the session ends", Stop::kSessionEnd}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    OperatorNotices notices;
    std::string onDisk;  // the gaps file the next start reads
    ASSERT_TRUE(holdingTheMinute([&] {
      ASSERT_EQ(3, download(*archive));
      if (r.stop == Stop::kShutdown) {
        archive->shutdownWrite();
        archive.reset();
        gaps.saveAll();
      } else if (r.stop == Stop::kSessionEnd) {
        // The link has gone: the session waits 30 s for the worker, no longer.
        const int64_t began = clock.nowMicros();
        BoundedClock bounded(began, 120 * 1000000LL);
        try {
          archive->finishSession();
        } catch (const WaitedTooLong&) {
          ADD_FAILURE() << "the session's end waited past its bound";
        }
        EXPECT_GE(bounded.nowMicros() - began, 30 * 1000000LL);
        EXPECT_LE(bounded.nowMicros() - began, 31 * 1000000LL);
        EXPECT_EQ(std::vector<std::string>{"PacketArchive.addMiniseed(), minute file " + minute(kAt1234) +
                                           " is still being zipped: 3 downloaded records not "
                                           "stored, the minute stays queued for backfill"},
                  notices.hubLog.lines);
        EXPECT_EQ(0, archive->heldDownloadCount());
      }
      onDisk = gapsFile();
    }));
    // The hub's next start: the gap table as the gaps file left it.
    archive.reset();
    tmp.write("time/STA.0000abcd.gaps", onDisk);
    GapsTable restarted;
    PacketArchive next;
    configure(next);
    next.setGaps(&restarted);
    next.setNetLocStn("XX..STA", kSerial);
    clock.setSeconds(kAt1234 + 600);
    bool asked = false;
    for (std::unique_ptr<Gap> g = next.popGap(0); g != nullptr && !asked; g = next.popGap(0)) {
      asked = g->getType() == DLBACK && g->getStart() == kAt1234;
    }
    EXPECT_TRUE(asked) << onDisk;
    EXPECT_EQ(3, download(next));
    minuteZipWorker.runQueued();
    EXPECT_EQ(secondsOf({0, 1, 2, 3}), minuteHolds());
    // The next row starts from the minute as it was.
    gaps.removeBackfills("STA.0000abcd");
    std::remove((minute(kAt1234) + ".zip").c_str());
    tmp.write(minute(kAt1234).substr(tmp.path().size()), secondsOf({0, 2}));
    std::remove((tmp.path() + "time/STA.0000abcd.gaps").c_str());
    archive = std::make_unique<PacketArchive>();
    configure(*archive);
    archive->setNetLocStn("XX..STA", kSerial);
    clock.setSeconds(kAt1234 + 300);
  }
}

// Downloads held at once are bounded: past the bound the oldest is given
// up with a line, and its minute stays queued, so nothing is lost.
TEST_F(HeldDownloadTest, HeldDownloadsAreBounded) {
  OperatorNotices notices;
  const int n = static_cast<int>(PacketArchive::kMaxHeldDownloads) + 1;
  ASSERT_TRUE(holdingTheMinute([&] {
    for (int i = 0; i < n; ++i) download(*archive);
    EXPECT_EQ(n - 1, archive->heldDownloadCount());
    EXPECT_EQ(1u, notices.hubLog.lines.size());
    EXPECT_TRUE(gapsFileHoldsTheMinute()) << gapsFile();
  }));
  archive->retryHeldDownloads();
  EXPECT_EQ(0, archive->heldDownloadCount());
  EXPECT_FALSE(gapsFileHoldsTheMinute()) << gapsFile();
  minuteZipWorker.runQueued();
  EXPECT_EQ(secondsOf({0, 1, 2, 3}), minuteHolds());
}

}  // namespace
