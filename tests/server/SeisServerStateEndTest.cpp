#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "archive/ZipWorker.h"
#include "server/Ring.h"
#include "server/SeisServerState.h"
#include "server/SessionFixture.h"
#include "server/serverThreads.h"
#include "server/sessionRegistry.h"
#include "shared/files.h"
#include "shared/folders.h"

// How a session ends with the hub: one that starts while the hub closes,
// and what it leaves behind in the objects every session shares.

namespace {

// A FakeIO that calls onWrite with each frame the session writes.
class WatchedIO : public FakeIO {
 public:
  int write(const uint8_t* buf, int n) override {
    if (onWrite && n > 1 && buf[0] == kFrameHeaderByte) onWrite(buf[1]);
    return FakeIO::write(buf, n);
  }
  std::function<void(uint8_t type)> onWrite;
};

class SessionEnd : public SessionTest {
 protected:
  void TearDown() override {
    forgetFlushForTests();
    minuteZipWorker.discardQueued();
  }
  // Bytes in every minute file of the archive.
  std::size_t minuteBytes() const {
    NameList files;
    listFiles(dir.path() + "archive/", files, true, ".ms", 0, false);
    std::size_t n = 0;
    for (const auto& f : files) n += readWholeFile(f).size();
    return n;
  }
};

// Nobody asks a session that starts after the flush began to write: it
// must have written each record by the time it acknowledges it, although
// three records are fewer than the archive would otherwise buffer.
TEST_F(SessionEnd, ASessionStartedDuringTheFlushWritesEachRecordBeforeItsAck) {
  flushLiveSessions(kShutdownFlushMicros);  // the hub closes; no session yet
  WatchedIO line;
  std::vector<std::size_t> storedAtAck;
  line.onWrite = [&](uint8_t type) {
    if (type == kPacketAck) storedAtAck.push_back(minuteBytes());
  };
  SeisServerState late;
  late.init(&line, &props, &gaps, &log);
  line.feed(makeFrame(kPacketIdentif, kTestRecorder, 0));
  line.feed(makeFrame(kPacketAck, kTestRecorder, 0));
  for (int i = 0; i < 3; ++i) line.feed(minseed(static_cast<uint8_t>(i + 1), i));
  late.run();  // until the recorder has been silent too long
  ASSERT_GE(storedAtAck.size(), 3u) << log.all();
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ((i + 1) * 512, storedAtAck[i]);
  }
}

// A properties change gives the session Log to the ring; once the session
// has ended, the ring holds the hub Log again, never the ended session's.
TEST_F(SessionEnd, TheRingGetsTheHubLogBackWhenTheSessionEnds) {
  Log hubLog("qh");
  hubRing.setLog(&hubLog);
  WatchedIO line;  // not a socket: the connection hands it back, never deletes it
  Log* seen = nullptr;
  line.onWrite = [&](uint8_t type) {
    // After the session's init: the properties file changes.
    if (type == kPacketIdentif) {
      const std::string path = dir.file("settings/quarnelhub.props");
      setFileTime(path.c_str(), fileMtime(path.c_str()) + 100);
    }
    seen = hubRing.getLog();
  };
  line.feed(makeFrame(kPacketIdentif, kTestRecorder, 0));
  line.feed(makeFrame(kPacketAck, kTestRecorder, 0));
  line.feed(minseed(1));
  runConnection<SeisServerState>(new ServerTaskArgs{&line, &gaps, &hubLog, &props, true, nullptr});
  EXPECT_NE(&hubLog, seen) << "the reload never gave the session Log to the ring";
  EXPECT_EQ(&hubLog, hubRing.getLog());
  hubRing.setLog(nullptr);
}

// Another session's Log stays with the ring when one session ends.
TEST_F(SessionEnd, AnotherSessionsLogStaysWithTheRing) {
  Log hubLog("qh");
  Log other("qh");
  hubRing.setLog(&other);
  FakeIO line;
  runConnection<SeisServerState>(new ServerTaskArgs{&line, &gaps, &hubLog, &props, true, nullptr});
  EXPECT_EQ(&other, hubRing.getLog());
  hubRing.setLog(nullptr);
}

}  // namespace
