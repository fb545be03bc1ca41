/*
 * Tests how a session that knows its station turns entries in the shared gap table into work:
 * minute downloads, trigger backfills, wave-file uploads, histogram requests and deletions. Each
 * test pushes gaps under kId, calls checkForGapRequest, and then reads the gap count, the download
 * state and the log. SetUp handshakes, names the site so the recorder id becomes kId, and clears
 * the log. reloadWith rewrites the properties and re-inits the session, and endDownload settles a
 * minute download as stored. A minute being fetched stays counted in the table until endDownload
 * removes it.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "archive/Gap.h"
#include "archive/SiteFolder.h"
#include "archive/ZenpoFiles.h"
#include "server/SeisServerState.h"
#include "server/SessionFixture.h"
#include "shared/files.h"
#include "support/archiveRecords.h"
#include "support/waitFor.h"
#include "support/zipArchives.h"

namespace {

constexpr int64_t kNoon = 1680868800;  // 2023-04-07 12:00:00 UTC
// Every gap is pushed and counted under this key, so the session's recorder id must equal it.
constexpr const char* kId = "STA.01000001";

// A session that knows its station, on the fake clock (2023-04-07 14:32:05).
class SessionGaps : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    handshake();
    session.applySettingsText("sitename=STA");
    // If naming the site gave another id, every gapCount below would read a key the session never
    // uses.
    ASSERT_STREQ(kId, session.getRecorderId());
    // Clearing here keeps handshake lines out of the log.has checks each test makes.
    log.lines.clear();
  }
  // Rewrites the properties and lets the session read them again.
  void reloadWith(const std::string& keys) {
    dir.write("settings/quarnelhub.props", propsText() + keys);
    props.load(dir.file("settings/quarnelhub.props"));
    // init runs again on the same io and gap table, so the session sees the new keys while the
    // gaps already pushed stay.
    session.init(&io, &props, &gaps, &log);
  }
  // A DLREQU gap from t to t + 59 covers exactly one minute.
  void pushRequest(int64_t t) { ASSERT_TRUE(gaps.push(kId, t, 59, DLREQU, &log)); }
  bool downloading() { return session.getDownloads().getState() != kZenpoIdle; }
  // Ends the running download as stored: a minute it fetched leaves the
  // gap list.
  void endDownload() {
    // Only a running minute download is reported as stored; a histogram or idle downloader goes
    // straight to reset.
    if (session.getDownloads().getMode() == kZenpoMinute && downloading()) {
      session.minuteDownloadEnded(session.getDownloads().getRequestTime(), true);
    }
    // Leaves the downloader idle so the next row or check can start another download.
    session.getDownloads().reset();
  }

  // Archive 1's zip of STA's minute 12:mm holding one record per channel,
  // the first starting at second.
  void zippedMinute(int mm, int second, const std::vector<const char*>& channels) {
    char ms[64];
    std::snprintf(ms, sizeof ms, "20230407_12%02d_STA.ms", mm);
    std::string bytes;
    for (const char* channel : channels) {
      RecordFields f;
      f.channel = channel;
      // For mm = 0 and second = 5 this gives (kNoon + 5) * 1000000, which the trigger tests read
      // as a minute starting 5 s late.
      f.startMicros = (kNoon + 60 * mm + second) * 1000000;
      const std::vector<uint8_t> r = makeRecord(f);
      bytes.append(r.begin(), r.end());
    }
    // The zip sits under the station and hour folders, which is where the trigger check looks for
    // an existing minute.
    writeZip(dir.file("archive/STA/2023/04/07/12/") + ms + ".zip", {{ms, bytes}});
  }
};

TEST_F(SessionGaps, NoGapInTheFirstTwentySecondsOfTheLoop) {
  const time_t start = clockNowSeconds();
  session.setLoopStart(start);
  clock.advance(11 * 1000000LL);
  ASSERT_TRUE(gaps.pushFileGap(kId, "/data/a.txt", (dir.path() + "got").c_str(), &log));  // due at start + 15
  struct Row {
    int at;  // seconds after the loop start
    bool taken;
  };
  // A gap that is due still waits until more than 20 s after the loop start: at 15 and 20 s
  // nothing is taken; at 21 s the download starts and the file gap leaves the table.
  for (const Row& r : {Row{15, false}, Row{20, false}, Row{21, true}}) {
    SCOPED_TRACE(r.at);
    clock.setSeconds(start + r.at);
    session.checkForGapRequest();
    EXPECT_EQ(r.taken, downloading());
    EXPECT_EQ(r.taken ? 0 : 1, gaps.gapCount(kId));
  }
}

TEST_F(SessionGaps, NothingIsTakenWhileADownloadAnUploadOrTheFirmwareRuns) {
  struct Row {
    const char* why;
    std::function<void()> block;
    std::function<void()> unblock;
  };
  // With flashenabled=1, an image at this path makes the firmware sender run.
  const std::string image = std::string(uploadDir) + kId + "/Morvath.bin";
  const Row rows[] = {
      {"a download",
       [&] { session.getDownloads().requestMinute(kNoon); },
       [&] { endDownload(); }},
      {"an upload to the recorder",
       [&] {
         auto part = std::make_unique<MorvathPacket>();
         // The first two bytes are the u16 part index, here 1, followed by one byte of data; a
         // FILPART in the queue counts as an upload under way.
         const uint8_t payload[] = {1, 0, 'x'};
         part->setData(kPacketFilPart, 0, 0, 0, payload, sizeof payload);
         session.getCmdList().add(std::move(part));
       },
       [&] { session.getCmdList().clear(); }},
      {"the firmware sender",
       [&] {
         reloadWith("flashenabled=1\n");
         writeWholeFile(image, std::string(100, 'f'));
       },
       [&] { removeFile(image.c_str()); }},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    // The previous row's endDownload removed its gap, so each row starts with exactly this one.
    pushRequest(kNoon + 60);
    r.block();
    session.checkForGapRequest();
    EXPECT_EQ(1, gaps.gapCount(kId));
    r.unblock();
    session.checkForGapRequest();
    EXPECT_EQ(1, gaps.gapCount(kId)) << "a minute being fetched stays named";
    EXPECT_TRUE(downloading());
    // Settling the fetched minute as stored empties the table for the next row.
    endDownload();
    EXPECT_EQ(0, gaps.gapCount(kId));
  }
  EXPECT_TRUE(log.has("zenpoFiles state: 3"));
}

TEST_F(SessionGaps, OneGapPerCallAndTheLastCheckStamped) {
  pushRequest(kNoon);
  pushRequest(kNoon + 120);
  clock.advance(5 * 1000000LL);
  // One call starts only one download, even with two gaps waiting.
  session.checkForGapRequest();
  EXPECT_EQ(2, gaps.gapCount(kId));  // the one being fetched stays named
  EXPECT_TRUE(log.has("Start download REQUEST"));
  // The second waits for the download to end.
  session.checkForGapRequest();
  EXPECT_EQ(2, gaps.gapCount(kId));
  // While the first download runs, the second call only logs the downloader's state.
  EXPECT_TRUE(log.hasPrefix("zenpoFiles state: "));
  endDownload();
  // Ending the first download leaves only the gap two minutes later.
  EXPECT_EQ(1, gaps.gapCount(kId));
}

TEST_F(SessionGaps, TriggerMinuteIsFetchedOnlyWhenTheArchiveLacksIt) {
  // Three storing channels, so a zip holding HHZ, HHN and HHE counts as a whole minute.
  for (int i = 0; i < 3; ++i) session.applySettingsText(("storing_chan[" + std::to_string(i) + "]=1").c_str());
  const std::string zip = dir.path() + "archive/STA/2023/04/07/12/20230407_1200_STA.ms.zip";
  struct Row {
    const char* why;
    int second;           // first record's second; -1: no zip
    bool backfill;        // the trigger-backfill switch
    bool fetched;
    const char* logged;
  };
  const Row rows[] = {
      {"whole from second 0", 0, true, false, "Already have [ARCHIVE] with 3 channels"},
      {"starting at second 5", 5, true, true, nullptr},
      {"no zip at all", -1, true, true, nullptr},
      {"whole, switch off", 0, false, false, "trigChans=1. No trigger backfilling."},
      {"starting at second 5, switch off", 5, false, false, "trigChans=1. No trigger backfilling."},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    // The switch is rewritten and the zip removed in every row, so no row sees another row's
    // settings or archive.
    reloadWith(r.backfill ? "trigbackfill=1\n" : "trigbackfill=0\n");
    removeFile(zip.c_str());
    if (r.second >= 0) zippedMinute(0, r.second, {"HHZ", "HHN", "HHE"});
    log.lines.clear();
    ASSERT_TRUE(gaps.push(kId, kNoon, 59, DLTRIG, &log));
    session.checkForGapRequest();
    // A fetched minute keeps its gap until endDownload; a minute that is not fetched is settled in
    // this same call.
    EXPECT_EQ(r.fetched ? 1 : 0, gaps.gapCount(kId)) << "named while fetched, else settled";
    EXPECT_TRUE(log.has("Start download TRIGGER"));
    EXPECT_EQ(r.fetched, downloading());
    if (r.fetched) {
      EXPECT_EQ(kNoon, session.getDownloads().getRequestTime());
    }
    if (r.logged != nullptr) {
      std::string line = r.logged;
      const std::size_t at = line.find("ARCHIVE");
      // The value 7 is the length of "ARCHIVE", the placeholder swapped for the zip's full path.
      if (at != std::string::npos) line.replace(at, 7, "archive/STA/2023/04/07/12/20230407_1200_STA.ms.zip");
      EXPECT_TRUE(log.has(line)) << log.all();
    }
    endDownload();
  }
}

// A recorder's first record of a minute may start up to 2 s into it: such
// a minute is whole, and fetching it again would only cost the link.
TEST_F(SessionGaps, ATriggerMinuteStartingBySecondTwoIsNotFetchedAgain) {
  for (int i = 0; i < 3; ++i) session.applySettingsText(("storing_chan[" + std::to_string(i) + "]=1").c_str());
  reloadWith("trigbackfill=1\n");
  const std::string zip = dir.path() + "archive/STA/2023/04/07/12/20230407_1200_STA.ms.zip";
  struct Row {
    int second;  // the first record's second within the minute
    bool fetched;
  };
  // Seconds 0 to 2 count as whole and only 3 is fetched, so this test pins the boundary between 2
  // and 3.
  for (const Row& r : {Row{0, false}, Row{1, false}, Row{2, false}, Row{3, true}}) {
    SCOPED_TRACE(r.second);
    removeFile(zip.c_str());
    zippedMinute(0, r.second, {"HHZ", "HHN", "HHE"});
    ASSERT_TRUE(gaps.push(kId, kNoon, 59, DLTRIG, &log));
    session.checkForGapRequest();
    EXPECT_EQ(r.fetched ? 1 : 0, gaps.gapCount(kId));
    EXPECT_EQ(r.fetched, downloading());
    endDownload();
  }
}

TEST_F(SessionGaps, WaveFileRequestedByAGapIsSent) {
  SiteFolder sites;
  sites.init((dir.path() + "transactions/").c_str());
  sites.createMarker("AAA", "XX", 0x0100000a, nullptr);
  // Four zipped minutes of station AAA, 12:05 through 12:08, with one record each.
  for (int mm = 5; mm <= 8; ++mm) {
    char ms[64];
    std::snprintf(ms, sizeof ms, "20230407_12%02d_AAA.ms", mm);
    RecordFields f;
    f.station = "AAA";
    f.startMicros = (kNoon + 60 * mm) * 1000000;
    const std::vector<uint8_t> r = makeRecord(f);
    writeZip(dir.file("archive/AAA/2023/04/07/12/") + ms + ".zip", {{ms, std::string(r.begin(), r.end())}});
  }
  // The expected zip below lists minutes 05 through 08, one minute past the requested end.
  ASSERT_TRUE(gaps.push(kId, kNoon + 300, 120, UPLREQ, &log));  // 12:05:00 to 12:07:00
  session.checkForGapRequest();
  // Without this wait the zip file and the reply part could still be missing when they are
  // checked.
  ASSERT_TRUE(waitFor([&] { return !session.isTrigZipRunning(); }, 20));  // the zip is built off this thread
  const std::string path = dir.file("download/20230407_1205.0003min.zip");
  EXPECT_EQ((std::vector<std::string>{"20230407_1205_AAA.ms", "20230407_1206_AAA.ms", "20230407_1207_AAA.ms",
                                      "20230407_1208_AAA.ms"}),
            zipNames(path));
  std::vector<uint8_t> info;
  ASSERT_TRUE(session.takeReplyPart(info));
  // The first two bytes are the part index; the rest is the INFO text.
  const std::string text(info.begin() + 2, info.end());
  EXPECT_EQ("INFO:bytes=" + std::to_string(readWholeFile(path).size()) +
                ",filename=20230407_1205.0003min.zip,type=WAVE",
            text);
}

TEST_F(SessionGaps, WaveFilesOutsideOneToSixtyMinutesAreRefused) {
  // A span of -120 ends before it starts and 3600 is a whole hour; each only logs and queues no
  // reply part.
  for (int64_t span : {-120LL, 3600LL}) {
    SCOPED_TRACE(span);
    log.lines.clear();
    session.uploadWave(kNoon, kNoon + span);
    EXPECT_TRUE(log.hasPrefix("SeisServerState.uploadWave(), ")) << log.all();
    std::vector<uint8_t> payload;
    EXPECT_FALSE(session.takeReplyPart(payload));
  }
}

TEST_F(SessionGaps, AnUnknownActionIsNeverHandedOutAndBlocksNothing) {
  // Code 9 is no known action; the DLREQU pushed after it still starts, so the odd gap blocks
  // nothing.
  ASSERT_TRUE(gaps.push(kId, kNoon, 59, 9, &log));
  pushRequest(kNoon + 120);
  session.checkForGapRequest();
  EXPECT_TRUE(downloading());
  EXPECT_EQ(2, gaps.gapCount(kId));  // the code 9 gap stays where it is, and the minute fetched

  const Gap odd(kNoon, kNoon + 59, 9);
  // Calling performGap directly is what reaches the unknown-action log line.
  session.performGap(odd);
  EXPECT_TRUE(log.has("SeisServerState::checkForGapRequest() Unknown Gap Action: 9"));
}

TEST_F(SessionGaps, HistogramRequestAndDeletion) {
  const int64_t t = kNoon + 600;
  // The value t is ten minutes past kNoon, the 1210 minute named in the expected log line.
  ASSERT_TRUE(gaps.pushReqHis(kId, t, &log));
  clock.advance(120 * 1000000LL);
  session.checkForGapRequest();
  EXPECT_TRUE(log.hasPrefix("REQUESTING HISTOGRAM: [20230407_1210_00][")) << log.all();
  EXPECT_EQ(kZenpoHistogram, session.getDownloads().getMode());
  session.getDownloads().reset();

  // A deletion does not start a download; it queues one command for the recorder, counted by
  // pendingCount.
  ASSERT_TRUE(gaps.pushDelHis(kId, t, &log));
  session.checkForGapRequest();
  EXPECT_EQ(1, session.getCmdList().pendingCount(kId));
}

}  // namespace
