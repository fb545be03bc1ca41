#include "archive/ZenpoFiles.h"

#include <sys/stat.h>

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "archive/DownloadSession.h"
#include "archive/GapsTable.h"
#include "archive/PacketArchive.h"
#include "archive/ZipWorker.h"
#include "products/Trigger.h"
#include "shared/Log.h"
#include "shared/hubGlobals.h"
#include "support/BaseDirScope.h"
#include "support/ConsoleCapture.h"
#include "support/FakeClock.h"
#include "support/TempDir.h"
#include "support/WorkFolderTest.h"
#include "support/recordHeader.h"
#include "support/zipArchives.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The minute 2023-04-07 12:05 as the recorder STA holds it: the 19 records
// of the 20 Hz recording re-stamped one after the other from 12:05:00 at
// 200 samples per second, so all start in the minute. A recorder sends it
// in 1024-byte parts, numbered from 1.
Bytes restampedRecording(int64_t start) {
  const std::string s = readWholeFile(sharedDataDir() + "/mseed/XX.TEST..BHE.20hz.steim1.512.repacked.mseed");
  Bytes all;
  for (std::size_t at = 0; at + 512 <= s.size(); at += 512) {
    Bytes r(s.begin() + static_cast<std::ptrdiff_t>(at), s.begin() + static_cast<std::ptrdiff_t>(at + 512));
    start = restampRecord(r, start, 200, "XX", "STA", "", "BHE");
    all.insert(all.end(), r.begin(), r.end());
  }
  return all;
}
const Bytes& recording() {
  static const Bytes bytes = restampedRecording(1680869100LL * 1000000);
  return bytes;
}
constexpr int kPartBytes = 1024;
int partCount() {
  return static_cast<int>((recording().size() + kPartBytes - 1) / kPartBytes);
}

std::unique_ptr<FilePart> dataPart(int index, const Bytes& from = recording()) {
  auto p = std::make_unique<FilePart>();
  p->index = static_cast<uint16_t>(index);
  const std::size_t start = static_cast<std::size_t>(index - 1) * kPartBytes;
  const std::size_t n = start >= from.size() ? 0 : std::min<std::size_t>(kPartBytes, from.size() - start);
  p->length = static_cast<uint16_t>(n);
  if (n > 0) std::memcpy(p->data, from.data() + start, n);
  return p;
}
int countOf(const std::string& text, const std::string& part) {
  int n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}
std::unique_ptr<FilePart> endPart(int index) {
  auto p = std::make_unique<FilePart>();
  p->index = static_cast<uint16_t>(index);
  p->length = 0;
  return p;
}
std::unique_ptr<FilePart> failPart(int dataBytes) {
  auto p = std::make_unique<FilePart>();
  p->index = 0;
  p->length = static_cast<uint16_t>(dataBytes);
  std::memset(p->data, 'x', static_cast<std::size_t>(dataBytes));
  return p;
}

// A session that keeps whatever the download hands it. The download folder
// files are real files under dir.
class KeepingSession : public DownloadSession {
 public:
  struct Request {
    uint8_t type;
    std::string text;
  };

  explicit KeepingSession(const std::string& dir) : _dir(dir), _log("dl") {}

  Log* downloadLog() override { return &_log; }
  const char* downloadRecorderId() override { return "STA.01000abc"; }
  uint8_t getSendSeq() const override { return 7; }
  uint32_t hubSourceId() override { return 0x2a; }
  void queueRequestPacket(MorvathPacket* packet) override {
    std::unique_ptr<MorvathPacket> owned(packet);
    requests.push_back({owned->type, std::string(reinterpret_cast<const char*>(owned->payload.get()),
                                                 owned->payloadLen)});
    queued.push_back(requests.back());
  }
  void withdrawRequests() override { queued.clear(); }
  // What the idle state does with the queued requests: they go on the
  // link, and the manager learns of each REQFILE written, as the session's
  // send operation tells it.
  std::vector<Request> sendQueued() {
    std::vector<Request> out;
    out.swap(queued);
    wire.insert(wire.end(), out.begin(), out.end());
    for (const Request& r : out) {
      if (manager != nullptr && r.type == kPacketReqFile) manager->expectFile(r.text.c_str());
    }
    return out;
  }
  // Without an archive a minute counts as bringing records when data came.
  int addMiniseed(const uint8_t* data, int length, time_t minute, int step) override {
    const int taken = archive != nullptr ? archive->addMiniseed(data, length, minute, step) : 0;
    steps.push_back(step);
    if (step == 0) open = Bytes();
    open.insert(open.end(), data, data + length);
    if (step != 2) return 0;
    minutes[minute].push_back(open);
    return archive != nullptr ? taken : open.empty() ? 0 : 1;
  }
  FILE* addDownloadFile(const char* name, const uint8_t* data, int length, FILE* file) override {
    if (failDownloadFiles) return nullptr;
    const char* slash = std::strrchr(name, '/');
    const std::string path = _dir + (slash == nullptr ? name : slash + 1);
    if (file == nullptr) file = std::fopen(path.c_str(), "wb");
    if (file != nullptr) std::fwrite(data, 1, static_cast<std::size_t>(length), file);
    return file;
  }
  FILE* addHistogramFile(const uint8_t* data, int length, FILE* file) override {
    if (!histogramArchive) return nullptr;
    if (file == nullptr) file = std::fopen((_dir + "archived-histogram.csv").c_str(), "wb");
    if (file != nullptr) std::fwrite(data, 1, static_cast<std::size_t>(length), file);
    return file;
  }
  void writeBackfill(time_t, const char* text) override { markers.push_back(text); }
  void removeBackfill(time_t) override { markers.push_back("(removed)"); }
  void writeNamedActivity(const char* name, const char* text) override {
    activity.push_back(std::string(name) + ":" + text);
  }
  void purgeActivity() override { ++purges; }
  void pushDelHis(time_t t) override { delHis.push_back(t); }
  void clearSettingsText() override { settingsText.clear(); }
  void appendSettingsText(const uint8_t* data, int length) override {
    settingsText.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(length));
  }
  void storeSettingsText() override { storedSettings.push_back(settingsText); }
  void settingsDownloaded() override { ++settingsDone; }
  void minuteDownloadEnded(time_t t, bool settled) override { minutesEnded.emplace_back(t, settled); }
  void minuteDueAgain(time_t t, int kind, bool asked) override { dueAgain.push_back({t, kind, asked}); }

  // Forgets what was handed over so far.
  void clear() {
    requests.clear();
    queued.clear();
    wire.clear();
    steps.clear();
    open.clear();
    minutes.clear();
    markers.clear();
    activity.clear();
    delHis.clear();
    settingsText.clear();
    storedSettings.clear();
    minutesEnded.clear();
    dueAgain.clear();
    settingsDone = purges = 0;
    failDownloadFiles = false;
    histogramArchive = true;
  }

  std::vector<Request> requests;  // every request the download made
  std::vector<Request> queued;    // made, neither withdrawn nor sent yet
  std::vector<Request> wire;      // sent by sendQueued
  std::vector<int> steps;
  Bytes open;
  std::map<time_t, std::vector<Bytes>> minutes;   // finished minutes, in order
  std::vector<std::string> markers;
  std::vector<std::string> activity;
  std::vector<time_t> delHis;
  std::string settingsText;
  std::vector<std::string> storedSettings;
  std::vector<std::pair<time_t, bool>> minutesEnded;  // minute, settled
  struct DueAgain {
    time_t minute;
    int kind;
    bool asked;
  };
  std::vector<DueAgain> dueAgain;  // minutes put back in the gap table
  int settingsDone = 0;
  int purges = 0;
  bool failDownloadFiles = false;
  bool histogramArchive = true;
  PacketArchive* archive = nullptr;  // downloaded minutes go on to it when set
  ZenpoFiles* manager = nullptr;     // told of each REQFILE sendQueued writes

 private:
  std::string _dir;
  Log _log;
};

// 2023-04-07 12:05:30 UTC.
constexpr time_t kMinute = 1680869130;

class ZenpoFilesTest : public WorkFolderTest {
 protected:
  void SetUp() override {
    WorkFolderTest::SetUp();
    copyCut(_savedDownload, downloadDir);
    copyCut(downloadDir, (tmp.path() + "download/").c_str());
    files.setStation("STA");
    session.manager = &files;
  }
  void TearDown() override {
    archive.reset();
    minuteZipWorker.runQueued();
    copyCut(downloadDir, _savedDownload);
    WorkFolderTest::TearDown();
  }
  // A real archive for the downloaded minutes, zipping through the zip
  // worker's queue.
  void useArchive() {
    archiveLog = std::make_unique<Log>("archive");
    trigger.init((tmp.path() + "trig/%S/%Y-%M-%D %H%m %s %S").c_str(), "", "", nullptr, nullptr);
    trigger.setLog(archiveLog.get());
    tmp.write("download/STA.01000abc/settings.ss", "\"sitename\"=\"STA\"\n");
    archive = std::make_unique<PacketArchive>();
    archive->setLog(archiveLog.get());
    archive->setGaps(&gaps);
    archive->setTrigger(&trigger);
    archive->setZipArchive(true);
    archive->setArchiveTemplates((tmp.path() + "archive1").c_str(), "", 0, 0);
    archive->setNetLocStn("XX..STA", 0x01000abc);
    session.archive = archive.get();
  }
  std::string minuteZip() const {
    return tmp.path() + "archive1/STA/2023/04/07/12/2023-04-07 1205 00 STA.ms.zip";
  }
  std::string logText() {
    session.downloadLog()->println(nullptr);
    return onlyLogText(tmp);
  }
  // The download log's text, beside the archive's.
  std::string downloadLogText() {
    session.downloadLog()->println(nullptr);
    NameList logs;
    listFilesIn(tmp.path() + "log/", logs, true);
    std::string text;
    for (const std::string& name : logs) {
      if (name.find(".dl.txt") != std::string::npos) text = readWholeFile(name);
    }
    return text;
  }
  // Starts a minute download and sends its request.
  void startMinute() {
    ASSERT_TRUE(files.requestMinute(kMinute));
    files.tick(session);
    ASSERT_EQ(kZenpoReceiving, files.getState());
  }
  // A fresh start of the same minute for the next row of a table: no
  // requests, no zip of it, the download forgotten.
  void restartMinute() {
    session.clear();
    session.archive = archive.get();
    std::remove(minuteZip().c_str());
    files.reset();
    startMinute();
  }
  // A request whose answer cannot show it waits this long after such an
  // answer ended, for a repeated copy.
  void quietAfterAnswers() { clock.advance((ZenpoFiles::kTimeoutSeconds + 1) * 1000000LL); }
  void sendParts(int first, int last) {
    for (int i = first; i <= last; ++i) files.storePart(session, dataPart(i));
  }
  int reqFiles() const {
    int n = 0;
    for (const auto& r : session.requests) n += r.type == kPacketReqFile;
    return n;
  }

  BaseDirScope base{tmp.path()};
  FakeClock clock{static_cast<int64_t>(kMinute + 3600) * 1000000};
  KeepingSession session{tmp.path()};
  ZenpoFiles files;
  std::unique_ptr<Log> archiveLog;
  GapsTable gaps;
  Trigger trigger;
  std::unique_ptr<PacketArchive> archive;

 private:
  char _savedDownload[sizeof downloadDir] = {};
};

}  // namespace

TEST(ZenpoFilesNames, MinuteFileAndStation) {
  char name[ZenpoFiles::kMinuteNameSize];
  ZenpoFiles::minuteFileName(name, kMinute, "STA");
  EXPECT_STREQ("/data/2023/04/07/12/2023-04-07 1205 00 STA.ms", name);

  ZenpoFiles files;
  struct Row {
    const char* code;
    const char* kept;
  };
  const Row rows[] = {
      {"STA", "STA"}, {"ABCDEFGHI", "ABCDEFGHI"}, {"ABCDEFGHIJ", "ABCDEFGHI"}, {"../x", "ABCDEFGHI"},
      {"a/b", "ABCDEFGHI"}, {"", "ABCDEFGHI"}, {nullptr, "ABCDEFGHI"}, {"W2", "W2"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.code == nullptr ? "(null)" : r.code);
    files.setStation(r.code);
    EXPECT_STREQ(r.kept, files.getStation());
  }
}

TEST(ZenpoFilesNames, RepairPath) {
  TempDir tmp;
  BaseDirScope base(tmp.path());
  QuietConsole quiet;
  Log log("dl");
  ZenpoFiles files;
  ASSERT_TRUE(files.requestMinute(kMinute));
  struct Row {
    const char* in;
    const char* out;
    bool logged;
  };
  const Row rows[] = {
      {"/data/2023/04/07/12/2023-04-07 1205 00 STA.ms", "/data/2023/04/07/12/2023-04-07 1205 00 STA.ms", false},
      {"/data/2023/04/07/12/2023-04-07 1204 00 STA.ms", "/data/2023/04/07/12/2023-04-07 1205 01 STA.ms", true},
      {"x 1204 ", "x 1205 ", true},
      {"/data/other.ms", "/data/other.ms", true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.in);
    char name[ZenpoFiles::kPathSize];
    copyCut(name, r.in);
    files.repairPath(name, sizeof(name), &log);
    EXPECT_STREQ(r.out, name);
  }
  log.println(nullptr);
  const std::string text = onlyLogText(tmp);
  EXPECT_NE(std::string::npos,
            text.find("Repair path [/data/2023/04/07/12/2023-04-07 1204 00 STA.ms]->"
                      "[/data/2023/04/07/12/2023-04-07 1205 01 STA.ms]\n"));
  EXPECT_EQ(std::string::npos, text.find("Repair path [/data/2023/04/07/12/2023-04-07 1205"));
}

// One table of part sequences for a minute download. The minute the
// archive gets must be the recording byte for byte, exactly once, or
// nothing at all.
TEST_F(ZenpoFilesTest, MinutePartSequences) {
  enum Kind { kData, kEnd, kFail, kWait, kTick, kRun };
  struct Ev {
    Kind kind;
    int n;        // index, data bytes of a failure report, seconds to wait, or last index of a run
    int from = 1; // first index of a run
  };
  const int last = partCount();
  struct Row {
    const char* why;
    std::vector<Ev> events;
    bool stored;
    int reqFiles;        // REQFILE packets in all
    int state;           // at the end
  };
  const Row rows[] = {
      {"in order", {{kRun, last}, {kEnd, last + 1}, {kTick, 0}}, true, 1, kZenpoIdle},
      {"every part twice", {{kRun, 1}, {kData, 1}, {kRun, 3, 2}, {kData, 3}, {kRun, last, 4}, {kEnd, last + 1}, {kTick, 0}},
       true, 1, kZenpoIdle},
      {"a resent stretch", {{kRun, 5}, {kRun, last, 3}, {kEnd, last + 1}, {kTick, 0}}, true, 1, kZenpoIdle},
      {"a missing part: no re-attempt while the rest of that answer may come",
       {{kRun, 2}, {kData, 4}, {kTick, 0}}, false, 1, kZenpoReceiving},
      {"a missing part fails into a re-attempt after that answer's end marker",
       {{kRun, 2}, {kData, 4}, {kRun, last, 5}, {kTick, 0}, {kEnd, last + 1}, {kRun, last}, {kEnd, last + 1},
        {kTick, 0}},
       true, 2, kZenpoIdle},
      {"a missing part fails into a re-attempt after a quiet second",
       {{kRun, 2}, {kData, 4}, {kWait, 1}, {kTick, 0}, {kRun, last}, {kEnd, last + 1}, {kTick, 0}}, true, 2,
       kZenpoIdle},
      {"a missing part, then a whole answer from part 1 before the re-attempt: that answer is taken",
       {{kRun, 2}, {kData, 4}, {kRun, last}, {kEnd, last + 1}, {kTick, 0}}, true, 1, kZenpoIdle},
      {"a repeated end marker", {{kRun, last}, {kEnd, last + 1}, {kEnd, last + 1}, {kTick, 0}, {kEnd, last + 1}},
       true, 1, kZenpoIdle},
      {"failure report of 5 bytes", {{kRun, 3}, {kFail, 5}, {kRun, last}, {kEnd, last + 1}, {kTick, 0}}, true, 2,
       kZenpoIdle},
      {"failure report of 10 bytes", {{kFail, 10}, {kRun, last}, {kEnd, last + 1}, {kTick, 0}}, true, 2, kZenpoIdle},
      {"a stall, then the whole file",
       {{kRun, 3}, {kWait, 21}, {kTick, 0}, {kRun, last}, {kEnd, last + 1}, {kTick, 0}}, true, 2, kZenpoIdle},
      {"an end marker of another answer after one part is a missing part",
       {{kRun, 1}, {kEnd, 30}, {kRun, last}, {kEnd, last + 1}, {kTick, 0}}, true, 2, kZenpoIdle},
      {"an end marker short of the last part is a missing part",
       {{kRun, 4}, {kEnd, 4}, {kRun, last}, {kEnd, last + 1}, {kTick, 0}}, true, 2, kZenpoIdle},
      {"the tail of an earlier answer, its end marker included, waits for part 1",
       {{kRun, 2}, {kData, 4}, {kRun, last, 3}, {kEnd, last + 1}, {kRun, last}, {kEnd, last + 1}, {kTick, 0}}, true,
       2, kZenpoIdle},
      {"three stalls drop the partial minute",
       {{kRun, 3}, {kWait, 21}, {kTick, 0}, {kRun, 2}, {kWait, 21}, {kTick, 0}, {kRun, 2}, {kWait, 21}, {kTick, 0}},
       false, 3, kZenpoIdle},
      {"no end marker yet", {{kRun, last}, {kTick, 0}}, false, 1, kZenpoReceiving},
  };
  useArchive();
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    restartMinute();
    for (const Ev& e : r.events) {
      switch (e.kind) {
        case kData: files.storePart(session, dataPart(e.n)); break;
        case kEnd: files.storePart(session, endPart(e.n)); break;
        case kFail: files.storePart(session, failPart(e.n)); break;
        case kWait: clock.advance(static_cast<int64_t>(e.n) * 1000000); break;
        case kTick: files.tick(session); break;
        case kRun: sendParts(e.from, e.n); break;
      }
    }
    EXPECT_EQ(r.state, files.getState());
    EXPECT_EQ(r.reqFiles, reqFiles());
    for (const auto& req : session.requests) {
      EXPECT_EQ(kPacketReqFile, req.type);  // no time request: no stray end marker here
      EXPECT_EQ("/data/2023/04/07/12/2023-04-07 1205 00 STA.ms", req.text);
    }
    if (r.stored) {
      ASSERT_EQ(1u, session.minutes.size());
      ASSERT_EQ(1u, session.minutes[kMinute].size());
      EXPECT_TRUE(session.minutes[kMinute][0] == recording());
      EXPECT_EQ(0, session.steps.front());
      EXPECT_EQ(2, session.steps.back());
      // The archive's zip holds the recording byte for byte.
      EXPECT_EQ(1, minuteZipWorker.runQueued());
      const std::string member = zipMember(minuteZip(), "2023-04-07 1205 00 STA.ms");
      EXPECT_TRUE(Bytes(member.begin(), member.end()) == recording());
    } else {
      EXPECT_TRUE(session.minutes.empty());
      EXPECT_EQ(0, minuteZipWorker.runQueued());
      EXPECT_FALSE(tmp.exists("archive1/STA/2023/04/07/12/2023-04-07 1205 00 STA.ms.zip"));
    }
    if (!r.stored && r.state == kZenpoIdle) {
      ASSERT_FALSE(session.markers.empty());
      EXPECT_EQ("Fail", session.markers.back());
    }
  }
}

// A minute download judges an answer by the records it holds: those that
// start in its minute are its own, whatever comes before or after them. An
// answer without one is not its answer: the download waits on (no ask, one
// line) and stores the answer of its own that follows.
TEST_F(ZenpoFilesTest, AMinuteAnswerIsJudgedByTheRecordsItHolds) {
  const Bytes before = restampedRecording(1680869040LL * 1000000);  // 12:04:00
  // The recorder's file beginning 0.1 ms before the minute: its records at
  // -0.1 ms, +0, +58 s and +59.9999 s.
  const Bytes one(recording().begin(), recording().begin() + 512);
  Bytes straddling;
  Bytes ofTheMinute;
  for (const int64_t offset : {-100LL, 0LL, 58000000LL, 59999900LL}) {
    Bytes r = one;
    restampRecord(r, 1680869100LL * 1000000 + offset, 200, "XX", "STA", "", "BHE");
    straddling.insert(straddling.end(), r.begin(), r.end());
    if (offset >= 0) ofTheMinute.insert(ofTheMinute.end(), r.begin(), r.end());
  }
  struct Row {
    const char* why;
    const Bytes* answer;
    std::size_t firstPartBytes;  // data bytes of the answer's part 1
    const Bytes* stored;         // what the minute holds once the answer is in; null: waits on
  };
  const Row rows[] = {
      {"an answer of 12:04", &before, kPartBytes, nullptr},
      {"part 1 cut short, then 12:04", &before, 100, nullptr},
      {"a file starting 0.1 ms before the minute", &straddling, kPartBytes, &ofTheMinute},
  };
  const std::string line = "ZenpoFiles.storeFile(), the answer that came for /data/2023/04/07/12/2023-04-07 1205 00 "
                           "STA.ms held no record of its minute: not its answer, waited on";
  useArchive();
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    restartMinute();
    const int before = countOf(downloadLogText(), line);
    const int last = static_cast<int>((r.answer->size() + kPartBytes - 1) / kPartBytes);
    auto first = dataPart(1, *r.answer);
    first->length = static_cast<uint16_t>(std::min<std::size_t>(r.firstPartBytes, first->length));
    files.storePart(session, std::move(first));
    for (int i = 2; i <= last; ++i) files.storePart(session, dataPart(i, *r.answer));
    files.storePart(session, endPart(last + 1));
    files.tick(session);
    EXPECT_EQ(1, reqFiles());
    if (r.stored != nullptr) {
      EXPECT_EQ(kZenpoIdle, files.getState());
      EXPECT_EQ(before, countOf(downloadLogText(), line));
      EXPECT_EQ(1, minuteZipWorker.runQueued());
      const std::string member = zipMember(minuteZip(), "2023-04-07 1205 00 STA.ms");
      EXPECT_TRUE(Bytes(member.begin(), member.end()) == *r.stored) << member.size() << " bytes";
      continue;
    }
    EXPECT_EQ(kZenpoReceiving, files.getState());
    EXPECT_EQ(0u, files.pieceCount());
    EXPECT_EQ(before + 1, countOf(downloadLogText(), line));
    EXPECT_EQ(0, minuteZipWorker.runQueued());
    const int own = partCount();
    sendParts(1, own);
    files.storePart(session, endPart(own + 1));
    files.tick(session);
    EXPECT_EQ(kZenpoIdle, files.getState());
    EXPECT_EQ(1, reqFiles());
    EXPECT_EQ(1, minuteZipWorker.runQueued());
    const std::string member = zipMember(minuteZip(), "2023-04-07 1205 00 STA.ms");
    EXPECT_TRUE(Bytes(member.begin(), member.end()) == recording());
  }
}

// An answer is judged by the first whole record of the recorder's station
// it holds, damaged bytes before it passed over. A minute whose download
// has ended is owed an answer while a named file's request is owed too:
// an answer showing that minute goes to the minute, never into the named
// file (and the minute is asked again later), whatever comes ahead of its
// first record. An answer whose records are another station's, or that a
// named MiniSEED file takes, is the named file's.
TEST_F(ZenpoFilesTest, AnAnswerIsJudgedByItsFirstWholeRecordOfTheStation) {
  const Bytes noon5 = recording();                                        // 12:05
  const Bytes noon6 = restampedRecording(1680869160LL * 1000000);         // 12:06
  const Bytes noon7 = restampedRecording(1680869220LL * 1000000);         // 12:07
  Bytes damaged = noon5;
  for (std::size_t i = 0; i < 48; ++i) damaged[i] = static_cast<uint8_t>(0x5a ^ (i * 37));
  Bytes twoMinutes = damaged;
  twoMinutes.insert(twoMinutes.end(), noon6.begin(), noon6.end());
  Bytes junkFirst(700);
  for (std::size_t i = 0; i < junkFirst.size(); ++i) junkFirst[i] = static_cast<uint8_t>((i * 2654435761u) >> 13);
  junkFirst.insert(junkFirst.end(), noon5.begin(), noon5.end());
  Bytes otherStation(noon5.begin(), noon5.begin() + 512);
  restampRecord(otherStation, 1680869100LL * 1000000, 20, "XX", "OTH", "", "BHE");
  const std::string text(1500, 't');
  otherStation.insert(otherStation.end(), text.begin(), text.end());
  struct Row {
    const char* why;
    const char* name;     // the named file owed
    const Bytes* answer;  // the answer that comes first
    bool named;           // the named file takes it
  };
  const Row rows[] = {
      {"a minute's first record damaged", "/n1.txt", &damaged, false},
      {"a damaged answer holding records of two minutes", "/n1.txt", &twoMinutes, false},
      {"random bytes, then a record", "/n1.txt", &junkFirst, false},
      {"a named file beginning like a record of another station", "/n1.txt", &otherStation, true},
      {"a MiniSEED file asked by name", "/n1.ms", &noon7, true},
  };
  const Bytes own(2500, 'N');
  std::unique_ptr<ZenpoFiles> row;  // a session of its own: a minute is put back once per session
  const auto send = [&](const Bytes& bytes) {
    const int parts = static_cast<int>((bytes.size() + kPartBytes - 1) / kPartBytes);
    for (int i = 1; i <= parts; ++i) row->storePart(session, dataPart(i, bytes));
    row->storePart(session, endPart(parts + 1));
    row->tick(session);
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    row = std::make_unique<ZenpoFiles>();
    row->setStation("STA");
    session.manager = row.get();
    session.clear();
    const std::string stored = std::string("named") + r.name;
    std::remove(tmp.file(stored).c_str());
    ASSERT_TRUE(row->requestMinute(kMinute, DLREQU));
    row->tick(session);
    session.sendQueued();
    row->reset();  // its download ended; its answer is still owed
    ASSERT_TRUE(row->requestFileTo(session, r.name, tmp.file("named").c_str()));
    session.sendQueued();
    send(*r.answer);
    if (r.named) {
      EXPECT_EQ(std::string(r.answer->begin(), r.answer->end()), tmp.read(stored));
      EXPECT_TRUE(session.dueAgain.empty());
      continue;
    }
    EXPECT_FALSE(tmp.exists(stored));
    ASSERT_EQ(1u, session.dueAgain.size());
    EXPECT_EQ(kMinute - kMinute % 60, session.dueAgain[0].minute);
    EXPECT_EQ(DLREQU, session.dueAgain[0].kind);
    EXPECT_FALSE(session.dueAgain[0].asked);
    send(own);
    EXPECT_EQ(std::string(own.begin(), own.end()), tmp.read(stored));
  }
  session.manager = &files;
}

// Parts above 1024 data bytes are cut before they get here; the cut is
// logged once per download.
TEST_F(ZenpoFilesTest, ACutPartIsLoggedOncePerDownload) {
  const std::string line = "ZenpoFiles.storePart(), part ";
  auto lines = [&] {
    const std::string all = logText();
    int n = 0;
    for (std::size_t at = all.find(line); at != std::string::npos; at = all.find(line, at + 1)) ++n;
    return n;
  };
  startMinute();
  files.noteCutPart(session, 1, 2000);
  files.noteCutPart(session, 2, 1500);
  EXPECT_EQ(1, lines());
  EXPECT_NE(std::string::npos,
            logText().find("ZenpoFiles.storePart(), part 1 of /data/2023/04/07/12/2023-04-07 1205 00 "
                           "STA.ms carried 2000 data bytes: cut to 1024 (logged once per download)"));
  files.reset();
  startMinute();
  files.noteCutPart(session, 3, 1025);
  EXPECT_EQ(2, lines());
}

// A recorder that answers every request reaching the link, each answer in
// the order its row gives (the last order for any later answer), while the
// manager's next request goes out between two parts, as the idle state
// sends it. A silent recorder lets the time-out run. However it answers,
// the minute is asked at most three times, no request stays queued, and
// the minute is stored whole or not at all.
TEST_F(ZenpoFilesTest, AMinuteIsAskedAtMostThreeTimes) {
  const int last = partCount();
  // An order: data part indexes; 0 is the end marker after the last part,
  // -n an end marker with index n.
  std::vector<int> inOrder;
  for (int i = 1; i <= last; ++i) inOrder.push_back(i);
  inOrder.push_back(0);
  std::vector<int> swapped = inOrder;
  std::swap(swapped[2], swapped[3]);
  std::vector<int> strayEnd = inOrder;
  strayEnd.insert(strayEnd.begin() + 1, -30);
  struct Row {
    const char* why;
    std::vector<std::vector<int>> answers;
    int asked;
    bool stored;
  };
  const Row rows[] = {
      {"in order", {inOrder}, 1, true},
      {"swapped once, then in order", {swapped, inOrder}, 2, true},
      {"always swapped", {swapped}, 3, false},
      {"always an end marker of another answer after part 1", {strayEnd}, 3, false},
      {"swapped, then silent", {swapped, {}}, 3, false},
  };
  useArchive();
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    restartMinute();
    std::vector<KeepingSession::Request> toAnswer = session.sendQueued();
    std::size_t answered = 0;
    for (int round = 0; round < 20 && (!toAnswer.empty() || files.getState() != kZenpoIdle); ++round) {
      if (toAnswer.empty()) {
        clock.advance((ZenpoFiles::kTimeoutSeconds + 1) * 1000000LL);
        files.tick(session);
      } else {
        const std::vector<int>& order = r.answers[std::min(answered, r.answers.size() - 1)];
        ++answered;
        toAnswer.erase(toAnswer.begin());
        for (std::size_t i = 0; i < order.size(); ++i) {
          const int p = order[i];
          files.storePart(session, p > 0 ? dataPart(p) : endPart(p == 0 ? last + 1 : -p));
          if (i == 4) {
            const auto sent = session.sendQueued();
            toAnswer.insert(toAnswer.end(), sent.begin(), sent.end());
          }
        }
      }
      while (files.getState() == kZenpoComplete) files.tick(session);
      const auto sent = session.sendQueued();
      toAnswer.insert(toAnswer.end(), sent.begin(), sent.end());
    }
    EXPECT_EQ(kZenpoIdle, files.getState());
    EXPECT_TRUE(toAnswer.empty());
    EXPECT_TRUE(session.queued.empty());
    EXPECT_EQ(static_cast<std::size_t>(r.asked), session.wire.size());
    for (const auto& req : session.wire) {
      EXPECT_EQ(kPacketReqFile, req.type);
      EXPECT_EQ("/data/2023/04/07/12/2023-04-07 1205 00 STA.ms", req.text);
    }
    EXPECT_EQ(r.stored ? 1 : 0, minuteZipWorker.runQueued());
    if (r.stored) {
      const std::string member = zipMember(minuteZip(), "2023-04-07 1205 00 STA.ms");
      EXPECT_TRUE(Bytes(member.begin(), member.end()) == recording());
    } else {
      EXPECT_FALSE(tmp.exists("archive1/STA/2023/04/07/12/2023-04-07 1205 00 STA.ms.zip"));
      ASSERT_FALSE(session.markers.empty());
      EXPECT_EQ("Fail", session.markers.back());
    }
  }
}

// Each request, re-attempt and failure takes back the requests the
// manager queued before it: only the one it waits for may go out.
TEST_F(ZenpoFilesTest, OnlyTheRequestAwaitedStaysQueued) {
  startMinute();
  ASSERT_EQ(1u, session.queued.size());
  sendParts(1, 2);
  files.storePart(session, dataPart(4));  // a missing part: the re-attempt once that answer ends
  EXPECT_EQ(1u, session.requests.size());
  files.storePart(session, endPart(partCount() + 1));
  ASSERT_EQ(1u, session.queued.size());
  EXPECT_EQ(2u, session.requests.size());
  sendParts(1, 1);
  files.storePart(session, dataPart(3));
  files.storePart(session, endPart(partCount() + 1));
  ASSERT_EQ(1u, session.queued.size());
  sendParts(1, 1);
  files.storePart(session, dataPart(3));
  files.storePart(session, endPart(partCount() + 1));  // the third failure: given up
  EXPECT_EQ(kZenpoIdle, files.getState());
  EXPECT_TRUE(session.queued.empty());
  EXPECT_EQ(3u, session.requests.size());

  // End markers while no file request is out ask by time, each request in
  // place of the one before it, three times at most; a name that comes
  // after the third is not asked for.
  session.clear();
  ASSERT_TRUE(files.requestMinute(kMinute));
  for (int i = 0; i < 5; ++i) files.storePart(session, endPart(1));
  ASSERT_EQ(1u, session.queued.size());
  EXPECT_EQ(kPacketReqFTim, session.queued[0].type);
  EXPECT_EQ(3u, session.requests.size());
  files.setResponseFile("/data/2023/04/07/12/2023-04-07 1205 00 STA.ms");
  files.tick(session);
  EXPECT_EQ(kZenpoIdle, files.getState());
  EXPECT_TRUE(session.queued.empty());
  EXPECT_EQ(3u, session.requests.size());
}

// A download that began with a time request (an end marker came before
// its file request went) counts that request among its three asks: however
// the recorder then fails, no fourth request goes out, and the minute is
// dropped with "Fail".
TEST_F(ZenpoFilesTest, ADownloadBegunByTimeAsksAtMostThreeTimes) {
  const char* const name = "/data/2023/04/07/12/2023-04-07 1205 00 STA.ms";
  enum Kind { kName, kSilence, kFailure };
  struct Row {
    const char* why;
    std::vector<Kind> answers;  // the recorder's answer to each request, in turn
  };
  const Row rows[] = {
      {"the name, then silence", {kName, kSilence, kSilence, kSilence, kSilence}},
      {"the name, then failure reports", {kName, kFailure, kFailure, kFailure, kFailure}},
      {"silence, the name, then silence", {kSilence, kName, kSilence, kSilence, kSilence}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    session.clear();
    files.forgetAnswers();  // a recorder of its own per row
    ASSERT_TRUE(files.requestMinute(kMinute));
    files.storePart(session, endPart(1));  // before the file request went: ask by time
    std::size_t answered = 0;
    for (int step = 0; step < 20 && files.getState() != kZenpoIdle; ++step) {
      const std::vector<KeepingSession::Request> out = session.sendQueued();
      if (out.empty()) {
        files.tick(session);
        continue;
      }
      const Kind kind = r.answers[std::min(answered++, r.answers.size() - 1)];
      if (kind == kName) {
        files.setResponseFile(name);
      } else if (kind == kFailure) {
        files.storePart(session, failPart(20));
      } else {
        clock.advance((ZenpoFiles::kTimeoutSeconds + 1) * 1000000LL);
      }
      files.tick(session);
    }
    EXPECT_EQ(kZenpoIdle, files.getState());
    EXPECT_EQ(3u, session.wire.size());
    ASSERT_FALSE(session.wire.empty());
    EXPECT_EQ(kPacketReqFTim, session.wire.front().type);
    ASSERT_FALSE(session.markers.empty());
    EXPECT_EQ("Fail", session.markers.back());
  }
}

// A minute of one part is opened and finished.
TEST_F(ZenpoFilesTest, OnePartMinute) {
  useArchive();
  startMinute();
  const Bytes one(recording().begin(), recording().begin() + 512);
  files.storePart(session, dataPart(1, one));
  files.storePart(session, endPart(2));
  files.tick(session);
  EXPECT_EQ((std::vector<int>{0, 2}), session.steps);
  ASSERT_EQ(1u, session.minutes[kMinute].size());
  EXPECT_TRUE(one == session.minutes[kMinute][0]);
  EXPECT_EQ(1, minuteZipWorker.runQueued());
  EXPECT_EQ(std::string(one.begin(), one.end()), zipMember(minuteZip(), "2023-04-07 1205 00 STA.ms"));
}

// An end marker outside a transfer asks for the file name by time, but only
// for a minute download.
TEST_F(ZenpoFilesTest, StrayEndMarker) {
  ASSERT_TRUE(files.requestMinute(kMinute));
  files.storePart(session, endPart(1));
  ASSERT_EQ(1u, session.requests.size());
  EXPECT_EQ(kPacketReqFTim, session.requests[0].type);
  EXPECT_EQ("2023-04-07 1205 00", session.requests[0].text);
  EXPECT_EQ(kZenpoAwaitName, files.getState());

  files.reset();
  session.requests.clear();
  files.storePart(session, endPart(3));
  EXPECT_TRUE(session.requests.empty());
  EXPECT_EQ(kZenpoIdle, files.getState());
}

// After the re-attempts a plain file keeps what came as ".incomplete"; a
// settings or histogram download is dropped, so no partial file replaces a
// good one. Each download starts with its own two re-attempts.
TEST_F(ZenpoFilesTest, TimeoutsPerMode) {
  struct Row {
    int mode;
    const char* path;
    const char* kept;  // file in the download folder, or null
  };
  const Row rows[] = {
      {kZenpoPlainFile, "/logs/today.txt", "today.txt.incomplete"},
      {kZenpoSettings, "/settings.ss", nullptr},
      {kZenpoHistogram, "/histogram/2023-04-07.csv", nullptr},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.path);
    session.clear();
    quietAfterAnswers();
    ASSERT_TRUE(files.requestFile(session, r.path, r.mode));
    for (int attempt = 0; attempt < 3; ++attempt) {
      sendParts(1, 2);
      clock.advance(21000000);
      files.tick(session);
    }
    EXPECT_EQ(3, reqFiles());
    if (r.kept != nullptr) {
      EXPECT_EQ(kZenpoComplete, files.getState());
      files.tick(session);
      const Bytes two(recording().begin(), recording().begin() + 2 * kPartBytes);
      EXPECT_EQ(std::string(two.begin(), two.end()), tmp.read(r.kept));
    } else {
      EXPECT_TRUE(session.storedSettings.empty());
      EXPECT_TRUE(session.delHis.empty());
      EXPECT_FALSE(tmp.exists("archived-histogram.csv"));
      ASSERT_FALSE(session.markers.empty());
      EXPECT_EQ("Fail", session.markers.back());
    }
    EXPECT_EQ(kZenpoIdle, files.getState());
    EXPECT_EQ(0, files.getRetries());
  }
}

// A named file is asked for only once no earlier request whose answer
// cannot show its request (settings here) may still be answered: an answer
// written off by a reset (a relink, a given-up download) is dropped up to
// its end marker with one line naming its request, and an answer that
// never comes holds the named file back no longer than kAnswerExpirySeconds
// after its own request (it then takes the named file's first answer, which
// costs one ask); one that came holds it back a time-out, as a recorder may
// send it twice. An earlier minute request holds it back not at all: its
// answer shows its minute and is dropped by that. The named file then holds
// its own bytes.
TEST_F(ZenpoFilesTest, ANamedFileWaitsForTheAnswersOfEarlierRequests) {
  const Bytes own(3000, 'N');
  const Bytes settings(2500, 'S');
  struct Row {
    const char* why;
    bool minute;        // the earlier request was a minute's, else the settings file
    int staleParts;     // parts of the earlier answer that come; -1 none
    int waitSeconds;    // then the clock moves on this far
    bool asked;         // the named request has gone
    bool askedTwice = false;  // its first answer is taken by the expired earlier request
  };
  const int settingsParts = static_cast<int>((settings.size() + kPartBytes - 1) / kPartBytes);
  const Row rows[] = {
      {"the earlier answer comes whole: a copy of it may follow", false, settingsParts, 5, false},
      {"the earlier answer came whole a time-out ago", false, settingsParts, ZenpoFiles::kTimeoutSeconds + 1, true},
      {"only its first parts come, then quiet", false, 2, ZenpoFiles::kTimeoutSeconds + 1, true},
      {"nothing came yet", false, -1, ZenpoFiles::kAnswerExpirySeconds - 10, false},
      {"nothing came by its expiry", false, -1, ZenpoFiles::kAnswerExpirySeconds + 1, true, true},
      {"a minute's answer comes whole", true, partCount(), 0, true},
      {"a minute's answer never comes", true, -1, 0, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    files.forgetAnswers();
    session.clear();
    std::remove(tmp.file("named/n1.txt").c_str());
    if (r.minute) {
      startMinute();
    } else {
      ASSERT_TRUE(files.requestFile(session, "/settings.ss", kZenpoSettings));
    }
    session.sendQueued();
    files.reset();  // what a relink or a given-up download leaves
    const std::string dropped = std::string("ZenpoFiles.storePart(), the answer to ") +
                                (r.minute ? "/data/2023/04/07/12/2023-04-07 1205 00 STA.ms" : "/settings.ss") +
                                ", whose download has ended, dropped up to its end marker";
    const std::string expired = std::string("ZenpoFiles.storePart(), the answer to ") +
                                (r.minute ? "/data/2023/04/07/12/2023-04-07 1205 00 STA.ms" : "/settings.ss") +
                                ", a request no longer awaited, dropped up to its end marker";
    const int before = countOf(logText(), dropped);
    const int expiredBefore = countOf(logText(), expired);
    ASSERT_TRUE(files.requestFileTo(session, "/n1.txt", tmp.file("named").c_str()));
    EXPECT_EQ(r.minute, !session.queued.empty());
    if (r.staleParts >= 0) {
      const Bytes& stale = r.minute ? recording() : settings;
      for (int i = 1; i <= r.staleParts; ++i) files.storePart(session, dataPart(i, stale));
      if (r.staleParts == (r.minute ? partCount() : settingsParts)) {
        files.storePart(session, endPart(r.staleParts + 1));
      }
    }
    clock.advance(static_cast<int64_t>(r.waitSeconds) * 1000000);
    files.tick(session);
    EXPECT_EQ(r.staleParts > 0 ? 1 : 0, countOf(logText(), dropped) - before);
    EXPECT_FALSE(tmp.exists("named/n1.txt"));
    if (!r.asked) {
      EXPECT_TRUE(session.queued.empty());
      EXPECT_EQ(kZenpoSendRequest, files.getState());
      continue;
    }
    ASSERT_EQ(1u, session.queued.size());
    EXPECT_EQ("/n1.txt", session.queued[0].text);
    session.sendQueued();
    for (int i = 1; i <= 3; ++i) files.storePart(session, dataPart(i, own));
    files.storePart(session, endPart(4));
    if (r.askedTwice) {
      EXPECT_EQ(1, countOf(logText(), expired) - expiredBefore);
      EXPECT_FALSE(tmp.exists("named/n1.txt"));
      clock.advance((ZenpoFiles::kTimeoutSeconds + 1) * 1000000LL);
      files.tick(session);
      ASSERT_EQ(1u, session.queued.size());
      EXPECT_EQ("/n1.txt", session.queued[0].text);
      session.sendQueued();
      for (int i = 1; i <= 3; ++i) files.storePart(session, dataPart(i, own));
      files.storePart(session, endPart(4));
    }
    files.tick(session);
    EXPECT_EQ(kZenpoIdle, files.getState());
    EXPECT_EQ(std::string(own.begin(), own.end()), tmp.read("named/n1.txt"));
  }
}

// A late answer goes only to a request it can answer. A withdrawn minute's
// answer that comes while a request-folder file is owed is taken by the
// minute's own request and dropped (its first record shows its minute);
// the file then gets its own bytes. After the clock was set back an hour,
// neither an owed answer nor one that just ended holds a named file back
// for that hour.
TEST_F(ZenpoFilesTest, AnAnswerIsTakenOnlyByARequestItCanAnswer) {
  const Bytes text(2500, 'r');
  const auto send = [&](const Bytes& bytes) {
    const int parts = static_cast<int>((bytes.size() + kPartBytes - 1) / kPartBytes);
    for (int i = 1; i <= parts; ++i) files.storePart(session, dataPart(i, bytes));
    files.storePart(session, endPart(parts + 1));
  };
  {
    SCOPED_TRACE("a request-folder file asked while a withdrawn minute's answer is late");
    startMinute();
    session.sendQueued();
    files.reset();  // withdrawn: a relink, a given-up download
    files.expectFile("/notes/readme.txt");
    send(recording());
    EXPECT_NE(std::string::npos,
              logText().find("ZenpoFiles.storePart(), the answer to /data/2023/04/07/12/2023-04-07 1205 00 STA.ms, "
                             "whose download has ended, dropped up to its end marker"));
    EXPECT_EQ(kZenpoReceiving, files.getState());
    send(text);
    files.tick(session);
    EXPECT_EQ(std::string(text.begin(), text.end()), tmp.read("readme.txt"));
    EXPECT_TRUE(session.minutes.empty());
  }
  for (const bool answered : {false, true}) {
    SCOPED_TRACE(answered ? "the clock set back an hour just after an answer ended"
                          : "the clock set back an hour while an answer is owed");
    files.forgetAnswers();
    session.clear();
    std::remove(tmp.file("named/n1.txt").c_str());
    ASSERT_TRUE(files.requestFile(session, "/settings.ss", kZenpoSettings));
    session.sendQueued();
    if (answered) {
      send(Bytes(1500, '#'));
      files.tick(session);
    }
    files.reset();
    clock.advance(-3600LL * 1000000);
    ASSERT_TRUE(files.requestFileTo(session, "/n1.txt", tmp.file("named").c_str()));
    ASSERT_EQ(1u, session.queued.size()) << "held back";
    session.sendQueued();
    send(text);
    files.tick(session);
    EXPECT_EQ(std::string(text.begin(), text.end()), tmp.read("named/n1.txt"));
  }
}

// A minute asked twice (the first ask timed out) and answered twice: the
// first answer ends its download; the second, owed to the re-ask, is no copy
// and is merged though the download has ended, so the records only the
// second holds (the recorder was still writing the file) are stored, each
// once. Such a later answer that comes broken is dropped with its line: the
// minute is neither asked again nor given up. A third answer, owed to
// nothing, is dropped.
TEST_F(ZenpoFilesTest, ASecondAnswerOfAMinuteAskedTwiceIsMerged) {
  const Bytes& whole = recording();
  const std::size_t record = recordSpanAt(whole.data(), whole.size()).length;
  ASSERT_GT(record, 0u);
  ASSERT_GE(whole.size(), 4 * record);
  const Bytes firstHalf(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(2 * record));
  const auto send = [&](const Bytes& bytes, int skip) {
    const int parts = static_cast<int>((bytes.size() + kPartBytes - 1) / kPartBytes);
    for (int i = 1; i <= parts; ++i) {
      if (i != skip) files.storePart(session, dataPart(i, bytes));
    }
    files.storePart(session, endPart(parts + 1));
  };
  const auto askTwice = [&] {
    startMinute();
    session.sendQueued();
    clock.advance((ZenpoFiles::kTimeoutSeconds + 1) * 1000000LL);
    files.tick(session);  // the re-ask
    ASSERT_EQ(1u, session.sendQueued().size());
  };
  useArchive();
  askTwice();
  send(firstHalf, 0);
  files.tick(session);
  ASSERT_EQ(kZenpoIdle, files.getState());
  send(whole, 0);
  EXPECT_EQ(kZenpoComplete, files.getState());
  files.tick(session);
  EXPECT_EQ(kZenpoIdle, files.getState());
  minuteZipWorker.runQueued();
  EXPECT_EQ(std::string(whole.begin(), whole.end()), zipMember(minuteZip(), "2023-04-07 1205 00 STA.ms"));
  EXPECT_EQ(2u, session.wire.size()) << "asked again";
  send(whole, 0);
  files.tick(session);
  EXPECT_EQ(kZenpoIdle, files.getState());
  EXPECT_NE(std::string::npos, downloadLogText().find("that no request named dropped")) << downloadLogText();

  SCOPED_TRACE("the later answer broken");
  restartMinute();
  session.sendQueued();
  clock.advance((ZenpoFiles::kTimeoutSeconds + 1) * 1000000LL);
  files.tick(session);
  session.sendQueued();
  send(firstHalf, 0);
  files.tick(session);
  const std::size_t asked = session.wire.size();
  send(whole, 2);
  for (int i = 0; i < 3; ++i) {
    clock.advance((ZenpoFiles::kTimeoutSeconds + 1) * 1000000LL);
    files.tick(session);
  }
  EXPECT_EQ(kZenpoIdle, files.getState());
  EXPECT_EQ(asked, session.wire.size() + session.queued.size()) << "asked again";
  const std::string text = downloadLogText();
  EXPECT_NE(std::string::npos, text.find("the later answer to /data/2023/04/07/12/2023-04-07 1205 00 STA.ms came "
                                         "incomplete: dropped"));
  EXPECT_EQ(std::string::npos, text.find("failed"));
}

// A named file's request whose answer is later than its expiry: the
// request is no longer awaited (it holds nothing back) but keeps its place
// in the order for kExpiredAnswerKeptSeconds more, so the late answer is
// dropped rather than taken by the next request whose answer cannot show
// it. The next named file or settings download holds its own bytes. A
// request never answered costs that next download one ask; the kept time
// running out, or the clock set back, ends it. An answer later than the
// kept time (500 s, say) is then taken by the next such request: that is
// the bound, as such answers carry no name.
TEST_F(ZenpoFilesTest, AnAnswerLaterThanItsExpiryIsNotStoredUnderTheNextName) {
  const Bytes first(3000, 'A');
  const Bytes named(2500, 'B');
  const Bytes settings(2300, 'S');
  struct Row {
    const char* why;
    bool settingsNext;   // the next download is the settings file, else the named file /n1.txt
    int nextAfter;       // seconds after the first request that the next is asked
    int setBack;         // seconds the clock is then set back
    int firstLate;       // seconds after the first request that its answer comes; -1 never
    int asks;            // requests the next download makes
  };
  const int expiry = ZenpoFiles::kAnswerExpirySeconds;
  const Row rows[] = {
      {"its answer 250 s late, the next named file asked at 241 s", false, expiry + 1, 0, 250, 1},
      {"its answer 250 s late, the settings asked at 241 s", true, expiry + 1, 0, 250, 1},
      {"its answer 470 s late, the next named file asked at 465 s", false, 465, 0, 470, 1},
      {"never answered: the next named file's first answer is dropped, it asks again", false, expiry + 1, 0, -1, 2},
      {"never answered, the settings", true, expiry + 1, 0, -1, 2},
      {"never answered, the next asked once the kept time is over", false,
       expiry + ZenpoFiles::kExpiredAnswerKeptSeconds + 1, 0, -1, 1},
      {"never answered, the clock set back an hour after it expired", false, expiry + 1, 3600, -1, 1},
  };
  const auto send = [&](const Bytes& bytes) {
    const int parts = static_cast<int>((bytes.size() + kPartBytes - 1) / kPartBytes);
    for (int i = 1; i <= parts; ++i) files.storePart(session, dataPart(i, bytes));
    files.storePart(session, endPart(parts + 1));
  };
  const std::string dropped =
      "ZenpoFiles.storePart(), the answer to /n0.txt, a request no longer awaited, dropped up to its end marker";
  const std::string expired = "ZenpoFiles, no answer to /n0.txt came in 240 s: no longer awaited";
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    files.forgetAnswers();  // a recorder of its own per row
    session.clear();
    std::remove(tmp.file("named/n0.txt").c_str());
    std::remove(tmp.file("named/n1.txt").c_str());
    const int droppedBefore = countOf(logText(), dropped);
    const int expiredBefore = countOf(logText(), expired);
    ASSERT_TRUE(files.requestFileTo(session, "/n0.txt", tmp.file("named").c_str()));
    session.sendQueued();
    files.reset();  // given up, or the recorder linked again
    clock.advance(static_cast<int64_t>(r.nextAfter) * 1000000);
    clock.advance(-static_cast<int64_t>(r.setBack) * 1000000);
    if (r.settingsNext) {
      ASSERT_TRUE(files.requestFile(session, "/settings.ss", kZenpoSettings));
    } else {
      ASSERT_TRUE(files.requestFileTo(session, "/n1.txt", tmp.file("named").c_str()));
    }
    ASSERT_EQ(1u, session.sendQueued().size()) << "held back";
    if (r.firstLate >= 0) {
      clock.advance(static_cast<int64_t>(r.firstLate - r.nextAfter) * 1000000);
      send(first);
    }
    const Bytes& own = r.settingsNext ? settings : named;
    for (int ask = 0; ask < 3 && files.getState() != kZenpoIdle; ++ask) {
      if (ask > 0) {
        clock.advance((ZenpoFiles::kTimeoutSeconds + 1) * 1000000LL);
        files.tick(session);
        session.sendQueued();
      }
      send(own);
      files.tick(session);
    }
    EXPECT_EQ(kZenpoIdle, files.getState());
    ASSERT_FALSE(session.wire.empty());
    EXPECT_EQ(static_cast<std::size_t>(r.asks), session.wire.size() - 1);  // after /n0.txt's
    if (r.settingsNext) {
      EXPECT_EQ((std::vector<std::string>{std::string(own.begin(), own.end())}), session.storedSettings);
    } else {
      EXPECT_EQ(std::string(own.begin(), own.end()), tmp.read("named/n1.txt"));
    }
    EXPECT_FALSE(tmp.exists("named/n0.txt"));
    EXPECT_EQ(r.firstLate >= 0 || r.asks == 2 ? 1 : 0, countOf(logText(), dropped) - droppedBefore);
    EXPECT_GE(1, countOf(logText(), expired) - expiredBefore) << "logged once";
  }
}

// A named file whose three requests the recorder lost: each keeps its
// place past its expiry and takes one answer of the next named file, which
// is asked again each time without those asks counting against it, and
// stores its own bytes. The asks that next file leaves owed keep no longer
// than the lost requests, so the file after it is asked once they are over
// and answered at once: the loss is not handed on.
TEST_F(ZenpoFilesTest, ALostRequestIsNotHandedOnFromDownloadToDownload) {
  const auto send = [&](const Bytes& bytes) {
    const int parts = static_cast<int>((bytes.size() + kPartBytes - 1) / kPartBytes);
    for (int i = 1; i <= parts; ++i) files.storePart(session, dataPart(i, bytes));
    files.storePart(session, endPart(parts + 1));
  };
  const auto timeOut = [&] {
    clock.advance((ZenpoFiles::kTimeoutSeconds + 1) * 1000000LL);
    files.tick(session);
  };
  const int64_t lost = clock.nowMicros();
  ASSERT_TRUE(files.requestFileTo(session, "/n0.txt", tmp.file("named").c_str()));
  for (int i = 0; i < 3; ++i) {
    session.sendQueued();
    timeOut();
  }
  ASSERT_EQ(kZenpoIdle, files.getState());
  ASSERT_EQ(3u, session.wire.size());

  const Bytes first(2500, '1');
  ASSERT_TRUE(files.requestFileTo(session, "/n1.txt", tmp.file("named").c_str()));
  while (session.queued.empty() && clock.nowMicros() - lost < 600 * 1000000LL) timeOut();
  EXPECT_LE(clock.nowMicros() - lost, (3 * ZenpoFiles::kTimeoutSeconds + ZenpoFiles::kAnswerExpirySeconds + 5) *
                                          1000000LL);
  for (int ask = 0; ask < 6 && files.getState() != kZenpoIdle; ++ask) {
    if (ask > 0) timeOut();
    session.sendQueued();
    send(first);
    files.tick(session);
  }
  EXPECT_EQ(kZenpoIdle, files.getState());
  EXPECT_EQ(7u, session.wire.size());  // three lost, four for /n1.txt
  EXPECT_EQ(std::string(first.begin(), first.end()), tmp.read("named/n1.txt"));

  const Bytes second(2200, '2');
  ASSERT_TRUE(files.requestFileTo(session, "/n2.txt", tmp.file("named").c_str()));
  while (session.queued.empty() && clock.nowMicros() - lost < 900 * 1000000LL) timeOut();
  EXPECT_LE(clock.nowMicros() - lost,
            (ZenpoFiles::kAnswerExpirySeconds + ZenpoFiles::kExpiredAnswerKeptSeconds + 25) * 1000000LL);
  session.sendQueued();
  send(second);
  files.tick(session);
  EXPECT_EQ(kZenpoIdle, files.getState());
  EXPECT_EQ(8u, session.wire.size());
  EXPECT_EQ(std::string(second.begin(), second.end()), tmp.read("named/n2.txt"));
  EXPECT_FALSE(tmp.exists("named/n0.txt"));
}

// Answers owed are kept to a bound, in count and in time (expired ones are
// no longer owed, and then let go), and a transfer that no request named is
// never stored: it ends with one line, never under an empty name.
TEST_F(ZenpoFilesTest, AnswersOwedAreBoundedAndANamelessTransferIsDropped) {
  for (std::size_t i = 0; i < ZenpoFiles::kMaxAnswersOwed + 5; ++i) files.expectFile("");
  EXPECT_EQ(static_cast<int>(ZenpoFiles::kMaxAnswersOwed), files.answersOwed());
  clock.advance((ZenpoFiles::kAnswerExpirySeconds + 1) * 1000000LL);
  EXPECT_EQ(0, files.answersOwed());
  clock.advance(ZenpoFiles::kExpiredAnswerKeptSeconds * 1000000LL);

  sendParts(1, 3);
  files.storePart(session, endPart(4));
  files.tick(session);
  EXPECT_EQ(kZenpoIdle, files.getState());
  const std::string text = logText();
  EXPECT_NE(std::string::npos, text.find("ZenpoFiles.storeFile(), a transfer of 3 parts that no request named dropped"));
  EXPECT_EQ(std::string::npos, text.find("storeFile() \n"));
  EXPECT_EQ(std::string::npos, text.find("backfill complete | \n"));
}

// While a download runs, another request does nothing and says so.
TEST_F(ZenpoFilesTest, BusyRequestsAreRefused) {
  startMinute();
  EXPECT_FALSE(files.requestFile(session, "/settings.ss", kZenpoSettings));
  EXPECT_FALSE(files.requestFileTo(session, "/a.txt", tmp.file("x").c_str()));
  EXPECT_FALSE(files.requestMinute(kMinute + 60));
  EXPECT_EQ(kZenpoMinute, files.getMode());
  EXPECT_EQ(kMinute, files.getRequestTime());
  EXPECT_EQ(1u, session.requests.size());
}

// A named file goes straight to disk, into the folders of its remote name
// made under the local folder; a part that cannot be written fails the
// download and nothing is renamed.
TEST_F(ZenpoFilesTest, NamedFiles) {
  ASSERT_TRUE(files.requestFileTo(session, "/data/2023/04/x.ms", tmp.file("local").c_str()));
  sendParts(1, 3);
  files.storePart(session, dataPart(2));  // a repeat changes nothing
  sendParts(4, partCount());
  files.storePart(session, endPart(partCount() + 1));
  files.tick(session);
  EXPECT_EQ(kZenpoIdle, files.getState());
  const std::string got = tmp.read("local//data/2023/04/x.ms");
  EXPECT_TRUE(Bytes(got.begin(), got.end()) == recording());
  EXPECT_FALSE(tmp.exists("local/data/2023/04/x.ms.part"));
  EXPECT_EQ((std::vector<std::string>{"x.ms:Start", "x.ms:Finish"}), session.activity);

  tmp.write("blocker", "a file where a folder should be");
  session.clear();
  quietAfterAnswers();
  ASSERT_TRUE(files.requestFileTo(session, "/y.ms", tmp.file("blocker/sub").c_str()));
  files.storePart(session, dataPart(1));
  EXPECT_EQ(kZenpoIdle, files.getState());
  ASSERT_FALSE(session.activity.empty());
  EXPECT_EQ("y.ms:Fail", session.activity.back());
  files.storePart(session, dataPart(2));
  files.storePart(session, endPart(3));
  EXPECT_FALSE(tmp.exists("blocker/sub/y.ms"));
  EXPECT_NE(std::string::npos, logText().find("ZenpoFiles, download of /y.ms failed: a part could not be written"));

  // Names that would lead out of the folder are refused.
  for (const char* name : {"../x", "/a/../../x", "a\\..\\x"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(files.requestFileTo(session, name, tmp.file("local").c_str()));
  }
}

// Settings: the pieces go to the mirror's text and the raw copy "s.ss"; a
// settings file of one piece is not stored (the mirror stays), but the
// finishing steps still run.
TEST_F(ZenpoFilesTest, SettingsDownloads) {
  const std::string text = std::string(1500, '#') + "\n\"sitename\"=\"STA\"\n";
  const Bytes bytes(text.begin(), text.end());
  ASSERT_TRUE(files.requestFile(session, "/settings.ss", kZenpoSettings));
  files.storePart(session, dataPart(1, bytes));
  files.storePart(session, dataPart(2, bytes));
  files.storePart(session, endPart(3));
  files.tick(session);
  ASSERT_EQ(1u, session.storedSettings.size());
  EXPECT_EQ(text, session.storedSettings[0]);
  EXPECT_EQ(text, tmp.read("s.ss"));
  EXPECT_EQ(1, session.settingsDone);
  EXPECT_TRUE(files.settingsReady());
  files.clearSettingsReady();

  quietAfterAnswers();
  ASSERT_TRUE(files.requestFile(session, "/settings.ss", kZenpoSettings));
  files.storePart(session, dataPart(1, Bytes(bytes.begin(), bytes.begin() + 100)));
  files.storePart(session, endPart(2));
  files.tick(session);
  EXPECT_EQ(kZenpoComplete, files.getState());
  files.tick(session);
  EXPECT_EQ(kZenpoIdle, files.getState());
  EXPECT_EQ(1u, session.storedSettings.size());
  EXPECT_EQ(2, session.settingsDone);
  EXPECT_TRUE(files.settingsReady());
}

// A histogram day file is kept twice, and only then is the recorder told
// to delete it.
TEST_F(ZenpoFilesTest, HistogramDayFile) {
  const std::string text = "time,counts\n2023-04-07 00:00,1\n";
  const Bytes bytes(text.begin(), text.end());
  for (bool stored : {true, false}) {
    SCOPED_TRACE(stored);
    session.clear();
    session.histogramArchive = stored;
    session.failDownloadFiles = !stored;
    quietAfterAnswers();
    ASSERT_TRUE(files.requestFile(session, "/histogram/2023-04-07.csv", kZenpoHistogram));
    files.storePart(session, dataPart(1, bytes));
    files.storePart(session, endPart(2));
    EXPECT_TRUE(session.delHis.empty());  // not before it is stored
    files.tick(session);
    EXPECT_EQ(stored ? 1u : 0u, session.delHis.size());
  }
  EXPECT_EQ(text, tmp.read("archived-histogram.csv"));
  EXPECT_EQ(text, tmp.read("STA_histogram.csv"));
}

// A file asked for by a request file is awaited from the moment its
// request goes out, starts with its first part and is stored under its name
// in the download folder. A running download is not taken over.
TEST_F(ZenpoFilesTest, RequestFileDownload) {
  startMinute();
  files.expectFile("/notes/readme.txt");
  EXPECT_EQ(kZenpoMinute, files.getMode());
  EXPECT_EQ(kMinute, files.getRequestTime());
  EXPECT_STREQ("2023-04-07 1205 00 STA.ms", files.getFileName());
  files.reset();

  files.expectFile("/notes/readme.txt");
  EXPECT_EQ(kZenpoReceiving, files.getState());
  const Bytes text(2 * kPartBytes, 'r');
  files.storePart(session, dataPart(2, text));  // not a start
  EXPECT_EQ(0u, files.pieceCount());
  for (int i = 1; i <= 2; ++i) files.storePart(session, dataPart(i, text));
  files.storePart(session, endPart(3));
  files.tick(session);
  EXPECT_EQ(std::string(text.begin(), text.end()), tmp.read("readme.txt"));
}

// More parts than a download may hold fail it.
TEST_F(ZenpoFilesTest, PartLimit) {
  ASSERT_TRUE(files.requestFile(session, "/big.bin", kZenpoPlainFile));
  auto part = [](int i) {
    auto p = std::make_unique<FilePart>();
    p->index = static_cast<uint16_t>(i);
    p->length = 1;
    p->data[0] = 'b';
    return p;
  };
  for (int i = 1; i <= ZenpoFiles::kMaxPieces; ++i) files.storePart(session, part(i));
  EXPECT_EQ(static_cast<std::size_t>(ZenpoFiles::kMaxPieces), files.pieceCount());
  files.storePart(session, part(ZenpoFiles::kMaxPieces + 1));
  EXPECT_EQ(kZenpoIdle, files.getState());
  EXPECT_EQ(0u, files.pieceCount());
  EXPECT_EQ("Fail", session.markers.back());
}

// Parts nobody asked for (they start while idle and no REQFILE of this
// session named a file) are never stored: at most 1000 are held, the rest
// dropped with one line, and the time-out frees the held ones even while
// more keep coming. A download that a REQFILE asked for is not held back.
TEST_F(ZenpoFilesTest, UnsolicitedPartsAreHeldToAThousand) {
  struct Row {
    const char* why;
    std::function<void(ZenpoFiles&, KeepingSession&)> ask;
    std::size_t held;
    int lines;
  };
  const Row rows[] = {
      {"nobody asked", [](ZenpoFiles&, KeepingSession&) {}, 1000, 1},
      {"a REQFILE from a request file", [](ZenpoFiles& f, KeepingSession&) { f.expectFile("/big.bin"); },
       1005, 0},
      {"the hub's own request",
       [](ZenpoFiles& f, KeepingSession& s) { ASSERT_TRUE(f.requestFile(s, "/big.bin", kZenpoPlainFile)); }, 1005,
       0},
  };
  auto part = [](int i) {
    auto p = std::make_unique<FilePart>();
    p->index = static_cast<uint16_t>(i);
    p->length = 1;
    p->data[0] = 'u';
    return p;
  };
  const std::string cut = "nobody asked for are held";
  auto cutLines = [&] {
    const std::string text = logText();
    int n = 0;
    for (std::size_t at = text.find(cut); at != std::string::npos; at = text.find(cut, at + 1)) ++n;
    return n;
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    files.forgetAnswers();  // a recorder of its own per row
    session.clear();
    const int before = cutLines();
    r.ask(files, session);
    for (int i = 1; i <= 1005; ++i) files.storePart(session, part(i));
    EXPECT_EQ(r.held, files.pieceCount());
    EXPECT_EQ(r.lines, cutLines() - before);
    if (r.lines == 0) continue;
    clock.advance(11 * 1000000LL);
    files.storePart(session, part(1006));
    clock.advance(11 * 1000000LL);
    files.tick(session);
    EXPECT_EQ(0u, files.pieceCount());
    EXPECT_EQ(kZenpoIdle, files.getState());
  }
}

// A backward step of the clock restarts the wait for a stalled download
// instead of stretching it by the step.
TEST_F(ZenpoFilesTest, TimeoutAfterTheClockWentBack) {
  ASSERT_TRUE(files.requestFile(session, "/logs/today.txt", kZenpoPlainFile));
  sendParts(1, 2);
  clock.advance(-3600 * 1000000LL);
  files.tick(session);
  EXPECT_EQ(1, reqFiles());
  clock.advance((ZenpoFiles::kTimeoutSeconds + 1) * 1000000LL);
  files.tick(session);
  EXPECT_EQ(2, reqFiles());
}
