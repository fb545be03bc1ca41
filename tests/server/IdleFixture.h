#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "server/SessionFixture.h"

// A session test whose fake clock stands well after the real one, so files
// a test writes are old enough at once for the folder searches (which look
// at the real change time), and at the same place within the hour in every
// run (30 s past a ten-minute mark). Properties are the fixture's plus
// props().
constexpr int64_t kSecond = 1000000;
constexpr int64_t kIdlePassMicros = 400000;  // longer than the queue's acknowledgement wait

class IdleTest : public SessionTest {
 protected:
  void SetUp() override {
    const int64_t real = static_cast<int64_t>(std::time(nullptr));
    clock.setSeconds((real / 600 + 1) * 600 + 30);  // 30 to 630 s ahead
    SessionTest::SetUp();
  }
  std::string propsText() const override { return SessionTest::propsText() + props(); }
  // No settings poll unless a test asks for one: its questions would mix
  // with every other frame.
  virtual std::string props() const { return "settingcommands=0\n"; }
};

// One session of its own (transport, Log, properties), for tables whose rows
// need a fresh start; folders, clock and gap table are the fixture's.
struct IdleRig {
  IdleRig(TempDir& dir, const std::string& name, const std::string& propsText, GapsTable* gaps, uint32_t id)
      : serial(id) {
    dir.write(name + "/quarnelhub.props", propsText);
    props.load(dir.file(name + "/quarnelhub.props"));
    session.init(&io, &props, gaps, &log);
  }

  // IDENTIF, LINK_IN, then the recorder's station name: the session starts.
  void identify(const std::string& station = "STA") {
    io.feed(makeFrame(kPacketIdentif, serial, 0));
    ASSERT_EQ(kStateLinkInit, session.connect());
    io.feed(makeFrame(kPacketAck, serial, 0));
    ASSERT_EQ(kStateReceive, session.linkInit());
    io.feed(makeFrame(kPacketCommand, serial, 1, bytesOf("station_name=XX.." + station)));
    ASSERT_EQ(kStateProcess, session.receive());
    session.processPacket(true);
    io.clearWritten();
  }
  std::string recorderId() { return session.getRecorderId(); }

  uint32_t serial;
  QhProps props;
  FakeIO io;
  SessionLog log;
  SeisServerState session;
};

// What the loop does with idle's answers, one pass per step of the fake
// clock: a SEND is written, a looped-back packet handled. Stops at FINISH.
// Returns the states idle returned.
inline std::vector<int> idlePasses(SeisServerState& session, FakeClock& clock, int passes,
                                   int64_t stepMicros = kIdlePassMicros) {
  std::vector<int> states;
  for (int i = 0; i < passes; ++i) {
    clock.advance(stepMicros);
    const int state = session.idle();
    states.push_back(state);
    if (state == kStateSend) session.send();
    if (state == kStateProcessLooped) session.processPacket(false);
    if (state == kStateFinish) break;
  }
  return states;
}

// The frames the hub wrote, ACKs aside, as short labels: a COMMAND's text,
// "REQFILE <name>", "STARTSF", "FILPART <index>", "FLASH <index>".
inline std::vector<std::string> frameLabels(const FakeIO& io) {
  std::vector<std::string> labels;
  for (const SentFrame& f : parseFrames(io.written())) {
    const std::string text(f.payload.begin(), f.payload.end());
    switch (f.type) {
      case kPacketAck:
        break;
      case kPacketCommand:
        labels.push_back(text);
        break;
      case kPacketReqFile:
        labels.push_back("REQFILE " + text);
        break;
      case kPacketStartSf:
        labels.push_back("STARTSF");
        break;
      case kPacketFilPart:
        labels.push_back("FILPART " + std::to_string(f.payload.size() >= 2 ? getLe16(f.payload.data()) : -1));
        break;
      case kPacketFlash:
        labels.push_back("FLASH " + std::to_string(f.payload.size() >= 4 ? getLe32(f.payload.data()) : -1));
        break;
      default:
        labels.push_back("type " + std::to_string(f.type));
        break;
    }
  }
  return labels;
}
