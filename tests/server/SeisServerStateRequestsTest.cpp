/*
 * Tests how a session that knows its recorder answers file requests: settings files, station lists
 * and tables, wave zips, forwarded requests and refused ones. The SessionRequests fixture lays out
 * the sites folder and the archive on disk. Each test then calls requestFromRecorder and drains
 * the queued reply parts with takeReplyPart. A full reply is an INFO part at index 0, data parts 1
 * to N, and an empty end part with index N + 2; reassemble checks that frame and joins the data.
 * Wave zips are built off the test thread, so those tests wait for isTrigZipRunning to go false
 * before draining.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "archive/SiteFolder.h"
#include "server/SeisServerState.h"
#include "server/SessionFixture.h"
#include "shared/folders.h"
#include "support/archiveRecords.h"
#include "support/waitFor.h"
#include "support/xmllint.h"
#include "support/zipArchives.h"

namespace {

constexpr int64_t kNoon = 1680868800;  // 2023-04-07 12:00:00 UTC

// One reply part as the recorder reads it.
struct Reply {
  int index;
  std::string data;
};

// A session that knows its station (STA, serial 01000001), with connected
// stations marked in the sites folder and minute files in the archive.
class SessionRequests : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    handshake();
    session.applySettingsText("sitename=STA");
    ASSERT_STREQ("STA.01000001", session.getRecorderId());
    // Clearing the log here means later has() checks see only lines the test body caused, not the
    // handshake or settings lines.
    log.lines.clear();
  }

  // Every reply part the idle state would send, in order.
  std::vector<Reply> replies() {
    std::vector<Reply> out;
    std::vector<uint8_t> payload;
    // The loop ends when takeReplyPart returns false, which these tests treat as nothing left to
    // send.
    while (session.takeReplyPart(payload)) {
      EXPECT_GE(payload.size(), 2u);
      // The first two payload bytes are the part index, low byte first: bytes 0x05 0x00 give index
      // 5. The remaining bytes are that part's data.
      out.push_back({payload[0] | (payload[1] << 8), std::string(payload.begin() + 2, payload.end())});
    }
    return out;
  }
  // The reply's file bytes; its INFO text and end index checked on the way.
  std::string reassemble(const std::vector<Reply>& parts, const std::string& info) {
    EXPECT_GE(parts.size(), 2u);
    // Returning early on a short reply lets the EXPECT above report the failure before front() or
    // back() are used.
    if (parts.size() < 2) return "";
    EXPECT_EQ(0, parts.front().index);
    EXPECT_EQ(info, parts.front().data);
    std::string data;
    // Only the middle parts carry file bytes: with four parts, k takes 1 and 2, skipping the INFO
    // part and the end marker.
    for (std::size_t k = 1; k + 1 < parts.size(); ++k) {
      EXPECT_EQ(static_cast<int>(k), parts[k].index);
      data += parts[k].data;
    }
    // One data part gives indexes 0, 1 and 3, so the end index equals the number of parts and
    // index N + 1 is never sent.
    EXPECT_EQ(static_cast<int>(parts.size()), parts.back().index);  // N + 2 with N data parts
    EXPECT_TRUE(parts.back().data.empty());
    return data;
  }

  void mark(const char* network, const char* station, uint32_t serial) {
    SiteFolder sites;
    // Markers go into the transactions folder, which is where the station list and table requests
    // in these tests find their stations.
    sites.init((dir.path() + "transactions/").c_str());
    sites.createMarker(station, network, serial, nullptr);
  }
  // The archive 1 minute file of station at 12:mm on 2023-04-07.
  std::string minute(const std::string& station, int mm) const {
    char name[64];
    // For station AAA and mm 4 this gives archive/AAA/2023/04/07/12/20230407_1204_AAA.
    std::snprintf(name, sizeof name, "archive/%s/2023/04/07/12/20230407_12%02d_%s", station.c_str(), mm,
                  station.c_str());
    return dir.file(name);
  }
  // Records of the channels at 12:mm:00, one second each.
  static std::string records(const std::string& station, int mm, const std::vector<const char*>& channels) {
    std::string bytes;
    for (const char* channel : channels) {
      RecordFields f;
      f.station = station.c_str();
      f.channel = channel;
      // Minute mm starts 60 * mm seconds after kNoon, and the value is scaled to microseconds; mm
      // 2 gives (kNoon + 120) * 1000000.
      f.startMicros = (kNoon + 60 * mm) * 1000000;
      const std::vector<uint8_t> r = makeRecord(f);
      bytes.append(r.begin(), r.end());
    }
    return bytes;
  }
  void zippedMinute(const std::string& station, int mm, const std::vector<const char*>& channels) {
    const std::string ms = minute(station, mm) + ".ms";
    // The zip sits beside the .ms path as .ms.zip, and its one entry is named by the part after
    // the last slash, such as 20230407_1200_AAA.ms.
    writeZip(ms + ".zip", {{ms.substr(ms.rfind('/') + 1), records(station, mm, channels)}});
  }
  bool requestFileWritten() const {
    NameList files;
    // Any file at all in the request folder counts, so refused requests can be shown to leave it
    // empty.
    listFiles(dir.path() + "transactions/request/", files, false, "", 0, false);
    return !files.empty();
  }
};

TEST_F(SessionRequests, SettingsFileFromTheFolderNamedByTheStationCode) {
  // The session's own mirror lives in the recorderId folder: the request
  // reads the station code's folder alone, so it finds nothing.
  dir.write("download/STA.01000001/settings.ss", "\"sitename\"=\"STA\"\n");
  // With only the recorderId folder present, the reply is a single part with index 1 and no INFO
  // part.
  session.requestFromRecorder("STA.ss");
  std::vector<Reply> parts = replies();
  ASSERT_EQ(1u, parts.size());
  EXPECT_EQ(1, parts[0].index);
  EXPECT_TRUE(log.has("Requested file = STA.ss\n"));

  const std::string settings = "\"sitename\"=\"STA\"\n\"serial\"=\"01000001\"\n";
  dir.write("download/STA/settings.ss", settings);
  session.requestFromRecorder("STA.ss");
  parts = replies();
  // The INFO byte count is the settings text's length, and the filename is settings.ss, not the
  // requested STA.ss.
  EXPECT_EQ(settings, reassemble(parts, "INFO:bytes=" + std::to_string(settings.size()) +
                                            ",filename=settings.ss,type=STATUS"));
}

TEST_F(SessionRequests, ASevenCharacterSiteGetsNoAnswerAndDropsTheOldReply) {
  dir.write("download/STA/settings.ss", std::string(2000, 's'));
  session.requestFromRecorder("STA.ss");
  std::vector<uint8_t> payload;
  // Only the INFO part is taken, leaving the 2000 bytes pending; the seven-character request must
  // discard them, so nothing more comes out.
  ASSERT_TRUE(session.takeReplyPart(payload));  // the INFO part is out
  dir.write("download/STATION/settings.ss", "x");
  session.requestFromRecorder("STATION.ss");
  EXPECT_FALSE(session.takeReplyPart(payload));
}

TEST_F(SessionRequests, StationListOfOneNetworkAndOfAll) {
  mark("XX", "AAA", 0x0100000a);
  mark("YY", "BBB", 0x0100000b);
  session.requestFromRecorder("sites network=XX");
  // 13 bytes is "AAA.0100000a,": three letters, a dot, eight hex digits and a comma. The same text
  // is also saved under download/XX/sites.
  const std::string one = reassemble(replies(), "INFO:bytes=13,filename=sites,type=SITES");
  EXPECT_EQ("AAA.0100000a,", one);
  EXPECT_EQ(one, dir.read("download/XX/sites"));

  session.requestFromRecorder("sites");
  const std::string all = dir.read("download/sites");
  // The all-networks list is saved as download/sites and holds two 13-byte entries. Their order is
  // not fixed, hence the find checks.
  EXPECT_EQ(all, reassemble(replies(), "INFO:bytes=26,filename=sites,type=SITES"));
  EXPECT_NE(std::string::npos, all.find("AAA.0100000a,"));
  EXPECT_NE(std::string::npos, all.find("BBB.0100000b,"));

  // No station of that network: one blank, as readers expect a file.
  session.requestFromRecorder("sites network=ZZ");
  EXPECT_EQ(" ", reassemble(replies(), "INFO:bytes=1,filename=sites,type=SITES"));
}

TEST_F(SessionRequests, StationTableOfFiveMinutes) {
  session.applySettingsText("storing_chan[0]=1");
  session.applySettingsText("storing_chan[1]=1");
  session.applySettingsText("storing_chan[2]=1");
  // The table's per-channel counts depend on this mask, so the test stops early if the three
  // settings did not take.
  ASSERT_EQ(3, session.getArchive().getStoringMask());
  mark("XX", "AAA", 0x0100000a);
  zippedMinute("AAA", 0, {"HHZ", "HHN", "HHE"});
  zippedMinute("AAA", 1, {"HHZ", "HHN", "HHE", "HHZ"});
  // Minute 2 is written as a plain .ms file with no zip and minute 3 is left out, so the table
  // sees zipped, plain and missing minutes.
  dir.write(minute("AAA", 2).substr(dir.path().size()) + ".ms", records("AAA", 2, {"HHZ"}));
  zippedMinute("AAA", 4, {"HHZ", "HHN", "HHE"});
  zippedMinute("AAA", 5, {"HHZ"});  // past the table's five minutes

  session.requestFromRecorder("sites time=2023-04-07 1200 00");
  const std::string table = dir.read("download/siteinfos");
  // 37 bytes is the 16-byte time line plus the 21-byte station line.
  EXPECT_EQ("2023-04-07 1200\nAAA.0100000a,33x03,3\n", table);
  EXPECT_EQ(table, reassemble(replies(), "INFO:bytes=37,filename=siteinfos,type=SITES"));
}

TEST_F(SessionRequests, WaveZipOfTheNetworksStations) {
  mark("XX", "AAA", 0x0100000a);
  mark("YY", "BBB", 0x0100000b);
  for (int mm = 0; mm <= 4; ++mm) zippedMinute("AAA", mm, {"HHZ"});
  zippedMinute("BBB", 0, {"HHZ"});
  // A mirror for AAA is placed so that the zip gets a settings.ss member. BBB lies in network YY,
  // so it is left out of a request for XX.
  dir.write("download/AAA.0100000a/settings.ss", "\"sitename\"=\"AAA\"\n\"network_code\"=\"XX\"\n");

  session.requestFromRecorder("WAVE=202304071200,3,XX");
  ASSERT_TRUE(waitFor([&] { return !session.isTrigZipRunning(); }, 20));  // the zip is built off this thread
  const std::string path = dir.file("download/20230407_1200.0003min.zip");
  const std::string zip = readWholeFile(path);
  ASSERT_FALSE(zip.empty());
  EXPECT_EQ(zip, reassemble(replies(), "INFO:bytes=" + std::to_string(zip.size()) +
                                           ",filename=20230407_1200.0003min.zip,type=WAVE"));
  // Three minutes collect the offsets 0 to 3, as recorders expect.
  EXPECT_EQ((std::vector<std::string>{"20230407_1200_AAA.ms", "20230407_1201_AAA.ms", "20230407_1202_AAA.ms",
                                      "20230407_1203_AAA.ms", "settings.ss", "station.xml"}),
            zipNames(path));
  dir.write("check/station.xml", zipMember(path, "station.xml"));
  // The member is copied out to a file because the validation helper takes a path.
  EXPECT_TRUE(xmlValidatesFile(dir.file("check/station.xml"), stationXmlSchemaPath()));
  EXPECT_TRUE(log.has("start makeWaveFile " + path));
}

TEST_F(SessionRequests, ForwardedRequestGoesThroughTheRequestFolder) {
  session.requestFromRecorder("ORG=AB,data/x.ms");
  // The request file is named after the site with an all-zero serial suffix.
  EXPECT_EQ("86-/data/x.ms", dir.read("transactions/request/AB.00000000"));
  EXPECT_TRUE(log.has("File Requests from Zenpo='ORG=AB,data/x.ms'"));
  EXPECT_TRUE(log.has("Pieces: site='AB', file='data/x.ms'"));
  std::vector<uint8_t> payload;
  // A forwarded request is only written to the folder; no reply is queued.
  EXPECT_FALSE(session.takeReplyPart(payload));
}

TEST_F(SessionRequests, RefusedRequestsWriteNothingAndSendNothing) {
  mark("XX", "AAA", 0x0100000a);
  zippedMinute("AAA", 0, {"HHZ"});
  struct Row {
    const char* why;
    const char* text;
    const char* logged;  // a line starting so
  };
  const Row rows[] = {
      {"a site that climbs out", "ORG=../x,f", "FAILED to write request file"},
      {"an empty site", "ORG=,f", "FAILED to write request file"},
      {"a line feed in the file", "ORG=AB,f\n86-/g", "FAILED to write request file"},
      {"no comma", "ORG=ABf", "SeisServerState.requestFromRecorder(), ORG= without a comma"},
      {"a network that climbs out", "WAVE=202304071200,3,../..", "SeisServerState.requestFromRecorder(), WAVE= refused: network"},
      {"no minutes", "WAVE=202304071200,0,XX", "SeisServerState.requestFromRecorder(), WAVE= refused: 0 minutes"},
      {"negative minutes", "WAVE=202304071200,-1,XX", "SeisServerState.requestFromRecorder(), WAVE= refused: -1 minutes"},
      {"over an hour", "WAVE=202304071200,61,XX", "SeisServerState.requestFromRecorder(), WAVE= refused: 61 minutes"},
      {"a million minutes", "WAVE=202304071200,1000000,XX", "SeisServerState.requestFromRecorder(), WAVE= refused: 1000000"},
      {"no minute count", "WAVE=202304071200,x,XX", "SeisServerState.requestFromRecorder(), WAVE= refused: no time"},
      {"no time", "WAVE=2023-04-07 12:00,3,XX", "SeisServerState.requestFromRecorder(), WAVE= refused: no time"},
  };
  // Each row starts with a clear log. It must log its line and leave no reply, no request file and
  // no zip in download/.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    log.lines.clear();
    session.requestFromRecorder(r.text);
    EXPECT_TRUE(log.hasPrefix(r.logged)) << log.all();
    std::vector<uint8_t> payload;
    EXPECT_FALSE(session.takeReplyPart(payload));
    EXPECT_FALSE(requestFileWritten());
    NameList zips;
    listFiles(dir.path() + "download/", zips, false, ".zip", 0, false);
    EXPECT_TRUE(zips.empty());
  }
}

TEST_F(SessionRequests, AWaveFileQueuedDuringAReplyWaitsForItsEnd) {
  mark("XX", "AAA", 0x0100000a);
  zippedMinute("AAA", 5, {"HHZ"});
  // 1021 bytes fills three data parts, which puts the end marker at index 5.
  dir.write("download/STA/settings.ss", std::string(1021, 's'));
  session.requestFromRecorder("STA.ss");
  std::vector<uint8_t> payload;
  ASSERT_TRUE(session.takeReplyPart(payload));  // INFO of the settings file
  ASSERT_TRUE(session.takeReplyPart(payload));  // its part 1
  // The wave upload is queued while the settings reply is only half sent.
  session.uploadWave(kNoon + 300, kNoon + 420);
  ASSERT_TRUE(waitFor([&] { return !session.isTrigZipRunning(); }, 20));  // the zip is built off this thread
  const std::vector<Reply> parts = replies();
  std::vector<int> indexes;
  for (const auto& p : parts) indexes.push_back(p.index);
  // The settings file's parts 2, 3 and end marker 5, then the wave file.
  ASSERT_GE(parts.size(), 5u);
  // The queued wave zip must not cut in: the settings parts 2, 3 and end marker 5 come first, then
  // the wave's INFO part at index 0.
  EXPECT_EQ((std::vector<int>{2, 3, 5, 0}), std::vector<int>(indexes.begin(), indexes.begin() + 4));
  EXPECT_EQ(0u, parts[3].data.find("INFO:bytes="));
  EXPECT_NE(std::string::npos, parts[3].data.find(",filename=20230407_1205.0003min.zip,type=WAVE"));
}

}  // namespace
