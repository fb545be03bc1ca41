#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "archive/Gap.h"
#include "archive/ZenpoFiles.h"
#include "server/IdleFixture.h"
#include "server/SeisServerState.h"
#include "shared/files.h"

namespace {

constexpr time_t kMinute1205 = 1680869100;  // 2023-04-07 12:05:00 UTC

using SessionIdle = IdleTest;

std::string hexId(uint32_t serial) {
  char text[9];
  formatCut(text, sizeof text, "%08x", serial);
  return text;
}

bool hasLabel(const std::vector<std::string>& labels, const std::string& label) {
  return std::find(labels.begin(), labels.end(), label) != labels.end();
}

// Identifies a fresh rig and lets its restart commands go, forgetting what
// they wrote.
void pastRestart(IdleRig& rig, FakeClock& clock) {
  rig.identify();
  clock.advance(11 * kSecond);
  idlePasses(rig.session, clock, 10);
  rig.io.clearWritten();
}

std::unique_ptr<MorvathPacket> dataPacket(uint8_t type, const std::string& bytes) {
  auto pkt = std::make_unique<MorvathPacket>();
  pkt->setData(type, 0, 0, 0, bytes.data(), static_cast<int>(bytes.size()));
  return pkt;
}

// A FILPART of an upload: the u16 index, then the data.
std::unique_ptr<MorvathPacket> uploadPart(int index, const std::string& data) {
  std::string bytes(2, '\0');
  putLe16(reinterpret_cast<uint8_t*>(&bytes[0]), static_cast<uint16_t>(index));
  return dataPacket(kPacketFilPart, bytes + data);
}

TEST_F(SessionIdle, EachStepGoesBeforeTheStepsAfterIt) {
  // Every row starts a session of its own, lets the 10 s hold after its
  // start pass (and the settings check fall due 25 s after init), arranges
  // its case and runs 40 idle passes. The restart commands ("sampling 1",
  // then "sleep 10", which the queue rests on) are queued by the first pass.
  struct Row {
    const char* why;
    std::string props;
    uint32_t serial;
    std::function<void(IdleRig&)> arrange;
    std::vector<std::string> frames;  // the frames written, ACKs aside
    bool exact;                       // false: frames is the beginning only
    int reqHis;                       // 1: a REQHIS gap is pushed, 0: none; -1: not looked at
  };
  const std::string image(131072, 'f');
  const Row rows[] = {
      {"firmware goes before a command queued earlier; the restart commands wait for the run", "flashenabled=1\n",
       0x01000011,
       [&](IdleRig& r) {
         writeWholeFile(std::string(uploadDir) + r.recorderId() + "/Morvath.bin", image);
         r.session.getCmdList().addText("status");
       },
       {"sampling 0", "status", "FLASH 0"}, false, -1},
      {"restart commands", "", 0x01000012, nullptr, {"sampling 1"}, true, -1},
      {"the settings poll asks once the restart commands are out", "settingcommands=1\n", 0x01000013, nullptr,
       {"sampling 1", "? \"settings_time\""}, false, -1},
      {"the queue in its order, the restart commands behind what waited", "", 0x01000014,
       [](IdleRig& r) { r.session.getCmdList().addText("status"); }, {"status", "sampling 1"}, true, -1},
      {"a request file's packet while the queue waits for its acknowledgement", "", 0x01000015,
       [&](IdleRig& r) {
         dir.write("transactions/request/get_" + hexId(r.serial) + ".txt", "86-/foo.txt");
       },
       {"sampling 1", "REQFILE /foo.txt"}, true, -1},
      {"a download steps on after 120 calm seconds", "", 0x01000016,
       [&](IdleRig& r) {
         r.session.getDownloads().setStation("STA");
         r.session.getDownloads().requestMinute(kMinute1205 + 30);
         clock.advance(121 * kSecond);
       },
       {"sampling 1", "REQFILE /data/2023/04/07/12/2023-04-07 1205 00 STA.ms"}, true, -1},
      {"a download waits while the link was in trouble less than 120 s ago", "", 0x01000017,
       [](IdleRig& r) { r.session.getDownloads().requestMinute(kMinute1205); }, {"sampling 1"}, true, -1},
      {"the settings check fetches the settings file", "settings=1\n", 0x01000018, nullptr,
       {"sampling 1", "REQFILE /settings.ss"}, true, -1},
      {"no settings file from a serial above 0x2FFFFFF", "settings=1\n", 0x03000001, nullptr, {"sampling 1"}, true,
       -1},
      {"a histogram day file falls due", "histogramenabled=1\nhistogramminutes=1\n", 0x01000019,
       [&](IdleRig&) { clock.advance(61 * kSecond); }, {"sampling 1"}, true, 1},
      {"no histogram request above 0x2FFFFFF", "histogramenabled=1\nhistogramminutes=1\n", 0x03000002,
       [&](IdleRig&) { clock.advance(61 * kSecond); }, {"sampling 1"}, true, 0},
  };
  int n = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    // The row's keys first: the first of two equal keys wins.
    IdleRig rig(dir, "rig" + std::to_string(n++), r.props + propsText(), &gaps, r.serial);
    rig.identify();
    clock.advance(25 * kSecond);
    if (r.arrange) r.arrange(rig);
    idlePasses(rig.session, clock, 40);
    const std::vector<std::string> labels = frameLabels(rig.io);
    if (r.exact) {
      EXPECT_EQ(r.frames, labels);
    } else {
      ASSERT_GE(labels.size(), r.frames.size());
      EXPECT_EQ(r.frames, std::vector<std::string>(labels.begin(), labels.begin() + r.frames.size()));
    }
    if (r.reqHis >= 0) {
      EXPECT_EQ(r.reqHis == 1, gaps.gapCount(rig.recorderId().c_str()) > 0);
    }
  }
}

TEST_F(SessionIdle, SettingsAndHistogramRequestsGoToSerialsUpTo0x2FFFFFF) {
  struct Row {
    const char* why;
    uint32_t serial;
    bool asked;
  };
  const Row rows[] = {
      {"the last serial asked", 0x02FFFFFF, true},
      {"one above", 0x03000000, false},
  };
  int n = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    {
      // The settings check fetches "/settings.ss".
      IdleRig rig(dir, "set" + std::to_string(n++), "settings=1\n" + propsText(), &gaps, r.serial);
      rig.identify("SET");
      clock.advance(25 * kSecond);
      idlePasses(rig.session, clock, 40);
      EXPECT_EQ(r.asked, hasLabel(frameLabels(rig.io), "REQFILE /settings.ss"));
    }
    {
      // A histogram day file falls due: its request waits in the gap table.
      IdleRig rig(dir, "his" + std::to_string(n++), "histogramenabled=1\nhistogramminutes=1\n" + propsText(),
                  &gaps, r.serial);
      rig.identify("HIS");
      clock.advance(25 * kSecond);
      clock.advance(61 * kSecond);
      idlePasses(rig.session, clock, 40);
      EXPECT_EQ(r.asked, gaps.gapCount(rig.recorderId().c_str()) > 0);
    }
  }
}

// After a settings check the next one comes 300 s later, or 1800 s later
// while the settings poller asks the recorder itself. The check shows as
// the copy of the station's settings file in the monitor folder.
TEST_F(SessionIdle, TheNextSettingsCheckComesAfter300sOr1800sWithThePoller) {
  struct Row {
    const char* why;
    const char* keys;
    int interval;  // seconds from one check to the next
  };
  const Row rows[] = {
      {"poller off", "settingcommands=0\n", 300},
      {"poller on", "settingcommands=1\n", 1800},
  };
  int n = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    const std::string monitor = dir.path() + "monitor" + std::to_string(n) + "/";
    IdleRig rig(dir, "check" + std::to_string(n++),
                std::string(r.keys) + "monitorenabled=1\nmonitordir=" + monitor + "\n" + propsText(), &gaps,
                0x01000021);
    rig.identify("CHK");
    dir.write("download/" + rig.recorderId() + "/settings.ss", "\"sitename\"=\"CHK\"\n");
    const std::string copy = monitor + rig.recorderId() + ".settings.ss";
    // The first check falls due 25 s after the session starts.
    clock.advance(26 * kSecond);
    int passes = 0;
    for (; passes < 20 && !isRegularFile(copy.c_str()); ++passes) idlePasses(rig.session, clock, 1, kSecond);
    ASSERT_TRUE(isRegularFile(copy.c_str()));
    removeFile(copy.c_str());
    // One pass a second until the copy is back.
    int seconds = 0;
    while (seconds < 2400 && !isRegularFile(copy.c_str())) {
      idlePasses(rig.session, clock, 1, kSecond);
      ++seconds;
    }
    EXPECT_GE(seconds, r.interval + 1);  // strictly after the interval
    EXPECT_LE(seconds, r.interval + 5);
  }
}

TEST_F(SessionIdle, TheFirstTenSecondsSendOnlyFirmware) {
  IdleRig rig(dir, "rig", propsText() + "flashenabled=1\n", &gaps, kTestRecorder);
  rig.identify();
  writeWholeFile(std::string(uploadDir) + rig.recorderId() + "/Morvath.bin", std::string(131072, 'f'));
  rig.session.getCmdList().addText("status");
  // 24 passes of 0.4 s: the hold still runs. The first chunk follows
  // "sampling 0" after the 5 s the sender waits for an answer.
  idlePasses(rig.session, clock, 24);
  EXPECT_EQ((std::vector<std::string>{"sampling 0", "FLASH 0"}), frameLabels(rig.io));
  idlePasses(rig.session, clock, 4);
  EXPECT_TRUE(hasLabel(frameLabels(rig.io), "status"));
}

TEST_F(SessionIdle, QuietPassesAlternateAndTheCounterWrapsAt10000) {
  handshake();
  deliver(command(1, "station_name=XX..STA"));
  io.clearWritten();
  // The clock stands still inside the hold: every pass only alternates.
  const std::vector<int> states = idlePasses(session, clock, 10004, 0);
  ASSERT_EQ(10004u, states.size());
  const int expected[][2] = {{0, kStateIdle},     {1, kStateReceive},     {2, kStateReceive},
                             {3, kStateIdle},     {9999, kStateIdle},     {10000, kStateIdle},
                             {10001, kStateReceive}, {10002, kStateReceive}, {10003, kStateIdle}};
  for (const auto& e : expected) EXPECT_EQ(e[1], states[static_cast<std::size_t>(e[0])]) << "pass " << e[0];
  EXPECT_TRUE(io.written().empty());
}

TEST_F(SessionIdle, TriggerAndQftpCommandsAndLocalPacketsLoopBack) {
  handshake();
  deliver(command(1, "station_name=XX..STA"));
  clock.advance(11 * kSecond);
  idlePasses(session, clock, 10);  // the restart commands go
  struct Row {
    const char* why;
    const char* line;  // packet text
    bool looped;
  };
  const Row rows[] = {
      {"a trigger text", "8A trigger 3 2023-04-07 12:34:56.789", true},
      {"anything starting with the first six letters of trigger", "8A triggers", true},
      {"a named-file request", "8A qftp_get a.txt,files", true},
      {"shorter than the six letters", "8A trig", false},
      {"an ordinary command", "8A status", false},
      {"a command marked local", "8A-status", true},
      {"a trigger packet marked local", "81-[12345678][00000000][01][00][00][04]", true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    io.clearWritten();
    session.getCmdList().loadPacketText(r.line, static_cast<int>(std::strlen(r.line)));
    const std::vector<int> states = idlePasses(session, clock, 3);
    const bool looped = std::find(states.begin(), states.end(), kStateProcessLooped) != states.end();
    EXPECT_EQ(r.looped, looped);
    const std::string text = std::string(r.line).substr(3);
    EXPECT_EQ(!r.looped, hasLabel(frameLabels(io), text));
    EXPECT_EQ(0, session.getCmdList().count());
  }
}

TEST_F(SessionIdle, ACommandPassesATransferHeldByADownloadAndTheTransferFollowsInOrder) {
  handshake();
  deliver(command(1, "station_name=XX..STA"));
  clock.advance(11 * kSecond);
  idlePasses(session, clock, 10);  // the restart commands go
  io.clearWritten();
  // The link had trouble less than 120 s ago: the download stays where it is.
  ASSERT_TRUE(session.getDownloads().requestMinute(kMinute1205));
  Upload& queue = session.getCmdList();
  queue.add(dataPacket(kPacketStartSf, std::string(8, '\0') + "/file.txt"));
  queue.add(uploadPart(1, std::string(510, 'a')));
  queue.add(uploadPart(2, "b"));
  queue.add(uploadPart(3, ""));
  queue.addText("status");

  idlePasses(session, clock, 5);
  EXPECT_EQ(std::vector<std::string>{"status"}, frameLabels(io));
  // With only the transfer waiting, nothing about the queue's pacing moves.
  const int64_t lastSend = queue.getLastSendMs();
  const bool acknowledged = queue.isAcknowledged();
  const uint8_t lastSeq = queue.getLastSeq();
  idlePasses(session, clock, 20);
  EXPECT_EQ(std::vector<std::string>{"status"}, frameLabels(io));
  EXPECT_EQ(lastSend, queue.getLastSendMs());
  EXPECT_EQ(acknowledged, queue.isAcknowledged());
  EXPECT_EQ(lastSeq, queue.getLastSeq());
  EXPECT_EQ(4, queue.count());
  EXPECT_EQ(1, static_cast<int>(std::count_if(log.lines.begin(), log.lines.end(), [](const std::string& l) {
              return l.rfind("PUSHBACK COMMAND PACKET [", 0) == 0;
            })));

  session.getDownloads().reset();
  idlePasses(session, clock, 10);
  EXPECT_EQ((std::vector<std::string>{"status", "STARTSF", "FILPART 1", "FILPART 2", "FILPART 3"}), frameLabels(io));
}

TEST_F(SessionIdle, AnUploadAndAReplyNeverMixTheirFileParts) {
  // The recorder reads one FILPART stream at a time: whichever began first
  // goes out whole, then the other, each with its indexes in order. A long
  // reply still goes when the upload folder is looked at again (once a
  // second) and the file is found.
  const std::vector<std::string> upload = {"STARTSF", "FILPART 1", "FILPART 2", "FILPART 3", "FILPART 4"};
  struct Row {
    const char* why;
    bool uploadFirst;
    int replyBytes;  // of the settings file the recorder asks for
  };
  int n = 0;
  for (const Row& r : {Row{"the upload under way when the recorder asks", true, 1021},
                       Row{"the reply under way when a file is dropped for upload", false, 1021},
                       Row{"a reply of 30 parts under way when a file is dropped for upload", false, 30 * 510 - 9}}) {
    SCOPED_TRACE(r.why);
    dir.write("download/STA/settings.ss", std::string(static_cast<std::size_t>(r.replyBytes), 's'));
    // The INFO part, the data parts of 510 bytes, the end marker one index on.
    const int dataParts = (r.replyBytes + 509) / 510;
    std::vector<std::string> reply = {"FILPART 0"};
    for (int i = 1; i <= dataParts; ++i) reply.push_back("FILPART " + std::to_string(i));
    reply.push_back("FILPART " + std::to_string(dataParts + 2));
    IdleRig rig(dir, "mix" + std::to_string(n), propsText(), &gaps, kTestRecorder + 0x20 + n);
    ++n;
    pastRestart(rig, clock);
    const std::string file = std::string(uploadDir) + rig.recorderId() + "/data.bin";
    const auto untilFirstFrame = [&] {
      for (int i = 0; i < 20 && frameLabels(rig.io).empty(); ++i) idlePasses(rig.session, clock, 1);
    };
    if (r.uploadFirst) {
      writeWholeFile(file, std::string(1021, 'u'));
      untilFirstFrame();
      ASSERT_EQ(std::vector<std::string>{"STARTSF"}, frameLabels(rig.io));
      rig.session.requestFromRecorder("STA.ss");
    } else {
      rig.session.requestFromRecorder("STA.ss");
      untilFirstFrame();
      ASSERT_EQ(std::vector<std::string>{"FILPART 0"}, frameLabels(rig.io));
      writeWholeFile(file, std::string(1021, 'u'));
    }
    // Passes shorter than the upload's pacing: it waits between its parts.
    idlePasses(rig.session, clock, 300, 100000);
    std::vector<std::string> expected = r.uploadFirst ? upload : reply;
    const std::vector<std::string>& second = r.uploadFirst ? reply : upload;
    expected.insert(expected.end(), second.begin(), second.end());
    EXPECT_EQ(expected, frameLabels(rig.io));
  }
}

TEST_F(SessionIdle, TimeAndFileRequestsInTheQueueBecomeAGapAndADownloadAndAreNotSent) {
  handshake();
  deliver(command(1, "station_name=XX..STA"));
  clock.advance(11 * kSecond);
  idlePasses(session, clock, 10);
  io.clearWritten();
  Upload& queue = session.getCmdList();
  queue.add(dataPacket(kPacketReqFTim, "2023-04-07 1205 00"));
  queue.add(dataPacket(kPacketReqFTim, "soon"));
  idlePasses(session, clock, 5);
  EXPECT_TRUE(frameLabels(io).empty());
  EXPECT_TRUE(log.has("SeisServerState.sendQueuedCommand(), REQFTIM without a time dropped: [soon]"));
  const std::string id = session.getRecorderId();
  ASSERT_EQ(1, gaps.gapCount(id.c_str()));
  std::unique_ptr<Gap> gap = gaps.popGap(id.c_str(), &log, 0);
  ASSERT_NE(nullptr, gap);
  EXPECT_EQ(DLREQU, gap->getType());
  EXPECT_EQ(kMinute1205, gap->getStart());
  EXPECT_EQ(kMinute1205 + 59, gap->getEnd());

  queue.add(dataPacket(kPacketReqFile, "/notes.txt"));
  idlePasses(session, clock, 3);
  EXPECT_TRUE(frameLabels(io).empty());
  EXPECT_TRUE(log.has("      REQUEST FILE     [/notes.txt]"));
  EXPECT_EQ(kZenpoSendRequest, session.getDownloads().getState());
}

TEST_F(SessionIdle, AFirmwareImageEndPartRebootsTheRecorderAndAnOrdinaryFileDoesNot) {
  struct Row {
    const char* why;
    const char* name;  // in the recorder's upload folder
    std::vector<std::string> frames;
    const char* activity;  // the last activity text
  };
  const Row rows[] = {
      {"a firmware image", "fw_Morvath_v2.bin",
       {"sampling 0", "del /Morvath.bin", "STARTSF", "FILPART 1", "FILPART 2", "FILPART 3", "FILPART 4",
        "sampling 1", "reboot"},
       "reboot"},
      {"a file whose name holds the word but is no image", "Morvath-notes.txt",
       {"STARTSF", "FILPART 1", "FILPART 2", "FILPART 3", "FILPART 4"}, "upload complete"},
  };
  int n = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    IdleRig rig(dir, "rig" + std::to_string(n), propsText(), &gaps, kTestRecorder + 0x10 + n);
    ++n;
    pastRestart(rig, clock);
    writeWholeFile(std::string(uploadDir) + rig.recorderId() + "/" + r.name, std::string(1021, 'x'));
    const std::vector<int> states = idlePasses(rig.session, clock, 80);
    EXPECT_EQ(r.frames, frameLabels(rig.io));
    const bool reboots = std::string(r.activity) == "reboot";
    EXPECT_EQ(reboots, states.back() == kStateFinish);
    EXPECT_EQ(r.activity, readWholeFile(std::string(downloadDir) + rig.recorderId() + "/activity/activity"));
  }
}

TEST_F(SessionIdle, AFailedWriteOfAQueuedPacketEndsTheSessionAndTheEndPartReportsNothing) {
  struct Row {
    const char* why;
    std::function<std::unique_ptr<MorvathPacket>()> make;
  };
  const Row rows[] = {
      {"a command", [] { return dataPacket(kPacketCommand, "status"); }},
      {"a transfer start", [] { return dataPacket(kPacketStartSf, std::string(8, '\0') + "/x.txt"); }},
      {"an end part", [] { return uploadPart(2, ""); }},
      {"a packet of another type", [] { return dataPacket(kPacketRspFNam, "name"); }},
  };
  int n = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    IdleRig rig(dir, "rig" + std::to_string(n), propsText(), &gaps, kTestRecorder + 0x20 + n);
    ++n;
    rig.identify();
    clock.advance(11 * kSecond);
    idlePasses(rig.session, clock, 10);
    rig.session.getCmdList().add(r.make());
    rig.io.failNextWrite();
    const std::vector<int> states = idlePasses(rig.session, clock, 3);
    EXPECT_EQ(kStateFinish, states.back());
    EXPECT_TRUE(rig.log.has("BAD send rw.send().  FINISH"));
    EXPECT_NE("upload complete", readWholeFile(std::string(downloadDir) + rig.recorderId() + "/activity/activity"));
  }
}

TEST_F(SessionIdle, AQueuedFilePartWithoutItsIndexIsDropped) {
  handshake();
  deliver(command(1, "station_name=XX..STA"));
  clock.advance(11 * kSecond);
  idlePasses(session, clock, 10);
  const char* lines[] = {"87", "87 [01]"};
  for (const char* line : lines) {
    SCOPED_TRACE(line);
    io.clearWritten();
    session.getCmdList().loadPacketText(line, static_cast<int>(std::strlen(line)));
    session.getCmdList().addText("status");
    const std::vector<int> states = idlePasses(session, clock, 5);
    EXPECT_EQ(std::vector<std::string>{"status"}, frameLabels(io));
    EXPECT_EQ(states.end(), std::find(states.begin(), states.end(), kStateFinish));
  }
  EXPECT_TRUE(log.has("SeisServerState.sendQueuedCommand(), FILPART of 0 bytes has no part index: dropped"));
  EXPECT_TRUE(log.has("SeisServerState.sendQueuedCommand(), FILPART of 1 bytes has no part index: dropped"));
}

TEST_F(SessionIdle, UnaskedPartsAreFreedTwentySecondsAfterTheLastOne) {
  handshake();
  deliver(command(1, "station_name=XX..STA"));
  // Downloads step on after 120 calm seconds; the recorder's ACKs keep the
  // link open meanwhile.
  for (int i = 0; i < 7; ++i) {
    clock.advance(20 * kSecond);
    deliver(makeFrame(kPacketAck, kTestRecorder, 0));
  }
  idlePasses(session, clock, 10);
  std::string part(2, '\0');
  putLe16(reinterpret_cast<uint8_t*>(&part[0]), 1);
  part += std::string(100, 'p');
  deliver(makeFrame(kPacketFilPart, kTestRecorder, 2, bytesOf(part)));
  ASSERT_EQ(1u, session.getDownloads().pieceCount());
  idlePasses(session, clock, 1, 19 * kSecond);
  EXPECT_EQ(1u, session.getDownloads().pieceCount());
  idlePasses(session, clock, 3, kSecond);
  EXPECT_EQ(0u, session.getDownloads().pieceCount());
  EXPECT_EQ(kZenpoIdle, session.getDownloads().getState());
  EXPECT_TRUE(log.hasPrefix("fail download timeout "));
}

class SessionIdleClock : public IdleTest {
 protected:
  std::string props() const override {
    return IdleTest::props() + "monitorenabled=1\nmonitordir=" + dir.path() + "monitor\n";
  }
  void SetUp() override {
    IdleTest::SetUp();
    handshake();
    deliver(command(1, "station_name=XX..STA"));
    dir.write("download/STA.01000001/settings.ss", "\"sitename\"=\"STA\"\n");
    monitorCopy = dir.file("monitor/STA.01000001.settings.ss");
    clock.advance(26 * kSecond);
    idlePasses(session, clock, 10);  // the restart commands, and the first settings check
    ASSERT_TRUE(isRegularFile(monitorCopy.c_str()));
    removeFile(monitorCopy.c_str());
    idlePasses(session, clock, 150);  // a minute on: the next check is 300 s after the first
    ASSERT_FALSE(isRegularFile(monitorCopy.c_str()));
    io.clearWritten();
  }
  std::string monitorCopy;
};

TEST_F(SessionIdleClock, AClockSteppedBackAnHourLeavesNoWaitHeldForTheHour) {
  // The settings check (the monitor copy) shows both the start hold-off and
  // the check itself counting as due.
  clock.step(-3600 * kSecond);
  idlePasses(session, clock, 3);
  EXPECT_TRUE(isRegularFile(monitorCopy.c_str()));
}

TEST_F(SessionIdleClock, AClockSteppedBackHalfAMinuteSendsTheQueueAtOnceAndKeepsTheSettingsWait) {
  clock.step(-30 * kSecond);
  session.getCmdList().addText("status");
  idlePasses(session, clock, 1);
  EXPECT_EQ(std::vector<std::string>{"status"}, frameLabels(io));
  idlePasses(session, clock, 10);
  EXPECT_FALSE(isRegularFile(monitorCopy.c_str()));  // 30 s back is within the check's own wait
}

}  // namespace
