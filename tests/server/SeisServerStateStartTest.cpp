#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "archive/Gap.h"
#include "server/IdleFixture.h"
#include "server/SeisServerState.h"
#include "shared/Clock.h"
#include "shared/fixedText.h"
#include "shared/userFolders.h"
#include "support/OperatorNotices.h"
#include "support/archiveRecords.h"

namespace {

using SessionStart = IdleTest;

TEST_F(SessionStart, SettingsFetchIsSwitchedPerStation) {
  struct Row {
    const char* why;
    std::string props;
    const char* station;
    bool fetches;
  };
  const Row rows[] = {
      {"settings=0 with settings.STA=1: STA fetches", "settings=0\nsettings.STA=1\n", "STA", true},
      {"settings=0 with settings.STA=1: another station does not", "settings=0\nsettings.STA=1\n", "OTH", false},
      {"settings=1 with settings.STA=0: STA does not", "settings=1\nsettings.STA=0\n", "STA", false},
      {"settings=1 alone: every station fetches", "settings=1\n", "OTH", true},
      {"a section names the station", "settings=0\n[settings]\nSTA=1\n[]\n", "STA", true},
  };
  uint32_t serial = 0x01000100;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    ++serial;
    IdleRig rig(dir, "rig" + std::to_string(serial), r.props + propsText(), &gaps, serial);
    rig.identify(r.station);
    clock.advance(26 * kSecond);  // the first settings check
    idlePasses(rig.session, clock, 10);
    const std::vector<std::string> labels = frameLabels(rig.io);
    EXPECT_EQ(r.fetches, std::find(labels.begin(), labels.end(), "REQFILE /settings.ss") != labels.end());
  }
}

TEST_F(SessionStart, BackfillSwitchByRunModeAndStation) {
  struct Row {
    const char* why;
    int mode;
    std::string props;
    int backfill;
  };
  const Row rows[] = {
      {"on by default", kRunModeConsole, "", 1},
      {"backfill=0", kRunModeConsole, "backfill=0\n", 0},
      {"the station's key wins over backfill=1", kRunModeConsole, "backfill=1\nbackfill.STA=0\n", 0},
      {"a section names the station", kRunModeConsole, "[backfill]\nSTA=0\n[]\n", 0},
      {"run mode 1 ignores backfill=1", kRunModeTavorin, "backfill=1\n", 0},
      {"run mode 1 still takes backfill.STA=1", kRunModeTavorin, "backfill=1\nbackfill.STA=1\n", 1},
  };
  copyCut(userDir, dir.path().c_str());  // run mode 1's monitor folder lies below it
  uint32_t serial = 0x01000200;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    runMode = r.mode;
    ++serial;
    IdleRig rig(dir, "rig" + std::to_string(serial), r.props + propsText(), &gaps, serial);
    rig.identify();
    EXPECT_TRUE(rig.log.has("backfilll for STA = " + std::to_string(r.backfill)));
  }
}

// Each backfill gap dropped is said once with its span, in the session's
// and the hub's Log, so minutes once said to be queued do not vanish
// unsaid; the session's end, which drops again, says none twice.
TEST_F(SessionStart, BackfillOffDropsThisRecordersBackfillOnly) {
  OperatorNotices notices;
  const std::string sta = "STA.01000301";
  const std::string oth = "OTH.01000302";
  const time_t minute = clockNowSeconds() / 60 * 60 - 600;
  ASSERT_TRUE(gaps.push(sta.c_str(), minute, 59, DLBACK, &log));
  ASSERT_TRUE(gaps.push(sta.c_str(), minute - 3600, 179, DLBACK, &log));  // three minutes, an hour before
  ASSERT_TRUE(gaps.push(sta.c_str(), minute, 59, DLREQU, &log));          // asked for: no backfill
  ASSERT_TRUE(gaps.push(oth.c_str(), minute, 59, DLBACK, &log));
  std::vector<std::string> said;
  for (time_t start : {minute, minute - 3600}) {
    Gap gap(start, start + (start == minute ? 59 : 179), DLBACK);
    char text[Gap::kTextSize];
    said.push_back("PacketArchive.deleteBackfills(), " + std::string(gap.describe(text)) +
                   " given up: backfill is off");
  }
  IdleRig rig(dir, "rig", "backfill=1\nbackfill.STA=0\n" + propsText(), &gaps, 0x01000301);
  rig.identify();
  rig.session.finish();
  EXPECT_TRUE(rig.log.has("backfilll for STA = 0"));
  EXPECT_TRUE(rig.log.has("Deleting Backfills"));
  EXPECT_EQ(1, gaps.gapCount(sta.c_str()));
  EXPECT_EQ(1, gaps.gapCount(oth.c_str()));
  for (const std::string& line : said) {
    EXPECT_EQ(1, rig.log.count(line)) << line << "\n" << rig.log.all();
    EXPECT_EQ(1, std::count(notices.hubLog.lines.begin(), notices.hubLog.lines.end(), line)) << line;
  }
  EXPECT_EQ(2u, notices.hubLog.lines.size()) << notices.hubLog.all();
}

// Backfill switched off while a session runs waits for the recorder's next
// session: the properties reload keeps the running session's switch, so
// its end drops nothing; the next session drops the queued minutes.
TEST_F(SessionStart, ABackfillChangeWaitsForTheNextSession) {
  const uint32_t serial = 0x01000601;
  const std::string id = "STA.01000601";
  const time_t minute = clockNowSeconds() / 60 * 60 - 600;
  {
    IdleRig rig(dir, "rig", "backfill=1\n" + propsText(), &gaps, serial);
    rig.identify();
    ASSERT_TRUE(gaps.push(id.c_str(), minute, 59, DLBACK, &log));
    dir.write("rig/quarnelhub.props", "backfill=0\n" + propsText());
    rig.session.init(&rig.io, &rig.props, &gaps, &rig.log);  // as the loop's reload does
    rig.session.finish();
    EXPECT_EQ(1, gaps.gapCount(id.c_str())) << rig.log.all();
  }
  IdleRig next(dir, "next", "backfill=0\n" + propsText(), &gaps, serial);
  next.identify();
  EXPECT_EQ(0, gaps.gapCount(id.c_str()));
}

// The restart gap of a session's first live record. Until the recorder's
// mirror gives its live channels (no mirror yet, or one without the "tele_"
// keys) the live record counts as one; a mirror that gives them decides;
// backfill must be on for the station.
TEST_F(SessionStart, TheRestartGapFollowsTheMirrorAndTheBackfillSwitch) {
  struct Row {
    const char* why;
    const char* mirror;  // the recorder's settings mirror, or null
    std::string props;
    bool gap;
  };
  const Row rows[] = {
      {"no mirror: the live record counts", nullptr, "", true},
      {"a mirror without the live keys", "\"build_number\"=4559\n", "", true},
      {"a mirror that sends one channel live", "\"tele_chan[0]\"=0\n\"tele_chan[2]\"=1\n", "", true},
      {"a mirror that sends nothing live",
       "\"tele_chan[0]\"=0\n\"tele_chan[1]\"=0\n\"tele_chan[2]\"=0\n\"tele_vsum\"=0\n", "", false},
      {"no mirror, backfill=0", nullptr, "backfill=0\n", false},
      {"no mirror, the station's backfill off", nullptr, "backfill=1\nbackfill.TEST=0\n", false},
  };
  uint32_t serial = 0x01000500;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    ++serial;
    char id[20];
    formatCut(id, sizeof id, "TEST.%08x", serial);
    if (r.mirror != nullptr) dir.write(std::string("download/") + id + "/settings.ss", r.mirror);
    IdleRig rig(dir, "rig" + std::to_string(serial), r.props + propsText(), &gaps, serial);
    rig.identify("TEST");
    RecordFields f;
    f.station = "TEST";
    f.channel = "BHZ";
    for (uint8_t seq = 2; seq < 4; ++seq) {
      f.startMicros = (clockNowSeconds() - 60 + seq) * kSecond;
      rig.io.feed(makeFrame(kPacketMinSeed, serial, seq, makeRecord(f)));
      ASSERT_EQ(kStateProcess, rig.session.receive());
      rig.session.processPacket(true);
    }
    const auto restarts = std::count_if(rig.log.lines.begin(), rig.log.lines.end(), [](const std::string& l) {
      return l.rfind("Adding Restart Gap [TEST], ", 0) == 0;
    });
    EXPECT_EQ(r.gap ? 1 : 0, restarts) << rig.log.all();
    EXPECT_EQ(r.gap ? 1 : 0, gaps.gapCount(id)) << rig.log.all();
  }
}

TEST_F(SessionStart, StartLoadsTheSettingsMirror) {
  struct Row {
    const char* why;
    const char* mirror;  // the recorder's settings mirror, or null
    std::string line;
  };
  const Row rows[] = {
      {"a mirror with a build number", "\"build_number\"=4559\n", "STA build=4559"},
      {"no mirror", nullptr, "fail download " + std::string(downloadDir) + "STA.01000401/settings.ss"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    if (r.mirror != nullptr) dir.write("download/STA.01000400/settings.ss", r.mirror);
    const uint32_t serial = r.mirror != nullptr ? 0x01000400 : 0x01000401;
    IdleRig rig(dir, "rig" + std::to_string(serial), propsText(), &gaps, serial);
    rig.identify();
    EXPECT_TRUE(rig.log.has(r.line)) << rig.log.all();
    EXPECT_EQ(r.mirror != nullptr ? 100 : 1, rig.session.getAckInterval());
  }
}

TEST_F(SessionStart, ASecondIdentificationRepeatsNothingUntilTheLinkIsReset) {
  const auto starts = [&] { return log.count("backfilll for STA = 1"); };
  handshake();
  deliver(command(1, "station_name=XX..STA"));
  ASSERT_EQ(1, starts());
  EXPECT_EQ("connected", readWholeFile(std::string(downloadDir) + "STA.01000001/activity/activity"));
  clock.advance(11 * kSecond);
  idlePasses(session, clock, 10);  // past the hold: the restart commands go

  // Identified again: no second start, so no new 10 s hold either.
  deliver(command(2, "station_name=XX..STA"));
  EXPECT_EQ(1, starts());
  io.clearWritten();
  session.getCmdList().addText("status");
  idlePasses(session, clock, 3);
  EXPECT_EQ(std::vector<std::string>{"status"}, frameLabels(io));

  // A link reset starts the session again, with its hold.
  io.feed(makeFrame(kPacketAck, kTestRecorder, 0));
  ASSERT_EQ(kStateReceive, session.linkInit());
  deliver(command(1, "station_name=XX..STA"));
  EXPECT_EQ(2, starts());
  io.clearWritten();
  session.getCmdList().addText("status");
  idlePasses(session, clock, 20);
  EXPECT_TRUE(frameLabels(io).empty());
}

}  // namespace
