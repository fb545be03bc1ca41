/*
 * Tests the IO base transport through fakes: the 16384-byte ring that readBuf, readOnce and
 * readWait drain, fillRing moving device bytes into that ring, pauses taken through the clock,
 * flush, timestamps, hourly raw dump files, and the read thread that connect starts and close
 * joins. FakeClock records each sleep instead of sleeping, so a wait is checked as a count and sum
 * of pauses. ScriptedClock runs one callback during a chosen pause, which stands in for bytes
 * arriving or the link dropping while a read waits. AskingIO records each device read size, and
 * BareIO supplies only the three methods IO leaves open.
 */
#include "shared/IO.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <numeric>
#include <string>
#include <vector>

#include "shared/Log.h"
#include "shared/fixedText.h"
#include "shared/folders.h"
#include "shared/hubGlobals.h"
#include "support/BaseDirScope.h"
#include "support/FakeClock.h"
#include "support/FakeIO.h"
#include "support/ResourceCounts.h"
#include "support/TempDir.h"
#include "support/WorkingDirScope.h"
#include "support/byteRuns.h"

namespace {

// A fake clock that lets the test act at a chosen sleep, as if the device
// had delivered bytes while the reader waited.
class ScriptedClock : public FakeClock {
 public:
  // The start is in microseconds, whole seconds times 1000000, and goes unchanged to FakeClock.
  explicit ScriptedClock(int64_t start = 1680877925LL * 1000000) : FakeClock(start) {}
  // Only one action is kept, so a second call replaces the first; the number counts pauses from 1.
  void atSleep(int number, std::function<void()> action) {
    _at = number;
    _action = std::move(action);
  }
  // The base sleep runs first so the pause is recorded before the action. _count is 1-based after
  // the increment, and _at starts at -1, so nothing fires until atSleep is called. The action
  // fires at most once because _count only grows.
  void sleepMicros(int64_t micros) override {
    FakeClock::sleepMicros(micros);
    if (++_count == _at && _action) _action();
  }

 private:
  int _count = 0;
  int _at = -1;
  std::function<void()> _action;
};

// A FakeIO that remembers how many bytes each device read asked for.
class AskingIO : public FakeIO {
 public:
  // n is recorded before the base read, so a read that asks for 0 bytes is recorded too; the
  // full-ring test relies on that.
  int readRaw(uint8_t* buf, int n) override {
    asked.push_back(n);
    return FakeIO::readRaw(buf, n);
  }
  std::vector<int> asked;
};

// The smallest transport: only what IO leaves open.
class BareIO : public IO {
 public:
  // No byte is ever available and none is read, so tests on BareIO see only what the base class
  // does.
  int bytesAvailable() override { return 0; }
  int readRaw(uint8_t*, int) override { return 0; }
  int startReadThread() override { return 0; }
};

// The sum starts from an int64_t zero so the 300 pauses of a long wait are added in 64 bits.
int64_t sum(const std::vector<int64_t>& v) {
  return std::accumulate(v.begin(), v.end(), int64_t{0});
}

}  // namespace

// A base transport with no device has the name Uninited, no log, no bytes and room for the whole
// 16384-byte ring. It refuses to connect yet answers ready. write on the base returns 0 for a real
// buffer and for nullptr alike, and it prints one console line per call carrying the count it was
// given.
TEST(IO, StartsAsAnEmptyUnconnectedBaseTransport) {
  BareIO io;
  EXPECT_STREQ("Uninited", io.getName());
  EXPECT_EQ(kIoKindBase, io.getIoKind());
  EXPECT_EQ(0, io.available());
  EXPECT_EQ(16384u, io.room());
  EXPECT_FALSE(io.connect());
  EXPECT_FALSE(io.isConnected());
  EXPECT_TRUE(io.isReady());
  EXPECT_EQ(nullptr, io.getLog());
  uint8_t b = 1;
  testing::internal::CaptureStdout();
  EXPECT_EQ(0, io.write(&b, 1));
  EXPECT_EQ(0, io.write(nullptr, 7));
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(std::string::npos, out.find("[IO.write.  why are we here? b=NULL? 1 num=1]\n"));
  EXPECT_NE(std::string::npos, out.find("[IO.write.  why are we here? b=NULL? 0 num=7]\n"));
}

TEST(IO, ReadBufTakesWhatIsHeld) {
  struct Row {
    const char* why;
    int fed;
    int asked;
    int result;
    int left;
  };
  // A negative request comes back as the return value unchanged, takes nothing and prints a line;
  // a request of zero takes nothing and prints nothing.
  const Row rows[] = {
      {"fewer asked than held", 10, 4, 4, 6},
      {"more asked than held gives what is held", 10, 50, 10, 0},
      {"nothing held gives nothing", 0, 5, 0, 0},
      {"zero asked takes nothing", 10, 0, 0, 10},
      {"negative asked takes nothing and answers it", 10, -3, -3, 10},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    FakeIO io;
    const std::vector<uint8_t> in = bytesFrom(r.fed, 40);
    io.feed(in);
    std::vector<uint8_t> out(64, 0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(r.result, io.readBuf(out.data(), r.asked));
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(r.left, io.available());
    if (r.result > 0) {
      // Only the first result bytes are compared, since the rest of out keeps its zeros.
      EXPECT_TRUE(std::equal(in.begin(), in.begin() + r.result, out.begin()));
    }
    EXPECT_EQ(r.asked < 0, printed.find("[IO.read n=-3.  WHY?]") != std::string::npos);
  }
}

// A line is printed only when the backlog left is large: 3000 minus 400 leaves 2600 and prints,
// while the next 200 leaves 2400 and does not, so the threshold lies above 2400.
TEST(IO, ReadBufReportsALargeBacklog) {
  FakeIO io;
  io.feed(bytesFrom(3000));
  uint8_t out[600];
  testing::internal::CaptureStdout();
  io.readBuf(out, 400);   // 2600 left: worth a line
  io.readBuf(out, 200);   // 2400 left: quiet
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_NE(std::string::npos, printed.find("[[readBuf _pos=2600, n=400]]\n"));
  EXPECT_EQ(std::string::npos, printed.find("_pos=2400"));
}

// The device holds 20000 bytes. One fillRing asks for exactly the 16384 free places and leaves
// 3616 in the device. A second fill with the ring full still asks, for 0. Once the session takes
// 16384, one more fill brings the 3616 across, and the two reads join into the 20000 fed bytes in
// order.
TEST(IO, FullRingLeavesTheRestInTheDevice) {
  AskingIO io;
  const std::vector<uint8_t> in = bytesFrom(20000, 3);
  io.feedDevice(in);
  io.fillRing();
  EXPECT_EQ(std::vector<int>{16384}, io.asked);
  EXPECT_EQ(16384, io.available());
  EXPECT_EQ(20000 - 16384, io.deviceBytes());
  // Full: the device is still asked, for nothing, and keeps its bytes.
  io.fillRing();
  EXPECT_EQ((std::vector<int>{16384, 0}), io.asked);
  EXPECT_EQ(20000 - 16384, io.deviceBytes());
  // Once the session drains some, the rest follows in order.
  std::vector<uint8_t> out(20000);
  ASSERT_EQ(16384, io.readBuf(out.data(), 16384));
  io.fillRing();
  ASSERT_EQ(20000 - 16384, io.readBuf(out.data() + 16384, 20000));
  EXPECT_EQ(in, out);
}

// The write index wraps after position 16384. Starting at 16380, ten bytes fill positions 16380 to
// 16384, five bytes, then 0 to 4, five bytes, which leaves the index at 5. The read must join both
// pieces in order.
TEST(IO, ReadBytesWrapAroundTheRingEnd) {
  FakeIO io;
  std::vector<uint8_t> out(16380);
  io.feed(bytesFrom(16380));
  ASSERT_EQ(16380, io.readBuf(out.data(), 16380));
  ASSERT_EQ(16380u, io.writeIndex());
  const std::vector<uint8_t> in = bytesFrom(10, 200);
  io.feed(in);
  EXPECT_EQ(5u, io.writeIndex());
  uint8_t back[10] = {};
  ASSERT_EQ(10, io.readOnce(back, 10));
  EXPECT_EQ(in, std::vector<uint8_t>(back, back + 10));
}

TEST(IO, ReadWaitsThroughTheClock) {
  struct Row {
    const char* why;
    int tries;
    int fed;
    int asked;
    int result;
    std::vector<int64_t> firstSleeps;
    int sleepCount;
    int64_t sleptMicros;
  };
  // With 200 tries and nothing arriving there is an opening 20000 µs pause, then 199 of 4000 µs
  // and 100 of 20000 µs: 300 pauses totalling 20000 + 796000 + 2000000 = 2816000 µs. With some
  // bytes already held the opening pause is absent, which leaves 299. With enough bytes there is
  // no pause.
  const Row rows[] = {
      {"readOnce on an empty ring waits 20 ms once", 1, 0, 4, 0, {20000}, 1, 20000},
      {"readOnce with bytes does not wait", 1, 8, 4, 4, {}, 0, 0},
      {"readWait that never completes gives up after 2.816 s", 200, 0, 4, 0,
       {20000, 4000, 4000}, 300, 20000 + 199 * 4000 + 100 * 20000},
      {"readWait with some bytes waits all its passes", 200, 3, 4, 3, {4000, 4000}, 299,
       199 * 4000 + 100 * 20000},
      {"readWait with enough bytes returns at once", 200, 6, 4, 4, {}, 0, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    FakeClock clock;
    FakeIO io;
    io.feed(bytesFrom(r.fed));
    uint8_t out[16] = {};
    // The third argument is the try count: 1 behaves as readOnce and 200 as readWait.
    EXPECT_EQ(r.result, io.read(out, r.asked, r.tries));
    const std::vector<int64_t> sleeps = clock.sleeps();
    EXPECT_EQ(static_cast<std::size_t>(r.sleepCount), sleeps.size());
    EXPECT_EQ(r.sleptMicros, sum(sleeps));
    // Only the leading pauses are compared; the ASSERT_GE keeps std::equal from reading past the
    // recorded sleeps.
    ASSERT_GE(sleeps.size(), r.firstSleeps.size());
    EXPECT_TRUE(std::equal(r.firstSleeps.begin(), r.firstSleeps.end(), sleeps.begin()));
  }
}

// Two of seven bytes are held at first, and the other five are fed during pause 50, so the read
// completes with all seven in order.
TEST(IO, ReadWaitCollectsBytesThatArriveWhileItWaits) {
  ScriptedClock clock;
  FakeIO io;
  io.feed(bytesFrom(2, 1));
  // The rest of the frame arrives during the 50th pause.
  clock.atSleep(50, [&io] { io.feed(bytesFrom(5, 3)); });
  uint8_t out[7] = {};
  EXPECT_EQ(7, io.readWait(out, 7));
  EXPECT_EQ(bytesFrom(7, 1), std::vector<uint8_t>(out, out + 7));
  // The pass that finds them still takes its pause, then the read ends.
  EXPECT_EQ(51u, clock.sleeps().size());
}

// A transport that goes away while a read waits ends the wait at once,
// with what was taken so far or -1.
TEST(IO, ReadWaitEndsWhenTheTransportGoesAway) {
  // The link drops during the third pause. With nothing taken the read answers -1, and with 2
  // bytes taken it answers 2. No fourth pause is recorded in either case.
  for (const int fed : {0, 2}) {
    SCOPED_TRACE(fed);
    ScriptedClock clock;
    FakeIO io;
    if (fed > 0) io.feed(bytesFrom(fed, 1));
    clock.atSleep(3, [&io] { io.dropLink(); });
    uint8_t out[7] = {};
    EXPECT_EQ(fed > 0 ? fed : -1, io.readWait(out, 7));
    EXPECT_EQ(3u, clock.sleeps().size());
  }
}

// A request for 0 is answered with 0 and a console line. After dropLink, both read forms return -1
// at once, take no pause and leave the 4 fed bytes in the ring.
TEST(IO, ReadRefusesNothingAskedAndAClosedTransport) {
  FakeClock clock;
  FakeIO io;
  io.feed(bytesFrom(4));
  uint8_t out[4];
  testing::internal::CaptureStdout();
  EXPECT_EQ(0, io.readWait(out, 0));
  EXPECT_NE(std::string::npos,
            testing::internal::GetCapturedStdout().find("[IO.read num=0.  WHY?]"));
  io.dropLink();
  EXPECT_EQ(-1, io.readWait(out, 4));
  EXPECT_EQ(-1, io.readOnce(out, 4));
  EXPECT_TRUE(clock.sleeps().empty());
  EXPECT_EQ(4, io.available());  // nothing was taken
}

// An injected EPIPE makes the read return -1 and becomes the last error. The 4 bytes are still
// there for the next read, whose success resets the error to 0, so getLastError reflects only the
// latest read.
TEST(IO, ReadClearsTheLastErrorAndAFailedReadSetsIt) {
  FakeClock clock;
  FakeIO io;
  io.feed(bytesFrom(4));
  uint8_t out[4];
  io.failNextRead(EPIPE);
  EXPECT_EQ(-1, io.readWait(out, 4));
  EXPECT_EQ(EPIPE, io.getLastError());
  EXPECT_EQ(4, io.readWait(out, 4));
  EXPECT_EQ(0, io.getLastError());
}

// Feeding 20000 places only 16384 in the ring and leaves the rest in the device; flush empties
// both and is counted once. The first byte read afterwards is the first byte fed after the flush.
TEST(IO, FlushEmptiesTheRingAndTheDevice) {
  FakeIO io;
  io.feed(bytesFrom(20000));
  ASSERT_EQ(16384, io.available());
  io.flush();
  EXPECT_EQ(0, io.available());
  EXPECT_EQ(0, io.deviceBytes());
  EXPECT_EQ(1, io.flushCount());
  io.feed(bytesFrom(3, 9));
  uint8_t out[3];
  ASSERT_EQ(3, io.readOnce(out, 3));
  EXPECT_EQ(9, out[0]);
}

// The hundredths field reads .00 even though 987654 µs past the second are set.
TEST(IO, TimestampIsUtcWithLiteralHundredths) {
  FakeClock clock(1680877925LL * 1000000 + 987654);
  BareIO io;
  EXPECT_STREQ("20230407 14:32:05.00 ", io.timestamp());
}

// Each dump file is named by the UTC date and hour at the moment of writing, so bytes fed either
// side of midnight land in two files. IO::dump writes to the same hourly file that feeding does.
// The dump switch is static and shared by every IO, so it is turned off again before the test
// ends.
TEST(IO, RawDumpFilesAreNamedByUtcHour) {
  TempDir tmp;
  WorkingDirScope cwd(tmp.path());
  ASSERT_TRUE(cwd.ok());
  FakeClock clock;
  clock.setSeconds(1680911940);  // 2023-04-07 23:59:00 UTC
  IO::setDump(true);
  FakeIO io;
  io.feed(std::string("before midnight"));
  clock.setSeconds(1680912060);  // 2023-04-08 00:01:00 UTC
  io.feed(std::string("after"));
  IO::dump(reinterpret_cast<const uint8_t*>("+more"), 5);
  IO::setDump(false);
  io.feed(std::string("not dumped"));
  EXPECT_EQ("before midnight", tmp.read("dump/20230407_23.dump"));
  EXPECT_EQ("after+more", tmp.read("dump/20230408_00.dump"));
  EXPECT_EQ(15 + 5 + 10, io.available());  // dumping never takes bytes from the session
}

// Other programs read the dump: the folder and files are open to all,
// whatever the umask of the hub.
TEST(IO, RawDumpFolderAndFilesAreOpenToAll) {
  // A umask of 027 would strip group write and every permission of others, yet the folder must end
  // up 0777 and the file 0666. The old mask is restored before the checks so later tests keep it.
  TempDir tmp;
  WorkingDirScope cwd(tmp.path());
  ASSERT_TRUE(cwd.ok());
  FakeClock clock;
  const mode_t savedMask = umask(027);
  IO::dump(reinterpret_cast<const uint8_t*>("abc"), 3);
  IO::dump(reinterpret_cast<const uint8_t*>("def"), 3);  // appended, mode kept
  umask(savedMask);
  struct stat folder {};
  struct stat file {};
  ASSERT_EQ(0, stat(tmp.file("dump").c_str(), &folder));
  ASSERT_EQ(0, stat(tmp.file("dump/20230407_14.dump").c_str(), &file));
  EXPECT_EQ(0777u, folder.st_mode & 0777u);
  EXPECT_EQ(0666u, file.st_mode & 0777u);
  EXPECT_EQ("abcdef", tmp.read("dump/20230407_14.dump"));
}

// BaseDirScope puts the log folder under the temporary folder, so exactly one log file appears
// there. The process thread count is compared before connect, after connect and after close, so
// the test shows both that the thread started and that close ended it.
TEST(IO, ReadThreadFillsTheRingAndIsJoinedByClose) {
  TempDir tmp;
  BaseDirScope base(tmp.path());
  const int threadsBefore = threadCountAtRest();
  {
    Log log("iothread");
    FakeIO io(true);
    io.setLog(&log);
    EXPECT_EQ(threadsBefore, threadCountSettledAt(threadsBefore));
    ASSERT_TRUE(io.connect());
    EXPECT_EQ(threadsBefore + 1, threadCountSettledAt(threadsBefore + 1));
    io.feedDevice(bytesFrom(100));
    uint8_t out[100] = {};
    EXPECT_EQ(100, io.readWait(out, 100));
    EXPECT_EQ(bytesFrom(100), std::vector<uint8_t>(out, out + 100));
    io.close();
    // Joined: the thread is gone when close returns and wrote its last line
    // while the log was still set.
    EXPECT_EQ(threadsBefore, threadCountSettledAt(threadsBefore));
    EXPECT_EQ(nullptr, io.getLog());
    EXPECT_FALSE(io.isConnected());
  }
  NameList files;
  listFilesIn(tmp.path() + "log/", files, true);
  ASSERT_EQ(1u, files.size());
  const std::string text = readWholeFile(files.front());
  EXPECT_NE(std::string::npos, text.find("ReadLoop start connected=1\n"));
  EXPECT_NE(std::string::npos,
            text.find("closePthread [static void* FakeIO::readLoopHelper(void*)]\n"));
}

// Each of the 25 cycles starts a read thread on connect and must return the count to where it
// began after close. The cycle number fed as the byte shows that each read comes from that cycle's
// feed.
TEST(IO, ReconnectCyclesLeaveNoThreadBehind) {
  const int threadsBefore = threadCountAtRest();
  FakeIO io(true);
  for (int cycle = 0; cycle < 25; ++cycle) {
    SCOPED_TRACE(cycle);
    ASSERT_TRUE(io.connect());
    io.feedDevice(bytesFrom(3, cycle));
    uint8_t out[3] = {};
    ASSERT_EQ(3, io.readWait(out, 3));
    EXPECT_EQ(cycle, out[0]);
    io.close();
    EXPECT_EQ(threadsBefore, threadCountSettledAt(threadsBefore));
  }
}

// The record keeps what each write took: 3 bytes, then 1 from the short write, nothing from the
// failed one, then 3 more. After dropLink a write returns -1.
TEST(FakeIO, KeepsWritesAndFailsTheOneItIsToldTo) {
  FakeIO io;
  const uint8_t a[] = {1, 2, 3};
  EXPECT_EQ(3, io.write(a, 3));
  io.shortNextWrite(1);
  EXPECT_EQ(1, io.write(a, 3));
  io.failNextWrite();
  EXPECT_EQ(-1, io.write(a, 3));
  EXPECT_EQ(3, io.write(a, 3));
  EXPECT_EQ((std::vector<uint8_t>{1, 2, 3, 1, 1, 2, 3}), io.written());
  io.dropLink();
  EXPECT_EQ(-1, io.write(a, 3));
}
