/*
 * Checks how a session treats command packets from its recorder: after a handshake each text is
 * delivered as a command and the test checks the state returned, the Log line left, the file gaps
 * queued and the acknowledgement sent. SessionCommands adds only a gap count to the SessionTest
 * fixture. Every case resets the link state so the next one starts from its own handshake. Further
 * cases cover qftp_get arguments without a usable comma, the hub's own looped-back qftp_get, a
 * failed acknowledgement write and overlong commands.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "server/SeisServerState.h"
#include "server/SessionFixture.h"

namespace {

class SessionCommands : public SessionTest {
 protected:
  // Clamping -1 to 0 keeps before/after differences true: with no list before and one gap after,
  // the difference is 1 rather than 2.
  int fileGaps() { return std::max(0, gaps.gapCount(session.getRecorderId())); }  // -1: no list yet
};

TEST_F(SessionCommands, RepliesAreLoggedActedOnAndAcknowledged) {
  // One command case: the text sent, whether an acknowledgement carrying its sequence is expected,
  // and the state deliver must return.
  struct Row {
    const char* why;
    std::string text;
    const char* line;  // a line the reply must leave on the Log, or null
    bool acked;
    int next;
    int gaps = 0;  // file gaps it queues
  };
  const Row rows[] = {
      {"a listing is logged", "dir /data", "dir /data", true, kStateIdle},
      {"a control byte is shown as ~", std::string("dir a\x07z"), "dir a~z", true, kStateIdle},
      {"rx status: 0 is only acknowledged", "rx status: 0", nullptr, true, kStateIdle},
      {"a failed upload", "rx status: 1", "Failed upload: [rx status: 1]", true, kStateIdle},
      {"a finished upload", "rx done 100", "Success upload: [rx done 100]", true, kStateIdle},
      {"flash write reply", "flash_write 12", "FLASH_WRITE", true, kStateIdle},
      {"settings changed", "Settings changed", "SETTINGS_CHANGED", true, kStateIdle},
      {"a trigger text", "trigger 3 2023-04-07 12:34:56.789",
       "TRIGGERR [trigger 3 2023-04-07 12:34:56.789:2023-04-07 12:34:56.789]", true, kStateIdle},
      {"a trigger type that is no digit", "trigger x 2023-04-07 12:34:56",
       "TRIGGERR [trigger x 2023-04-07 12:34:56:2023-04-07 12:34:56]", true, kStateIdle},
      {"a three-digit year", "trigger 3 200-04-07 12:34:56.789",
       "SeisServerState.handleCommand(), trigger time [200-04-07 12:34:56.789] unreadable or before 2000: no "
       "trigger",
       true, kStateIdle},
      {"an unreadable trigger time", "trigger 3 2abc-zz-07 12:34:56.789",
       "SeisServerState.handleCommand(), trigger time [2abc-zz-07 12:34:56.789] unreadable or before 2000: no "
       "trigger",
       true, kStateIdle},
      {"a level trigger", "level trigger info: peak=0.000123m/s time: 734143200.5",
       "LEVEL_TRIGGER_INFO [level trigger info: peak=0.000123m/s time: 734143200.5:peak=0.000123m/s time: "
       "734143200.5]",
       true, kStateIdle},
      {"time: at the very end", "level trigger info: peak=0.5m/s time:",
       "LEVEL_TRIGGER_INFO [level trigger info: peak=0.5m/s time::peak=0.5m/s time:]", true, kStateIdle},
      {"a station name", "station_name=XX..TEST", "STATION_NAME [station_name=XX..TEST:XX..TEST]", true, kStateIdle},
      {"a station name with a slash", "station_name=AB.CD.E/F", "STATION_NAME [station_name=AB.CD.E/F:AB.CD.E/F]", true,
       kStateIdle},
      {"qftp_get inside the download folder", "qftp_get /data/a.ms,in/sub", "zenpoFile=[/data/a.ms] localDir=[in/sub]",
       true, kStateIdle, 1},
      {"qftp_get to an absolute folder", "qftp_get /data/a.ms,/home/in",
       "SeisServerState.handleCommand(), qftp_get refused: folder [/home/in] is not inside the download folder", true,
       kStateIdle},
      {"qftp_get to ..", "qftp_get /data/a.ms,in/../..",
       "SeisServerState.handleCommand(), qftp_get refused: folder [in/../..] is not inside the download folder", true,
       kStateIdle},
      {"qftp_get of a remote name that climbs", "qftp_get ../../etc/x,in",
       "SeisServerState.handleCommand(), qftp_get refused: remote name [../../etc/x] leaves the folder", true,
       kStateIdle},
      {"qftp_get alone", "qftp_get", "QFTP_GET", true, kStateIdle},
      {"a site name that climbs", "sitename=../x",
       "SeisServerState.applySettingsText(), unsafe station code refused: [../x]", true, kStateIdle},
      {"a nil site name", "sitename=nil", "NIL Station name: [sitename=nil]", true, kStateIdle},
      {"an unsafe network code", "network_code=A/",
       "SeisServerState.applySettingsText(), unsafe network code refused: [A/]", true, kStateIdle},
      {"an unsafe location code", "location_id=..",
       "SeisServerState.applySettingsText(), unsafe location code refused: [..]", true, kStateIdle},
      {"an unknown text", "hello", nullptr, true, kStateIdle},
      {"two characters", "ok", nullptr, false, kStateIdle},
      {"a nil reply", "nil value", nullptr, false, kStateIdle},
      {"a shutdown notice", "shutdown now", "SHUTDOWN [shutdown now]", true, kStateFinish},
  };
  // Each row's command gets its own sequence, so the acknowledgement and the session's last
  // sequences can be matched to that row alone.
  uint8_t seq = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    handshake();
    // Cleared after the handshake so that log.has only sees what this row's reply wrote.
    log.lines.clear();
    const int gapsBefore = fileGaps();
    ++seq;
    EXPECT_EQ(r.next, deliver(command(seq, r.text)));
    if (r.line != nullptr) {
      EXPECT_TRUE(log.has(r.line)) << log.all();
    }
    // Only the rows whose qftp_get is accepted queue a gap; refused ones leave the count
    // unchanged.
    EXPECT_EQ(r.gaps, fileGaps() - gapsBefore) << log.all();
    EXPECT_EQ(r.acked ? std::vector<int>{seq} : std::vector<int>{}, acks());
    // Both last sequences advance even for rows that get no acknowledgement, such as "ok" and "nil
    // value".
    EXPECT_EQ(seq, session.getLastAckSeq());
    EXPECT_EQ(seq, session.getLastSeq());
    session.resetLinkState();
  }
}

TEST_F(SessionCommands, QftpArgumentsWithoutAUsableCommaQueueNothing) {
  // An empty remote name, an empty folder and no comma at all; none may produce a zenpoFile line,
  // yet each text is still logged.
  for (const char* text : {"qftp_get ,x", "qftp_get x,", "qftp_get x"}) {
    SCOPED_TRACE(text);
    handshake();
    log.lines.clear();
    deliver(command(1, text));
    EXPECT_FALSE(log.hasPrefix("zenpoFile=")) << log.all();
    EXPECT_TRUE(log.has(text));
    session.resetLinkState();
  }
}

TEST_F(SessionCommands, TheHubsOwnQftpKeepsItsFolder) {
  handshake();
  // Built locally and looped back instead of delivered, so the absolute folder that a recorder's
  // qftp_get is refused is accepted here, one gap is queued and nothing is acknowledged.
  MorvathPacket own;
  own.setText(kPacketCommand, kTestRecorder, kTestHub, 1, "qftp_get /data/a.ms,/home/in");
  session.loopBack(own);
  session.processPacket(false);
  EXPECT_TRUE(log.has("zenpoFile=[/data/a.ms] localDir=[/home/in]"));
  EXPECT_FALSE(log.hasPrefix("SeisServerState.handleCommand(), qftp_get refused"));
  EXPECT_EQ(1, fileGaps());
  EXPECT_TRUE(acks().empty());
}

TEST_F(SessionCommands, AFailedAcknowledgementFinishes) {
  handshake();
  // The acknowledgement is the write that fails, so delivering the command itself ends the
  // session.
  io.failNextWrite();
  EXPECT_EQ(kStateFinish, deliver(command(1, "dir /data")));
  EXPECT_TRUE(log.has("BAD send rw.send().  FINISH"));
}

TEST_F(SessionCommands, ACommandIsHandledAsItsFirst512Bytes) {
  handshake();
  // 604 bytes in all; the log must hold the first 512, "dir " and 508 x's.
  const std::string text = "dir " + std::string(600, 'x');
  deliver(command(1, text));
  EXPECT_TRUE(log.has(text.substr(0, 512)));
}

}  // namespace
