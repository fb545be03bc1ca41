#include <gtest/gtest.h>

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <new>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "archive/ZenpoFiles.h"
#include "archive/ZipWorker.h"
#include "archive/minuteJournal.h"
#include "archive/zipJournal.h"
#include "server/IdleFixture.h"
#include "server/SeisServerState.h"
#include "shared/files.h"
#include "shared/miniseed.h"
#include "support/RecorderSim.h"
#include "support/archiveRecords.h"
#include "support/storedRecords.h"
#include "support/zipArchives.h"

namespace {

constexpr time_t kMinute1205 = 1680869100;  // 2023-04-07 12:05:00 UTC
constexpr const char* kMinuteName = "/data/2023/04/07/12/2023-04-07 1205 00 STA.ms";
constexpr int kPartBytes = 1024;

// The recorder's minute 12:05: ten one-second records of its station.
std::vector<uint8_t> servedMinute() {
  std::vector<uint8_t> bytes;
  for (int i = 0; i < 10; ++i) {
    RecordFields f;
    f.startMicros = (static_cast<int64_t>(kMinute1205) + 3 * i) * 1000000;
    const std::vector<uint8_t> r = makeRecord(f);
    bytes.insert(bytes.end(), r.begin(), r.end());
  }
  return bytes;
}

// A session whose recorder keeps files on its card: every REQFILE the hub
// writes is answered, after the idle pass that wrote it, with the file in
// 1024-byte parts and the end marker (or "no file"), as a recorder answers.
class SessionDownload : public IdleTest {
 protected:
  void TearDown() override { minuteZipWorker.discardQueued(); }

  // The link is up, the station known, the 10 s hold after the loop start
  // over; downloads still wait for 120 calm seconds.
  void start() {
    handshake();
    deliver(command(_seq++, "station_name=XX..STA"));
    session.getDownloads().setStation("STA");
    clock.advance(11 * kSecond);
    idlePasses(session, clock, 10);  // the restart commands go
    io.clearWritten();
  }

  // 121 s of a calm link, the recorder heard every 10 s so the link stays up.
  void calm() {
    for (int i = 0; i < 13; ++i) {
      hear();
      clock.advance(10 * kSecond);
    }
    hear();
  }

  // The recorder acknowledges something: the link has heard from it.
  void hear() { deliver(makeFrame(kPacketAck, kTestRecorder, _seq++)); }

  // Idle passes as the loop runs them, the recorder answering after each.
  void pass(int n) {
    for (int i = 0; i < n; ++i) {
      idlePasses(session, clock, 1);
      answerRequests();
    }
  }

  void answerRequests() {
    const std::vector<SentFrame> frames = sent();
    for (; _seen < frames.size(); ++_seen) {
      if (frames[_seen].type != kPacketReqFile) continue;
      const std::string name(frames[_seen].payload.begin(), frames[_seen].payload.end());
      asked.push_back(name);
      serve(name);
    }
  }

  void serve(const std::string& name) {
    const auto it = card.find(name);
    if (it == card.end()) {
      sendPart(0, bytesOf("nofil"));
      return;
    }
    const std::vector<uint8_t>& bytes = it->second;
    const int parts = static_cast<int>((bytes.size() + kPartBytes - 1) / kPartBytes);
    std::vector<int> order;
    for (int i = 1; i <= parts; ++i) order.push_back(i);
    if (swapParts && parts >= 4) std::swap(order[2], order[3]);
    for (int index : order) {
      const std::size_t at = static_cast<std::size_t>(index - 1) * kPartBytes;
      const std::size_t n = std::min<std::size_t>(kPartBytes, bytes.size() - at);
      sendPart(index, std::vector<uint8_t>(bytes.begin() + at, bytes.begin() + at + n));
    }
    sendPart(parts + 1, {});
  }

  void sendPart(int index, const std::vector<uint8_t>& data) {
    std::vector<uint8_t> payload(2);
    putLe16(payload.data(), static_cast<uint16_t>(index));
    payload.insert(payload.end(), data.begin(), data.end());
    deliver(makeFrame(kPacketFilPart, kTestRecorder, _seq++, payload));
  }

  // The minute zips of the archive, by path.
  std::vector<std::string> minuteZips() const {
    std::vector<std::string> zips;
    const std::filesystem::path root = dir.path() + "archive";
    if (!std::filesystem::exists(root)) return zips;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
      if (e.path().extension() == ".zip") zips.push_back(e.path().string());
    }
    std::sort(zips.begin(), zips.end());
    return zips;
  }

  std::vector<std::string> downloadFolderNames() {
    std::vector<std::string> names;
    const std::filesystem::path folder = std::string(downloadDir) + session.getRecorderId();
    if (!std::filesystem::exists(folder)) return names;
    for (const auto& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  std::map<std::string, std::vector<uint8_t>> card;  // the recorder's files by name
  bool swapParts = false;                            // parts 3 and 4 of every answer change places
  std::vector<std::string> asked;                    // every REQFILE name, in order

 private:
  std::size_t _seen = 0;  // frames the recorder has looked at
  uint8_t _seq = 1;
};

// A recorder that serves its card over a link of limited speed, as a
// recorder does: the requests that reach it wait in its order, and each
// answer goes out whole (1024-byte parts, then the end marker) before the
// next begins, a few frames per idle pass, a second after the one before
// (it opens the next file). The answer to the n-th request can be held
// back a while. Minutes come from its card, other files from the
// fixture's map.
class PacedDownload : public SessionDownload {
 protected:
  static constexpr std::size_t kFramesPerPass = 4;
  static constexpr int64_t kAnswerPauseMicros = kSecond;
  static constexpr int kRecordsPerMinute = 30;
  static constexpr int64_t kCopyMicros = 8 * kSecond;  // a repeated answer's copy waits this long

  // The card holds kRecordsPerMinute one-second records of each minute.
  void keepMinutes(const std::vector<time_t>& minutes) {
    for (const time_t m : minutes) {
      for (int i = 0; i < kRecordsPerMinute; ++i) {
        RecordFields f;
        f.startMicros = (static_cast<int64_t>(m) + 2 * i) * 1000000;
        recorderCard->keep(makeRecord(f));
      }
    }
  }

  // Idle passes as the loop runs them; the recorder reads what the hub
  // wrote and sends on, and is heard every 10 s however long its answer
  // waits; with gaps, a due gap is taken whenever no download runs, as the
  // periodic work does.
  void pacedPasses(int n, bool gaps) {
    for (int i = 0; i < n; ++i) {
      idlePasses(session, clock, 1);
      readRequests();
      if (i % 25 == 0) hear();
      sendSome();
      if (gaps && session.getDownloads().getState() == kZenpoIdle) session.checkForGapRequest();
    }
  }

  // Each minute's records in the archive (minute zips and ".ms" files
  // alike), by the minute of the file: distinct start times of the
  // minute's own records.
  std::map<time_t, int> archivedMinutes() {
    minuteZipWorker.runQueued();
    return storedMinuteCounts();
  }

  // The same as the disk holds it now, the zip worker's queue left alone.
  std::map<time_t, int> storedMinuteCounts() {
    std::map<time_t, std::set<int64_t>> starts;
    for (const StoredMinute& file : storedMinutes(dir.path() + "archive")) {
      for (const int64_t start : file.starts) {
        if (start / 60000000 * 60 == file.minute) starts[file.minute].insert(start);
      }
    }
    std::map<time_t, int> counts;
    for (const auto& s : starts) counts[s.first] = static_cast<int>(s.second.size());
    return counts;
  }

  // The link is gone with the hub: the recorder forgets what it was asked
  // and what it was sending (a new connection is a new link); its card stays.
  void linkLost() {
    _read = 0;
    _backlog.clear();
    _outgoing.clear();
    _lastAnswerEnd = 0;
  }

  // The link up and calm, and a named file /n0.txt into folder whose first
  // request the recorder never answers: asked twice and stored; the lost
  // request stays owed until it expires.
  void namedFileWithALostRequest(const std::string& folder) {
    card["/n0.txt"] = bytesOf(std::string(2500, 'O'));
    script[0] = {recorderSim::ScriptedAnswer::Kind::kNever, 0};
    start();
    calm();
    ASSERT_TRUE(gaps.pushFileGap(session.getRecorderId(), "/n0.txt", folder.c_str(), &log));
    pacedPasses(150, true);
    ASSERT_EQ(2u, asked.size());
  }

  std::shared_ptr<recorderSim::RecorderCard> recorderCard = std::make_shared<recorderSim::RecorderCard>("STA");
  std::map<int, int64_t> answerDelay;  // by request number from 0: µs the answer waits once asked
  // By request number from 0: how the recorder answers it (served at once
  // when not given; answerDelay adds to its lateness).
  std::map<int, recorderSim::ScriptedAnswer> script;
  // The recorder serves each request on its own thread: an answer goes as
  // soon as it is ready, whatever was asked before it (answers still go
  // one after the other on the line).
  bool threaded = false;
  std::vector<int64_t> askedAt;  // fake-clock µs when each of asked was read

 private:
  struct Asked {
    std::string name;
    int64_t readyMicros;
    recorderSim::ScriptedAnswer how;
  };

  void readRequests() {
    const std::vector<SentFrame> frames = sent();
    for (; _read < frames.size(); ++_read) {
      if (frames[_read].type != kPacketReqFile) continue;
      const std::string name(frames[_read].payload.begin(), frames[_read].payload.end());
      asked.push_back(name);
      askedAt.push_back(clock.nowMicros());
      const int number = _requests++;
      const auto delay = answerDelay.find(number);
      const auto scripted = script.find(number);
      recorderSim::ScriptedAnswer how = scripted == script.end() ? recorderSim::ScriptedAnswer() : scripted->second;
      _backlog.push_back(
          {name, clock.nowMicros() + how.lateMicros + (delay == answerDelay.end() ? 0 : delay->second), how});
    }
  }

  void sendSome() {
    const int64_t now = clock.nowMicros();
    if (_outgoing.empty() && _lastAnswerEnd + kAnswerPauseMicros <= now) {
      // One at a time the oldest must be ready; on its own thread any may be.
      const std::size_t look = threaded ? _backlog.size() : std::min<std::size_t>(1, _backlog.size());
      for (std::size_t i = 0; i < look; ++i) {
        if (_backlog[i].readyMicros > now) continue;
        const Asked done = _backlog[i];
        answer(done);
        _backlog.erase(_backlog.begin() + static_cast<std::ptrdiff_t>(i));
        // The copy of a repeated answer comes next, a while after.
        if (done.how.kind == recorderSim::ScriptedAnswer::Kind::kTwice) {
          _backlog.push_front({done.name, now + kCopyMicros, recorderSim::ScriptedAnswer()});
        }
        break;
      }
    }
    for (std::size_t i = 0; i < kFramesPerPass && !_outgoing.empty(); ++i) {
      sendPart(_outgoing.front().first, _outgoing.front().second);
      _outgoing.pop_front();
      if (_outgoing.empty()) _lastAnswerEnd = now;
    }
  }

  void answer(const Asked& request) {
    std::vector<uint8_t> bytes;
    bool cut = false;
    const auto it = card.find(request.name);
    const bool found = it != card.end() || recorderCard->answer(request.name, bytes, cut);
    if (it != card.end()) bytes = it->second;
    const auto parts = recorderSim::scriptedParts(found ? &bytes : nullptr, request.how, kPartBytes);
    _outgoing.insert(_outgoing.end(), parts.begin(), parts.end());
  }

  int64_t _lastAnswerEnd = 0;  // fake-clock µs when the last answer's end marker went
  std::size_t _read = 0;       // frames the recorder has read
  int _requests = 0;      // REQFILEs it got
  std::deque<Asked> _backlog;
  std::deque<recorderSim::AnswerPart> _outgoing;
};

// The first answer comes 23 s late, after the 20-s time-out and the
// re-ask; the recorder then answers both asks, and every later request in
// its turn. Each minute gets all its records: a second answer to a request
// is never taken for the next one.
TEST_F(PacedDownload, ALateAnswerLeavesEveryLaterMinuteItsOwnRecords) {
  const std::vector<time_t> minutes = {kMinute1205, kMinute1205 + 60, kMinute1205 + 120, kMinute1205 + 180};
  keepMinutes(minutes);
  answerDelay[0] = 23 * kSecond;
  start();
  calm();
  for (const time_t m : minutes) session.pushRequestGap(m);
  pacedPasses(400, true);
  EXPECT_EQ(kZenpoIdle, session.getDownloads().getState());
  // The first minute twice, then once more: the answer to its re-ask came
  // during the next download, and may hold records the first did not.
  EXPECT_EQ(6u, asked.size());
  std::map<time_t, int> expected;
  for (const time_t m : minutes) expected[m] = kRecordsPerMinute;
  EXPECT_EQ(expected, archivedMinutes()) << log.all();
  EXPECT_EQ(0, std::count_if(log.lines.begin(), log.lines.end(), [](const std::string& l) {
              return l.find("failed") != std::string::npos;
            })) << log.all();
}

// An answer of junk is no answer: no request still owed could take it
// (one line says so), the minute is asked again, and the good answer to
// that is stored.
TEST_F(PacedDownload, AJunkAnswerIsAskedAgainAndTheGoodOneStored) {
  keepMinutes({kMinute1205});
  recorderCard->breakAnswers(kMinute1205, {recorderSim::RecorderCard::Answer::kRandom});
  start();
  calm();
  session.pushRequestGap(kMinute1205);
  pacedPasses(100, true);
  EXPECT_EQ(kZenpoIdle, session.getDownloads().getState());
  EXPECT_EQ(std::vector<std::string>(2, kMinuteName), asked);
  EXPECT_EQ((std::map<time_t, int>{{kMinute1205, kRecordsPerMinute}}), archivedMinutes());
  EXPECT_EQ(1, log.count("ZenpoFiles.storePart(), an answer that no request still owed could take dropped up to its "
                         "end marker"))
      << log.all();
}

// A named file that the recorder answers only after the hub gave it up:
// the three late answers are dropped up to their end markers, and the
// next named file holds its own bytes, not theirs.
TEST_F(PacedDownload, LateAnswersOfAWithdrawnNamedFileAreNotStoredUnderTheNextName) {
  card["/first.txt"] = bytesOf(std::string(3000, 'A'));
  card["/second.txt"] = bytesOf(std::string(2500, 'B'));
  answerDelay[0] = 70 * kSecond;  // the first request's answer, and so those after it
  start();
  calm();
  const std::string folder = dir.path() + "named";
  ASSERT_TRUE(gaps.pushFileGap(session.getRecorderId(), "/first.txt", folder.c_str(), &log));
  pacedPasses(20, true);  // due 4 s after it was queued
  ASSERT_EQ(std::vector<std::string>{"/first.txt"}, asked);
  ASSERT_TRUE(gaps.pushFileGap(session.getRecorderId(), "/second.txt", folder.c_str(), &log));
  pacedPasses(400, true);
  EXPECT_EQ(kZenpoIdle, session.getDownloads().getState());
  EXPECT_EQ((std::vector<std::string>{"/first.txt", "/first.txt", "/first.txt", "/second.txt"}), asked);
  EXPECT_FALSE(std::filesystem::exists(folder + "//first.txt"));
  EXPECT_EQ(std::string(2500, 'B'), readWholeFile(folder + "//second.txt"));
  EXPECT_EQ(3, log.count("ZenpoFiles.storePart(), the answer to /first.txt, whose download has ended, dropped "
                         "up to its end marker"))
      << log.all();
}

// A recorder whose answers go by script, request by request, met by the
// downloads of five minutes (M0 to M4, 12:05 on) and two named files (N1,
// N2), each started once the one before it ended, in the order of the
// row; a request file's file (R1) is put in the request folder and the
// next goes on at once. Whatever the recorder loses or delays, a minute holds exactly its
// own records, a named file only its own bytes, and no request the recorder
// leaves unanswered costs a later download an ask.
class ScriptedDownload : public PacedDownload, public ::testing::WithParamInterface<int> {};

TEST_P(ScriptedDownload, EveryDownloadStoresItsOwnAnswer) {
  using Kind = recorderSim::ScriptedAnswer::Kind;
  using Script = std::map<int, recorderSim::ScriptedAnswer>;
  const auto late = [](Kind kind, int seconds) { return recorderSim::ScriptedAnswer{kind, seconds * kSecond}; };
  const recorderSim::ScriptedAnswer never{Kind::kNever, 0};
  // A card file of M0 that begins with a record 0.1 ms before the minute:
  // records at -0.1 ms, +0, +58 s and +59.9999 s.
  std::vector<uint8_t> straddling;
  for (const int64_t offset : {-100LL, 0LL, 58000000LL, 59999900LL}) {
    RecordFields f;
    f.startMicros = static_cast<int64_t>(kMinute1205) * 1000000 + offset;
    const std::vector<uint8_t> r = makeRecord(f);
    straddling.insert(straddling.end(), r.begin(), r.end());
  }
  struct Row {
    const char* why;
    Script script;
    bool threaded;
    std::vector<std::string> order;   // the downloads, one after the other
    std::vector<std::string> asked;   // every request, in order
    std::vector<std::string> stored;  // the minutes and named files stored whole
    std::string line;                 // a line the download log holds once
    // The first answers of a minute's file on the card come broken so (an
    // answer never sent counts too).
    std::vector<std::pair<std::string, recorderSim::RecorderCard::Answer>> broken = {};
    std::string oneShort = "";        // a minute stored without its damaged first record
  };
  using Card = recorderSim::RecorderCard;
  const Row rows[] = {
      {"the first request never answered", {{0, never}}, false, {"M0", "N1", "M1", "M2", "M3"},
       {"M0", "M0", "N1", "M1", "M2", "M3"}, {"M0", "N1", "M1", "M2", "M3"}, ""},
      {"three single requests lost", {{1, never}, {3, never}, {5, never}}, false, {"M0", "M1", "M2", "M3", "N1", "M4"},
       {"M0", "M1", "M1", "M2", "M2", "M3", "M3", "N1", "M4"}, {"M0", "M1", "M2", "M3", "N1", "M4"}, ""},
      // The late answer comes during the named file's download: its minute
      // is asked once more.
      {"on its own thread, one answer 48 s late, just before a named file's",
       {{0, late(Kind::kServed, 48)}, {1, never}, {3, late(Kind::kServed, 5)}}, true, {"M0", "N1", "M1"},
       {"M0", "M0", "M0", "N1", "M0", "M1"}, {"M0", "N1", "M1"}, ""},
      // Given up, the minute is asked again once its late answer shows it.
      {"a 170-s stall on one request", {{0, late(Kind::kServed, 170)}}, false, {"M0", "N1", "M1"},
       {"M0", "M0", "M0", "N1", "M0", "M1"}, {"M0", "N1", "M1"},
       "ZenpoFiles, download of /data/2023/04/07/12/2023-04-07 1205 00 STA.ms failed: no parts after the "
       "re-attempts"},
      {"a late failure report makes no ask", {{0, late(Kind::kFailure, 25)}}, false, {"M0", "M1"},
       {"M0", "M0", "M1"}, {"M0", "M1"},
       "ZenpoFiles.storePart(), a failure report answering an earlier request for "
       "/data/2023/04/07/12/2023-04-07 1205 00 STA.ms dropped: the newer one is awaited"},
      {"an earlier request's \"no file\" during the next download",
       {{0, late(Kind::kNoFile, 30)}, {2, late(Kind::kServed, 10)}}, true, {"M0", "M1", "N1"},
       {"M0", "M0", "M1", "N1"}, {"M0", "M1", "N1"}, ""},
      {"no end marker", {{0, {Kind::kNoEnd, 0}}}, false, {"N1", "M0"}, {"N1", "N1", "M0"}, {"N1", "M0"}, ""},
      {"answers that never hold the minute's records", {}, false, {"M4", "M0"}, {"M4", "M4", "M4", "M0"}, {"M0"},
       "ZenpoFiles, download of /data/2023/04/07/12/2023-04-07 1209 00 STA.ms failed: no record of the minute "
       "in its answers"},
      {"a card minute starting 0.1 ms before the minute", {}, false, {"M0"}, {"M0"}, {"M0"}, ""},
      {"a minute's answer sent twice, a named file asked before the copy", {{0, {Kind::kTwice, 0}}}, false,
       {"M0", "N1", "M1"}, {"M0", "N1", "M1"}, {"M0", "N1", "M1"},
       "ZenpoFiles.storePart(), an answer that no request still owed could take dropped up to its end marker"},
      {"a request file's file behind a named file's lost request, minutes asked meanwhile", {{0, never}}, false,
       {"N1", "R1", "M0", "M1"}, {"N1", "N1", "M0", "M1", "R1", "R1"}, {"N1", "M0", "M1", "R1"},
       "SeisServerState, the request file's /r1.txt waits until the earlier requests' answers ended or expired; "
       "minutes go meanwhile"},
      // The lost re-asks keep their places too: each takes one answer of
      // the next named file, which is asked again for it.
      {"a named file's answer 300 s late, its re-asks lost, the next named file asked meanwhile",
       {{0, late(Kind::kServed, 300)}, {1, never}, {2, never}}, false, {"N1", "N2"},
       {"N1", "N1", "N1", "N2", "N2", "N2"}, {"N2"},
       "ZenpoFiles, download of /n1.txt failed: no parts after the re-attempts"},
      // Damaged bytes ahead of the first whole record cost only themselves.
      {"a minute's first record damaged", {}, false, {"M0"}, {"M0"}, {"M0"}, "",
       {{"M0", Card::Answer::kDamagedFirstRecord}}, "M0"},
      {"random bytes ahead of a minute's records", {}, false, {"M0"}, {"M0"}, {"M0"}, "",
       {{"M0", Card::Answer::kJunkAhead}}},
      // Given up, its late answer comes while a named file's request is
      // owed: it is no named file, and its minute is asked again.
      {"a minute's late answer, its first record damaged, while a named file is owed",
       {{0, late(Kind::kServed, 70)}, {1, never}, {2, never}, {3, never}}, true, {"M0", "N1", "M1"},
       {"M0", "M0", "M0", "N1", "N1", "M0", "M1"}, {"M0", "N1", "M1"},
       "SeisServerState, an answer of the minute 2023-04-07 12:05:00 came after its download: queued again as "
       "DLREQU",
       {{"M0", Card::Answer::kDamagedFirstRecord},
        {"M0", Card::Answer::kDamagedFirstRecord},
        {"M0", Card::Answer::kDamagedFirstRecord}}},
      {"\"no file\" ends a minute's asks", {{0, {Kind::kNoFile, 0}}}, false, {"M0", "M1"}, {"M0", "M1"}, {"M1"},
       "backfill fail | 2023-04-07 1205 00 STA.ms | no file"},
      // The answer to its re-ask still comes when the next named file is
      // due: that one is asked only after it.
      {"a named file's second answer still arriving when the next is due", {{0, late(Kind::kServed, 21)}}, false,
       {"N1", "N2"}, {"N1", "N1", "N2"}, {"N1", "N2"}, ""},
      // X0: M0, its link dropped once its answer began; the next link asks it.
      {"a minute whose download a dropped link cut short", {}, false, {"X0"}, {"M0", "M0"}, {"M0"}, ""},
  };
  const auto minuteOf = [](const std::string& label) { return kMinute1205 + 60 * (label[1] - '0'); };
  const auto nameOf = [&](const std::string& label) {
    if (label[0] == 'N') return "/n" + label.substr(1) + ".txt";
    if (label[0] == 'R') return "/r" + label.substr(1) + ".txt";
    char name[ZenpoFiles::kMinuteNameSize];
    ZenpoFiles::minuteFileName(name, minuteOf(label), "STA");
    return std::string(name);
  };
  const std::string folder = dir.path() + "named";
  const auto namedBytes = [](const std::string& label) { return std::string(2500, label[1]); };
  ASSERT_EQ(18u, std::size(rows));
  const Row& r = rows[GetParam()];
  SCOPED_TRACE(r.why);
  keepMinutes({kMinute1205 + 60, kMinute1205 + 120, kMinute1205 + 180, kMinute1205 + 240});
  if (std::string(r.why).find("0.1 ms") != std::string::npos) {
    card[nameOf("M0")] = straddling;
  } else {
    keepMinutes({kMinute1205});
  }
  if (std::string(r.why).find("never hold") != std::string::npos) {
    recorderCard->breakAnswers(minuteOf("M4"), std::vector<recorderSim::RecorderCard::Answer>(
                                                   5, recorderSim::RecorderCard::Answer::kRandom));
  }
  for (const char* n : {"N1", "N2", "R1"}) card[nameOf(n)] = bytesOf(namedBytes(n));
  std::map<time_t, std::vector<Card::Answer>> broken;
  for (const auto& b : r.broken) broken[minuteOf(b.first)].push_back(b.second);
  for (const auto& b : broken) recorderCard->breakAnswers(b.first, b.second);
  script = r.script;
  threaded = r.threaded;
  start();
  calm();
  int64_t requestFileDue = 0;
  for (const std::string& label : r.order) {
    if (label[0] == 'R') {
      dir.write("transactions/request/get_01000001.txt", "86-" + nameOf(label));
      requestFileDue = clock.nowMicros();
      continue;
    }
    if (label[0] == 'N') {
      ASSERT_TRUE(gaps.pushFileGap(session.getRecorderId(), nameOf(label).c_str(), folder.c_str(), &log));
    } else {
      session.pushRequestGap(minuteOf(label));
    }
    // Until that download has begun and ended (on the next link, for one
    // whose link drops).
    bool began = false;
    bool linked = label[0] != 'X';
    for (int i = 0; i < 2000 && !(began && linked && session.getDownloads().getState() == kZenpoIdle); ++i) {
      pacedPasses(1, true);
      began = began || session.getDownloads().getState() != kZenpoIdle;
      if (!linked && session.getDownloads().pieceCount() > 0) {
        // The link ends as the loop ends it; the recorder links again.
        session.finish();
        session.~SeisServerState();
        io.~FakeIO();
        new (&io) FakeIO();
        new (&session) SeisServerState();
        linkLost();
        QhProps& hubProps = SessionTest::props;  // unchanged on disk: the same keys
        session.init(&io, &hubProps, &gaps, &log);
        start();
        calm();
        linked = true;
        began = false;
      }
    }
    ASSERT_TRUE(began) << label;
    ASSERT_EQ(kZenpoIdle, session.getDownloads().getState()) << label;
  }
  pacedPasses(700, false);  // the late answers come
  std::vector<std::string> asks;
  for (const std::string& label : r.asked) asks.push_back(nameOf(label));
  EXPECT_EQ(asks, asked) << log.all();
  std::map<time_t, int> expected;
  for (const std::string& label : r.stored) {
    if (label[0] == 'N') continue;
    expected[minuteOf(label)] = label == "M0" && std::string(r.why).find("0.1 ms") != std::string::npos ? 3
                                : label == r.oneShort ? static_cast<int>(kRecordsPerMinute) - 1
                                                      : static_cast<int>(kRecordsPerMinute);
  }
  EXPECT_EQ(expected, archivedMinutes()) << log.all();
  for (const char* n : {"N1", "N2", "R1"}) {
    const std::string path = n[0] == 'R' ? std::string(downloadDir) + session.getRecorderId() + nameOf(n)
                                         : folder + "/" + nameOf(n);
    if (std::find(r.stored.begin(), r.stored.end(), n) != r.stored.end()) {
      EXPECT_EQ(namedBytes(n), readWholeFile(path)) << n;
    } else {
      EXPECT_FALSE(std::filesystem::exists(path)) << path;
    }
  }
  if (!r.line.empty()) {
    EXPECT_EQ(1, log.count(r.line)) << log.all();
  }
  // A request file's file is asked within a request's expiry of coming.
  const auto requestFileAsk = std::find(asked.begin(), asked.end(), nameOf("R1"));
  if (requestFileAsk != asked.end()) {
    EXPECT_LE(askedAt[static_cast<std::size_t>(requestFileAsk - asked.begin())] - requestFileDue,
              ZenpoFiles::kAnswerExpirySeconds * kSecond);
  }
  // Every line about a download names it.
  for (const std::string& line : log.lines) {
    EXPECT_NE(line, "Start storeFile() ");
    EXPECT_NE(line, "Finish storeFile() ");
    EXPECT_NE(line, "backfill complete | ");
  }
}
INSTANTIATE_TEST_SUITE_P(Rows, ScriptedDownload, ::testing::Range(0, 18));

// A recorder that loses, delays (past the expiry too), repeats
// and, on its own thread, reorders its answers, drawn request by request
// from a fixed seed, meets the downloads of five minutes and two named files.
// Two of the minutes hold their first records already, owed a zip by an
// earlier run. At drawn instants the hub is killed as by kill -9 and started
// again from its folders, or the link ends and the recorder links again, at
// times while the zip worker holds a minute being downloaded; at each instant
// every minute asked so far is stored whole, named in the gaps file, or given
// up with its line, and every minute not stored whole whose latest line said
// it stays queued is named there. At the end every card record is stored at
// most once, every minute is stored whole, given up with its line or still
// queued (only an owed one holds part of its records), and every named file
// holds its own bytes or is absent (a named file's gap does not outlive the
// process).
class SeededDownload : public PacedDownload, public ::testing::WithParamInterface<uint32_t> {
 protected:
  void TearDown() override {
    setMinuteStepHookForTest(nullptr);
    pausing = nullptr;
    PacedDownload::TearDown();
  }

  uint32_t below(uint32_t n) { return static_cast<uint32_t>(draw() % n); }

  // The recorder links again. The link's end alone (killed false) ends the
  // session as the loop does, the hub going on. A kill (killed true) ends the
  // hub at this instant, or at the one a minute's zip kept: nothing in its
  // memory reaches the disk (the folder is put back as it was once the
  // objects are gone, so no destructor writes anything), the zip worker's
  // queue is lost; a new hub then starts as the process does: half-zipped
  // minutes recovered, owed zips queued, the gap table loaded from the gaps
  // file. Either way the recorder forgets the link's requests and answers.
  // The fixture's own members are ended and made again in place, as a new
  // process makes its own: the tests' helpers keep reaching them by name.
  void relink(bool killed) {
    if (killed && !_killKept) keepFolder();
    if (!killed) session.finish();
    session.~SeisServerState();
    io.~FakeIO();
    if (killed) {
      gaps.~GapsTable();
      minuteZipWorker.discardQueued();
      restoreFolder();
      log.lines.resize(_saidAtKill);  // a killed hub says nothing more
      _killKept = false;
      new (&gaps) GapsTable();
    }
    new (&io) FakeIO();
    new (&session) SeisServerState();
    linkLost();
    QhProps& hubProps = SessionTest::props;  // unchanged on disk: the same keys
    session.init(&io, &hubProps, &gaps, &log);
    if (killed) {
      recoverMinuteFiles(&log);
      if (hubProps.getZipArchive()) queueOwedZips(minuteZipWorker, &log);
    }
    start();
    calm();
  }

  // The zip worker (run on the test's thread) now and then pauses with a
  // minute taken for its zip: the recorder's answers come meanwhile, so a
  // download of that minute is held, and at a drawn few the link ends or the
  // hub is killed right there (the kill itself once the worker returns, the
  // disk as it was now).
  void pauseInZips() {
    pausing = this;
    setMinuteStepHookForTest([](const char* step) {
      if (pausing != nullptr && std::strcmp(step, "zip.taken") == 0) pausing->whileTaken();
    });
  }
  // Whether a minute gap of the gaps file spans the minute (one loaded at a
  // start spans a minute more).
  static bool namedIn(const std::string& gapsText, time_t m) {
    std::istringstream lines(gapsText);
    std::string line;
    while (std::getline(lines, line)) {
      long pop = 0;
      long start = 0;
      long end = 0;
      int type = -1;
      if (std::sscanf(line.c_str(), "%ld %ld %ld %d", &pop, &start, &end, &type) != 4) continue;
      if ((type == DLTRIG || type == DLREQU || type == DLBACK) && start <= m && m + 59 <= end) return true;
    }
    return false;
  }
  std::string gapsFileText() { return dir.read(std::string("time/") + session.getRecorderId() + ".gaps"); }

  bool pauseEvery = true;  // every zip pauses, not a drawn fourth, and longer

  // A kill drawn while a minute was taken waits to be done.
  bool killDue() const { return _killKept; }

  std::minstd_rand draw;  // seeded by the row

 private:
  void whileTaken() {
    // Every owed minute's zip pauses, one in four of the others.
    if (_inPause || _killKept || (!pauseEvery && below(4) != 0)) return;
    _inPause = true;
    // The minute taken is asked for, again (as a trigger would) when no gap
    // of it waits.
    const time_t taken = takenMinute();
    if (taken != 0 && !namedIn(gapsFileText(), taken)) session.pushRequestGap(taken);
    // The zip waits (behind a wave zip, say) until a download of the minute
    // is held, or a drawn while.
    const std::size_t said = log.lines.size();
    const int most = 10 + static_cast<int>(below(pauseEvery ? 300 : 150));
    for (int i = 0; i < most; ++i) {
      pacedPasses(1, true);
      const auto isHeld = [](const std::string& l) { return l.find(" is being zipped: ") != std::string::npos; };
      if (std::any_of(log.lines.begin() + static_cast<std::ptrdiff_t>(said), log.lines.end(), isHeld)) break;
    }
    const uint32_t end = below(3);
    if (end == 0) keepFolder();
    if (end == 1) relink(false);
    _inPause = false;
  }

  // The minute whose records the zip worker took aside (its work folder's
  // "taken"), 0 when none.
  time_t takenMinute() {
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir.path() + "archive")) {
      if (e.path().filename() != "taken") continue;
      const std::string bytes = readWholeFile(e.path().string());
      if (bytes.size() < 512) continue;
      const int64_t start = recordStartTime(reinterpret_cast<const uint8_t*>(bytes.data()), 512);
      return static_cast<time_t>(start / 60000000 * 60);
    }
    return 0;
  }

  // Copies the test's folder aside, links as links, modes kept: the disk a
  // kill now leaves.
  void keepFolder() {
    std::filesystem::remove_all(_kept.path() + "hub");
    std::filesystem::copy(dir.path(), _kept.path() + "hub",
                          std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks);
    _saidAtKill = log.lines.size();
    _killKept = true;
  }
  void restoreFolder() {
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) std::filesystem::remove_all(e.path());
    std::filesystem::copy(_kept.path() + "hub", dir.path(),
                          std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks);
  }

  static inline SeededDownload* pausing = nullptr;  // the row whose zips pause
  TempDir _kept;
  bool _killKept = false;       // _kept holds the disk of a kill still to be done
  std::size_t _saidAtKill = 0;  // log lines said by then
  bool _inPause = false;
};

// Seeds "a-b" (inclusive) from QH_DOWNLOAD_SEEDS for a soak run, else the
// four fixed ones.
std::vector<uint32_t> downloadSeeds() {
  const char* text = std::getenv("QH_DOWNLOAD_SEEDS");
  unsigned long first = 0;
  unsigned long last = 0;
  if (text == nullptr || std::sscanf(text, "%lu-%lu", &first, &last) != 2 || last < first || last - first > 100000) {
    return {1u, 7u, 41u, 2026u};
  }
  std::vector<uint32_t> seeds;
  for (unsigned long seed = first; seed <= last; ++seed) seeds.push_back(static_cast<uint32_t>(seed));
  return seeds;
}

TEST_P(SeededDownload, NothingIsLostOrStoredUnderAnotherName) {
  using Kind = recorderSim::ScriptedAnswer::Kind;
  draw.seed(GetParam());  // specified exactly: the same rows everywhere
  for (int request = 0; request < 60; ++request) {
    const uint32_t pick = below(100);
    recorderSim::ScriptedAnswer how;
    if (pick < 50) {
      continue;  // served at once
    } else if (pick < 60) {
      how.kind = Kind::kNever;
    } else if (pick < 72) {
      how.lateMicros = static_cast<int64_t>(below(46)) * kSecond;
    } else if (pick < 78) {
      how.lateMicros = (ZenpoFiles::kAnswerExpirySeconds + 10) * kSecond;
    } else if (pick < 90) {
      how.kind = Kind::kTwice;
    } else if (pick < 95) {
      how.kind = Kind::kNoFile;
    } else {
      how.kind = Kind::kFailure;
    }
    script[request] = how;
  }
  threaded = below(2) == 1;
  std::vector<time_t> minutes;
  for (int i = 0; i < 5; ++i) minutes.push_back(kMinute1205 + 60 * i);
  keepMinutes(minutes);
  // Drawn from a second generator, so that the draws above and below stay
  // as they were: the first answers of some minutes come with their first
  // record damaged or with noise ahead of their records (named files owed
  // meanwhile at times), and some answers come 60-139 s late, after their
  // minute was given up, and after kills.
  std::minstd_rand more(GetParam() * 2654435761u + 17u);
  using Card = recorderSim::RecorderCard;
  std::set<time_t> firstRecordDamaged;  // such a minute may lack its first record
  for (const time_t m : minutes) {
    const uint32_t pick = static_cast<uint32_t>(more() % 6);
    if (pick >= 2) continue;
    const Card::Answer how = pick == 0 ? Card::Answer::kDamagedFirstRecord : Card::Answer::kJunkAhead;
    recorderCard->breakAnswers(m, std::vector<Card::Answer>(1 + more() % 3, how));
    if (how == Card::Answer::kDamagedFirstRecord) firstRecordDamaged.insert(m);
  }
  for (int request = 0; request < 60; ++request) {
    const bool slow = more() % 5 == 0;
    const int64_t late = static_cast<int64_t>(60 + more() % 80) * kSecond;
    const auto it = script.find(request);
    if (slow && (it == script.end() || it->second.kind == Kind::kServed)) script[request].lateMicros = late;
  }
  // Every record whose answer came whole.
  const auto isWhole = [&](time_t m, int records) {
    return records == kRecordsPerMinute ||
           (firstRecordDamaged.count(m) != 0 && records == kRecordsPerMinute - 1);
  };
  const std::vector<std::string> named = {"/n1.txt", "/n2.txt"};
  for (const std::string& n : named) card[n] = bytesOf(std::string(2500 + 700 * (n[2] - '0'), n[2]));
  dir.write("time/.keep", "");
  start();
  calm();
  const std::string folder = dir.path() + "named";
  const std::string id = session.getRecorderId();
  for (std::size_t i = 0; i < minutes.size(); ++i) {
    session.pushRequestGap(minutes[i]);
    if (i < named.size()) {
      ASSERT_TRUE(gaps.pushFileGap(id.c_str(), named[i].c_str(), folder.c_str(), &log));
    }
  }
  const auto minuteName = [](time_t m) {
    char name[ZenpoFiles::kMinuteNameSize];
    ZenpoFiles::minuteFileName(name, m, "STA");
    return std::string(name);
  };
  const auto isGiveUp = [](const std::string& line, const std::string& name) {
    if (line.compare(0, 10, "ZenpoFiles") != 0 && line.compare(0, 13, "backfill fail") != 0) return false;
    const std::string file = name.substr(name.rfind('/') + 1);
    const std::string failed = "ZenpoFiles, download of " + name + " failed: ";
    const std::string backfill = "backfill fail | " + file + " | ";
    return line.compare(0, failed.size(), failed) == 0 || line.compare(0, backfill.size(), backfill) == 0;
  };
  const auto givenUp = [&](const std::string& name) {
    return std::any_of(log.lines.begin(), log.lines.end(), [&](const std::string& l) { return isGiveUp(l, name); });
  };
  // Per minute, whether its latest line that says its records were not
  // stored, or that gives it up, says it stays queued; the log read as it grows.
  std::map<time_t, bool> saidQueued;
  std::size_t linesRead = 0;
  const auto readNewLines = [&] {
    if (linesRead > log.lines.size()) {  // a kill took back lines: read afresh
      linesRead = 0;
      saidQueued.clear();
    }
    std::map<time_t, std::string> archiveNames;
    for (const time_t m : minutes) {
      struct tm parts = {};
      gmtime_r(&m, &parts);
      char text[32];
      std::strftime(text, sizeof text, "%Y%m%d_%H%M_", &parts);  // as the archive names it
      archiveNames[m] = text;
    }
    for (; linesRead < log.lines.size(); ++linesRead) {
      const std::string& l = log.lines[linesRead];
      const bool notStored = l.find("not stored") != std::string::npos;
      for (const time_t m : minutes) {
        if (isGiveUp(l, minuteName(m))) {
          saidQueued[m] = false;
        } else if (notStored && l.find(archiveNames[m]) != std::string::npos) {
          saidQueued[m] = l.find("stays queued") != std::string::npos ||
                          l.find("queued for backfill") != std::string::npos ||
                          l.find("asked again in 10 minutes") != std::string::npos;
        }
      }
    }
  };
  const auto namedInGapsFile = [&](time_t m) { return namedIn(gapsFileText(), m); };
  int checks = 0;
  int kills = 0;
  int queuedLines = 0;
  // An earlier run stored the first records of two minutes live and left
  // them owed a zip, as the start queues them: their zips take the minutes
  // while the downloads that complete them come.
  for (const time_t m : {minutes[0], minutes[2]}) {  // as the end's check names them
    struct tm parts = {};
    gmtime_r(&m, &parts);
    char path[64];
    std::strftime(path, sizeof path, "archive/STA/%Y/%m/%d/%H/%Y%m%d_%H%M_STA.ms", &parts);
    std::string records;
    for (int i = 0; i < kRecordsPerMinute / 3; ++i) {
      RecordFields f;
      f.startMicros = (static_cast<int64_t>(m) + 2 * i) * 1000000;
      const std::vector<uint8_t> r = makeRecord(f);
      records.append(r.begin(), r.end());
    }
    dir.write(path, records);
    ASSERT_NE("", noteOwedZip(path, id.c_str(), kTestRecorder, ChannelNames(), &log));
  }
  queueOwedZips(minuteZipWorker, &log);
  // What a kill now would leave: the disk as it is, the zip queue lost.
  const auto check = [&](int pass) {
    const std::string gapsText = gapsFileText();
    std::map<time_t, int> stored;
    bool read = false;  // the archive is read only when a minute is not queued
    readNewLines();
    for (const time_t m : minutes) {
      const bool queuedLine = saidQueued[m];
      const bool wasAsked = std::find(asked.begin(), asked.end(), minuteName(m)) != asked.end();
      queuedLines += queuedLine ? 1 : 0;
      if ((!queuedLine && !wasAsked) || namedIn(gapsText, m)) continue;
      if (!read) stored = storedMinuteCounts();
      read = true;
      const auto it = stored.find(m);
      const bool whole = it != stored.end() && isWhole(m, it->second);
      EXPECT_TRUE(whole || !queuedLine) << minuteName(m) << " said queued, not queued, after pass " << pass;
      EXPECT_TRUE(whole || givenUp(minuteName(m))) << minuteName(m) << " lost at a kill after pass " << pass;
    }
    ++checks;
  };
  pauseInZips();
  minuteZipWorker.runQueued();  // the worker starts at once, on the owed minutes
  pauseEvery = false;
  check(0);
  if (killDue()) {
    relink(true);
    ++kills;
  }
  for (int pass = 0; pass < 9000;) {
    // Dense while the downloads run, sparse while late answers may come.
    const int step = 1 + static_cast<int>(below(pass < 1500 ? 60 : 150));
    pacedPasses(step, true);
    pass += step;
    check(pass);
    const uint32_t end = below(14);
    if (end < 2) {
      relink(end == 0);
      kills += end == 0 ? 1 : 0;
    } else {
      minuteZipWorker.runQueued();
      check(pass);  // the zips may have paused with a minute taken
      if (killDue()) {
        relink(true);
        ++kills;
      }
    }
    if (HasFatalFailure()) return;
  }
  setMinuteStepHookForTest(nullptr);
  EXPECT_GT(checks, 20);
  EXPECT_GT(kills, 3);
  pacedPasses(1500, false);  // the late answers come
  for (const auto& record : storedRecords(dir.path() + "archive")) EXPECT_EQ(1, record.second) << "stored twice";
  const std::map<time_t, int> stored = archivedMinutes();
  for (const time_t m : minutes) {
    const auto it = stored.find(m);
    const bool whole = it != stored.end() && isWhole(m, it->second);
    EXPECT_TRUE(whole || givenUp(minuteName(m)) || namedInGapsFile(m)) << minuteName(m) << "\n" << log.all();
    // Only an owed minute holds part of its records, until its download.
    const bool owed = m == minutes[0] || m == minutes[2];
    EXPECT_TRUE(it == stored.end() || whole || (owed && (givenUp(minuteName(m)) || namedInGapsFile(m))))
        << minuteName(m) << " in part";
  }
  for (const std::string& n : named) {
    const std::string path = folder + n;
    const std::vector<uint8_t>& own = card[n];
    if (std::filesystem::exists(path)) {
      EXPECT_EQ(std::string(own.begin(), own.end()), readWholeFile(path)) << n << "\n" << log.all();
    } else {
      EXPECT_TRUE(givenUp(n) || gaps.gapCount(id.c_str()) > 0 || kills > 0) << n << "\n" << log.all();
    }
  }
  RecordProperty("kills", kills);
  RecordProperty("queuedLines", queuedLines);
}
INSTANTIATE_TEST_SUITE_P(Seeds, SeededDownload, ::testing::ValuesIn(downloadSeeds()));

// Named files wait in the gap list while an earlier named file's request
// may still be answered, nine of them at once, but the minutes due
// meanwhile do not wait with them: a request the recorder never answered
// costs them nothing. Once that request expires each named file is asked
// in turn and holds its own bytes; a session that ends first leaves them
// queued.
TEST_F(PacedDownload, MinutesGoWhileNamedFilesWaitForEarlierAnswers) {
  const std::vector<time_t> minutes = {kMinute1205, kMinute1205 + 60, kMinute1205 + 120};
  keepMinutes(minutes);
  std::vector<std::string> named;
  for (int i = 1; i <= 9; ++i) {
    named.push_back("/n" + std::to_string(i) + ".txt");
    card[named.back()] = bytesOf(std::string(2000 + 100 * i, static_cast<char>('0' + i)));
  }
  const std::string folder = dir.path() + "named";
  namedFileWithALostRequest(folder);
  if (HasFatalFailure()) return;
  const std::string id = session.getRecorderId();
  EXPECT_EQ(std::string(2500, 'O'), readWholeFile(folder + "//n0.txt"));
  const int64_t firstAsk = clock.nowMicros() - 150 * kIdlePassMicros;
  for (const std::string& n : named) ASSERT_TRUE(gaps.pushFileGap(id.c_str(), n.c_str(), folder.c_str(), &log));
  pacedPasses(20, true);
  EXPECT_EQ(2u, asked.size());
  for (const time_t m : minutes) session.pushRequestGap(m);
  pacedPasses(200, true);  // 80 s
  EXPECT_EQ(5u, asked.size()) << "a named file went before the earlier request expired";
  std::map<time_t, int> expected;
  for (const time_t m : minutes) expected[m] = kRecordsPerMinute;
  EXPECT_EQ(expected, archivedMinutes()) << log.all();
  EXPECT_EQ(9, gaps.gapCount(id.c_str()));

  // The lost request expires 240 s after it went; then one named file
  // after the other, each within 240 s of the one before.
  while (clock.nowMicros() < firstAsk + (ZenpoFiles::kAnswerExpirySeconds + 1) * kSecond) pacedPasses(1, true);
  // In the order they are asked: the first one's first answer goes to
  // the lost request's re-ask, kept in its place, and that file is asked
  // again; the next waits at most until that ask's wait is over.
  int64_t last = clock.nowMicros();
  std::set<std::string> seen;
  for (int i = 0; i < 20000 && seen.size() < named.size(); ++i) {
    pacedPasses(1, true);
    for (const std::string& n : named) {
      if (seen.count(n) != 0 || std::find(asked.begin(), asked.end(), n) == asked.end()) continue;
      EXPECT_LE(clock.nowMicros() - last, ZenpoFiles::kAnswerExpirySeconds * kSecond) << n;
      last = clock.nowMicros();
      seen.insert(n);
    }
  }
  ASSERT_EQ(named.size(), seen.size()) << log.all();
  pacedPasses(100, true);
  for (const std::string& n : named) {
    const std::vector<uint8_t>& own = card[n];
    EXPECT_EQ(std::string(own.begin(), own.end()), readWholeFile(folder + "/" + n)) << n;
  }
  EXPECT_EQ(0, gaps.gapCount(id.c_str()));
}

// A session that ends while named files wait leaves them in the gap list.
TEST_F(PacedDownload, NamedFilesWaitingAtTheSessionsEndStayQueued) {
  card["/n1.txt"] = bytesOf(std::string(2500, 'N'));
  const std::string folder = dir.path() + "named";
  namedFileWithALostRequest(folder);
  if (HasFatalFailure()) return;
  const std::string id = session.getRecorderId();
  ASSERT_TRUE(gaps.pushFileGap(id.c_str(), "/n1.txt", folder.c_str(), &log));
  pacedPasses(20, true);
  ASSERT_EQ(2u, asked.size());
  session.finish();
  EXPECT_EQ(1, gaps.gapCount(id.c_str()));
}

// A recorder that links again (IDEN_NL) while a named file is under way
// may still send that file's answer: the next named file is asked for only
// after it, and holds its own bytes.
TEST_F(PacedDownload, AStaleAnswerAfterARelinkIsNotStoredUnderTheNextName) {
  card["/n1.txt"] = bytesOf(std::string(3000, 'A'));
  card["/n2.txt"] = bytesOf(std::string(2500, 'B'));
  script[0] = {recorderSim::ScriptedAnswer::Kind::kServed, 30 * kSecond};
  start();
  calm();
  const std::string folder = dir.path() + "named";
  ASSERT_TRUE(gaps.pushFileGap(session.getRecorderId(), "/n1.txt", folder.c_str(), &log));
  pacedPasses(20, true);
  ASSERT_EQ(std::vector<std::string>{"/n1.txt"}, asked);
  ASSERT_EQ(kStateLinkInit, deliver(makeFrame(kPacketIdenNl, kTestRecorder, 40)));
  io.feed(makeFrame(kPacketAck, kTestRecorder, 0));
  ASSERT_EQ(kStateReceive, session.linkInit());
  ASSERT_TRUE(gaps.pushFileGap(session.getRecorderId(), "/n2.txt", folder.c_str(), &log));
  pacedPasses(800, true);
  EXPECT_EQ((std::vector<std::string>{"/n1.txt", "/n2.txt"}), asked);
  EXPECT_EQ(std::string(2500, 'B'), readWholeFile(folder + "//n2.txt"));
  EXPECT_FALSE(std::filesystem::exists(folder + "//n1.txt"));
  EXPECT_EQ(1, log.count("ZenpoFiles.storePart(), the answer to /n1.txt, whose download has ended, dropped up to "
                         "its end marker"))
      << log.all();
}

// A request file's REQFILE that comes while a minute download waits to be
// sent leaves only after the minute is stored: the minute holds what the
// recorder served for it, and the requested file lands under its own name in
// the recorder's download folder.
TEST_F(SessionDownload, ARequestFileWaitsForTheMinuteDownload) {
  start();
  const std::vector<uint8_t> minute = servedMinute();
  std::string notes;
  for (int i = 0; i < 60; ++i) notes += "notes line " + std::to_string(i) + "\n";
  card[kMinuteName] = minute;
  card["/notes.txt"] = bytesOf(notes);

  ASSERT_TRUE(session.getDownloads().requestMinute(kMinute1205 + 30));
  dir.write("transactions/request/get_01000001.txt", "86-/notes.txt");
  pass(20);  // the download waits for the calm link; the request file's packet waits for the download
  EXPECT_TRUE(asked.empty());
  EXPECT_EQ(1u, session.requestPacketCount());

  calm();
  pass(40);
  EXPECT_EQ((std::vector<std::string>{kMinuteName, "/notes.txt"}), asked);
  EXPECT_EQ(kZenpoIdle, session.getDownloads().getState());
  EXPECT_EQ(0u, session.requestPacketCount());

  EXPECT_EQ(1, minuteZipWorker.runQueued());
  const std::vector<std::string> zips = minuteZips();
  ASSERT_EQ(1u, zips.size());
  EXPECT_NE(std::string::npos, zips[0].find("1205")) << zips[0];
  std::string member;
  for (const std::string& name : zipNames(zips[0])) {
    if (name.size() > 3 && name.compare(name.size() - 3, 3, ".ms") == 0) member = zipMember(zips[0], name);
  }
  EXPECT_TRUE(member == std::string(minute.begin(), minute.end())) << member.size() << " bytes in the minute";
  EXPECT_EQ(notes, readWholeFile(std::string(downloadDir) + session.getRecorderId() + "/notes.txt"));
}

// A recorder that swaps two parts of every answer: the minute is asked for
// three times and then dropped; nothing of it lands anywhere, and no request
// stays queued to ask again.
TEST_F(SessionDownload, SwappedPartsAskAMinuteAtMostThreeTimes) {
  start();
  card[kMinuteName] = servedMinute();
  swapParts = true;
  ASSERT_TRUE(session.getDownloads().requestMinute(kMinute1205));
  calm();
  for (int i = 0; i < 10; ++i) {
    pass(30);  // 12 s
    hear();
  }
  EXPECT_EQ(std::vector<std::string>(3, kMinuteName), asked);
  EXPECT_EQ(2, log.count("RE-ATTEMPT to retrieve " + std::string(kMinuteName)));
  EXPECT_EQ(kZenpoIdle, session.getDownloads().getState());
  EXPECT_EQ(0u, session.requestPacketCount());
  EXPECT_EQ(0, minuteZipWorker.runQueued());
  EXPECT_TRUE(minuteZips().empty());
  for (const std::string& name : downloadFolderNames()) {
    EXPECT_EQ(std::string::npos, name.find("1205")) << name;
  }
}

// A link reset ends the download and takes back its request still queued.
TEST_F(SessionDownload, AResetTakesBackTheQueuedRequest) {
  start();
  calm();
  ASSERT_TRUE(session.getDownloads().requestMinute(kMinute1205));
  idlePasses(session, clock, 1);  // the request is made and queued, not yet sent
  ASSERT_EQ(1u, session.requestPacketCount());
  ASSERT_EQ(kStateLinkInit, deliver(makeFrame(kPacketIdenNl, kTestRecorder, 40)));
  EXPECT_EQ(kZenpoIdle, session.getDownloads().getState()) << log.all();
  EXPECT_EQ(0u, session.requestPacketCount());
}

// A firmware run goes out whole before any restart command: the link
// reset's, and those queued with it, wait for the run's end; other commands
// still pass between the chunks. The run ends in "reboot": the held restart
// commands are dropped, none goes after it.
TEST_F(SessionDownload, AFirmwareRunHasNoRestartCommandBetweenChunks) {
  IdleRig rig(dir, "rig", "flashenabled=1\nflashinterval=1000\n" + propsText(), &gaps, kTestRecorder);
  rig.identify();
  writeWholeFile(std::string(uploadDir) + rig.recorderId() + "/Morvath.bin", std::string(131072, 'f'));
  Upload& queue = rig.session.getCmdList();
  for (const char* text : {"sampling 1", "stream 4", "status", "sleep", "reboot"}) queue.addText(text);
  idlePasses(rig.session, clock, 1000);
  const std::vector<std::string> labels = frameLabels(rig.io);
  const auto first = std::find(labels.begin(), labels.end(), "sampling 0");
  const auto last = std::find(labels.begin(), labels.end(), "FLASH 255");
  ASSERT_NE(labels.end(), first);
  ASSERT_NE(labels.end(), last);
  int chunk = 0;
  int others = 0;
  for (auto it = first + 1; it <= last; ++it) {
    if (*it == "status") {
      ++others;
      continue;
    }
    EXPECT_EQ("FLASH " + std::to_string(chunk), *it);
    ++chunk;
  }
  EXPECT_EQ(256, chunk);
  EXPECT_EQ(1, others);
  // The run's own closing commands end the link's traffic.
  const std::vector<std::string> after(last + 1, labels.end());
  const std::vector<std::string> closing = {"flash_check", "sleep 10", "sampling 1", "sleep 5", "reboot"};
  EXPECT_EQ(closing, after);
  EXPECT_EQ(0, queue.count());
  EXPECT_TRUE(rig.log.has("SeisServerState.idle(), the firmware run ended in reboot: 4 restart commands held for it "
                          "dropped"))
      << rig.log.all();
  // Later commands go as usual.
  queue.addText("status");
  idlePasses(rig.session, clock, 20);
  EXPECT_EQ("status", frameLabels(rig.io).back());
}

}  // namespace
