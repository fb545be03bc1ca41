#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "archive/GapsTable.h"
#include "link/MorvathPacket.h"
#include "server/HubGlobalsGuard.h"
#include "server/QhProps.h"
#include "server/SeisServerState.h"
#include "shared/Log.h"
#include "shared/fixedText.h"
#include "shared/hubGlobals.h"
#include "support/ConsoleCapture.h"
#include "support/FakeClock.h"
#include "support/FakeIO.h"
#include "support/RecorderSim.h"
#include "support/TempDir.h"
#include "support/WorkingDirScope.h"
#include "support/linkFrames.h"

// A Log that keeps its lines for exact asserts (and still names itself, so
// the session can rename it).
class SessionLog : public Log {
 public:
  SessionLog() : Log("session") {}
  void print(const char* message, bool verboseOnly) override {
    if (verboseOnly && getVerbose() < 1) return;
    lines.emplace_back(message != nullptr ? message : "");
  }
  bool has(const std::string& line) const { return std::find(lines.begin(), lines.end(), line) != lines.end(); }
  bool hasPrefix(const std::string& head) const {
    for (const auto& l : lines) {
      if (l.compare(0, head.size(), head) == 0) return true;
    }
    return false;
  }
  int count(const std::string& line) const { return static_cast<int>(std::count(lines.begin(), lines.end(), line)); }
  std::string all() const {
    std::string text;
    for (const auto& l : lines) text += l + "\n";
    return text;
  }
  std::vector<std::string> lines;
};

// One frame the hub wrote, as the recorder reads it.
using SentFrame = recorderSim::Frame;

// The frames of bytes, strictly: the first byte that starts no frame, or a
// frame cut short, ends the list.
inline std::vector<SentFrame> parseFrames(const std::vector<uint8_t>& bytes) {
  std::vector<SentFrame> frames;
  std::size_t at = 0;
  while (at + kFrameOverhead <= bytes.size() && bytes[at] == kFrameHeaderByte) {
    const uint8_t* head = &bytes[at];
    const std::size_t len = getLe16(head + kFrameLengthOffset);
    if (at + kFrameOverhead + len > bytes.size()) break;
    SentFrame f;
    f.type = head[kFrameTypeOffset];
    f.from = getLe32(head + kFrameFromOffset);
    f.to = getLe32(head + kFrameToOffset);
    f.seq = head[kFrameSeqOffset];
    f.payload.assign(head + kFrameHeaderSize, head + kFrameHeaderSize + len);
    frames.push_back(f);
    at += kFrameOverhead + len;
  }
  return frames;
}

// A session over a FakeIO and the fake clock, its folders, Log and
// properties inside a fresh temporary folder.
class SessionTest : public ::testing::Test {
 protected:
  static constexpr const char* kRecordFile = "XX.TEST..BHE.20hz.steim1.512.repacked.mseed";

  void SetUp() override {
    formatCut(downloadDir, sizeof downloadDir, "%sdownload/", dir.path().c_str());
    formatCut(uploadDir, sizeof uploadDir, "%supload/", dir.path().c_str());
    runMode = kRunModeConsole;
    dir.write("settings/quarnelhub.props", propsText());
    props.load(dir.file("settings/quarnelhub.props"));
    session.init(&io, &props, &gaps, &log);
  }

  // Room for a test's own keys; the request folder stays inside the test's.
  virtual std::string propsText() const { return "requestdir=" + dir.path() + "transactions/\n" + extraProps; }

  // The handshake: IDENTIF answered by IDENTIF, LINK_IN answered by ACK.
  void handshake() {
    io.feed(makeFrame(kPacketIdentif, kTestRecorder, 0));
    ASSERT_EQ(kStateLinkInit, session.connect());
    io.feed(makeFrame(kPacketAck, kTestRecorder, 0));
    ASSERT_EQ(kStateReceive, session.linkInit());
    io.clearWritten();
  }

  // The recorder sends one frame; the session reads and handles it.
  int deliver(const std::vector<uint8_t>& frame) {
    io.feed(frame);
    const int got = session.receive();
    if (got != kStateProcess) return got;
    return session.processPacket(true);
  }

  std::vector<uint8_t> record(int index = 0) const { return sharedRecord(kRecordFile, index); }
  std::vector<uint8_t> minseed(uint8_t seq, int index = 0) const {
    return makeFrame(kPacketMinSeed, kTestRecorder, seq, record(index));
  }
  std::vector<uint8_t> command(uint8_t seq, const std::string& text) const {
    return makeFrame(kPacketCommand, kTestRecorder, seq, bytesOf(text));
  }

  std::vector<SentFrame> sent() const { return parseFrames(io.written()); }
  // The sequence numbers of the ACKs written so far.
  std::vector<int> acks() const {
    std::vector<int> seqs;
    for (const auto& f : sent()) {
      if (f.type == kPacketAck) seqs.push_back(f.seq);
    }
    return seqs;
  }

  TempDir dir;
  WorkingDirScope cwd{dir.path()};  // the archive templates are relative
  HubGlobalsGuard globals{dir.path()};
  QuietConsole quiet;
  FakeClock clock;
  FakeIO io;
  SessionLog log;
  QhProps props;
  GapsTable gaps;
  std::string extraProps;
  SeisServerState session;
};
