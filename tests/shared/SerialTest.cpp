#include "shared/Serial.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "shared/Clock.h"
#include "shared/Log.h"
#include "shared/files.h"
#include "shared/fixedText.h"
#include "shared/hubGlobals.h"
#include "shared/serialPort.h"
#include "support/BaseDirScope.h"
#include "support/CaptureLog.h"
#include "support/EnvScope.h"
#include "support/FakeClock.h"
#include "support/OperatorNotices.h"
#include "support/PtyPair.h"
#include "support/ResourceCounts.h"
#include "support/TempDir.h"
#include "support/byteRuns.h"

namespace {

constexpr const char* kCom3 = "\\\\.\\COM3";

// COM3 is a pseudo-terminal whose master the test holds.
// A session's Log that counts the buffered lines it is given once it was
// replaced (lines written at once show in its file).
class WatchedLog : public Log {
 public:
  WatchedLog(const std::atomic<bool>* replaced, std::atomic<int>* late)
      : Log("session"), _replaced(replaced), _late(late) {}
  void print(const char* message, bool verboseOnly) override {
    if (_replaced->load()) _late->fetch_add(1);
    Log::print(message, verboseOnly);
  }

 private:
  const std::atomic<bool>* _replaced;
  std::atomic<int>* _late;
};

class SerialOnPty : public testing::Test {
 protected:
  SerialOnPty() : _env("QH_COM3_DEVICE", _pty.slaveName()) {}
  void SetUp() override { ASSERT_TRUE(_pty.ok()); }

  PtyPair _pty;
  EnvScope _env;
};

}  // namespace

TEST(Serial, ConstructedForNoPort) {
  Serial s;
  EXPECT_EQ(kIoKindSerial, s.getIoKind());
  EXPECT_STREQ("", s.getPortName());
  EXPECT_EQ(-1, s.getPortIndex());
  EXPECT_EQ(115200, s.getBaud());
  EXPECT_STREQ("8N1", s.getMode());
  EXPECT_STREQ(",115200,8N1", s.getName());
  EXPECT_FALSE(s.isConnected());
  EXPECT_EQ(12, Serial::maxPorts());
  EXPECT_STREQ("\\\\.\\COM12", Serial::portName(11));
  EXPECT_EQ(nullptr, Serial::portName(12));
}

TEST(Serial, ConfigureNamesThePort) {
  struct Row {
    const char* name;
    int baud;
    const char* mode;
    int index;
    std::string portName;
    const char* mode3;
    const char* shown;
  };
  const std::string longName = "\\\\.\\COM1" + std::string(50, 'z');
  const Row rows[] = {
      {"\\\\.\\COM3", 115200, "8N1", 2, "\\\\.\\COM3", "8N1", "COM3,115200,8N1"},
      {"COM3", 115200, "8N1", -1, "COM3", "8N1", "COM3,115200,8N1"},
      {"\\\\.\\COM12", 9600, "7E2x", 11, "\\\\.\\COM12", "7E2", "COM12,9600,7E2"},
      {"/./ COM1", 300, "8n1", -1, "/./ COM1", "8n1", "COM1,300,8n1"},
      {longName.c_str(), 115200, "8N1", -1, longName.substr(0, 39), "8N1", nullptr},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Serial s;
    s.configure(r.name, r.baud, r.mode);
    EXPECT_EQ(r.index, s.getPortIndex());
    EXPECT_EQ(r.portName, s.getPortName());
    EXPECT_STREQ(r.mode3, s.getMode());
    EXPECT_EQ(r.baud, s.getBaud());
    if (r.shown != nullptr) {
      EXPECT_STREQ(r.shown, s.getName());
    }
  }
  // A null name or mode keeps what was there.
  Serial s;
  s.configure(kCom3, 57600, "7E1");
  s.configure(nullptr, 9600, nullptr);
  EXPECT_EQ(2, s.getPortIndex());
  EXPECT_STREQ("COM3,9600,7E1", s.getName());
  s.init();
  EXPECT_EQ(-1, s.getPortIndex());
  EXPECT_STREQ(",115200,8N1", s.getName());
}

TEST(Serial, RefusesWhatItCannotOpen) {
  TempDir tmp;
  EnvScope com3("QH_COM3_DEVICE", tmp.file("gone"));
  struct Row {
    const char* why;
    const char* name;
    int baud;
    const char* mode;
    const char* printed;
  };
  const Row rows[] = {
      {"a name outside the table", "COM3", 115200, "8N1", "skipped serial\n"},
      {"no name", "", 115200, "8N1", "skipped serial\n"},
      {"no baud rate", kCom3, 0, "8N1", "skipped serial\n"},
      {"a short mode", kCom3, 115200, "8N", "skipped serial\n"},
      {"a missing device", kCom3, 115200, "8N1", ""},
      {"a baud rate the port refuses", kCom3, 14400, "8N1", "invalid baudrate\n"},
  };
  const int threads = threadCountAtRest();
  const int descriptors = openDescriptorCount();
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    Serial s;
    s.configure(r.name, r.baud, r.mode);
    testing::internal::CaptureStdout();
    EXPECT_FALSE(s.connect());
    EXPECT_EQ(r.printed, testing::internal::GetCapturedStdout());
    EXPECT_FALSE(s.isConnected());
    EXPECT_EQ(threads, threadCountSettledAt(threads));
    EXPECT_EQ(descriptors, openDescriptorCount());
  }
}

TEST(Serial, WriteAndCloseOnAClosedTransport) {
  TempDir tmp;
  BaseDirScope base(tmp.path());
  {
    Log log("serial");
    Serial s;
    s.configure(kCom3, 115200, "8N1");
    s.setLog(&log);
    const uint8_t b = 1;
    EXPECT_EQ(-1, s.write(&b, 1));
    testing::internal::CaptureStdout();
    s.close();
    EXPECT_EQ("NOT closing serial. \\\\.\\COM3  connected=false\n",
              testing::internal::GetCapturedStdout());
    testing::internal::CaptureStdout();
  }
  EXPECT_EQ("serial already closed\n", testing::internal::GetCapturedStdout());
  EXPECT_NE(std::string::npos, onlyLogText(tmp).find(" Serial.write().  Not connected.\n"));
}

TEST_F(SerialOnPty, AllByteValuesCrossBothWays) {
  Serial s;
  s.configure(kCom3, 115200, "8N1");
  ASSERT_TRUE(s.connect());
  EXPECT_TRUE(s.isConnected());
  EXPECT_EQ(2, comFindPort(kCom3));
  const std::vector<uint8_t> all = allByteValues();

  EXPECT_EQ(256, s.write(all.data(), 256));
  EXPECT_EQ(all, _pty.receive(256));

  ASSERT_TRUE(_pty.send(all));
  std::vector<uint8_t> got(256);
  EXPECT_EQ(256, s.readWait(got.data(), 256));
  EXPECT_EQ(all, got);

  const uint8_t none = 0;
  EXPECT_EQ(0, s.write(&none, 0));
  s.close();
  EXPECT_EQ(-1, comHandle(2));
}

TEST_F(SerialOnPty, ConnectTwiceIsRefused) {
  Serial s;
  s.configure(kCom3, 115200, "8N1");
  ASSERT_TRUE(s.connect());
  testing::internal::CaptureStdout();
  EXPECT_FALSE(s.connect());
  EXPECT_EQ("Serial \\\\.\\COM3 already connected\n", testing::internal::GetCapturedStdout());
  EXPECT_TRUE(s.isConnected());
}

// close stops and joins the read thread before the port goes and the Log
// is forgotten: the thread's last line is in the log, nothing runs after.
TEST_F(SerialOnPty, CloseJoinsTheReadThreadFirst) {
  TempDir tmp;
  BaseDirScope base(tmp.path());
  const int threads = threadCountAtRest();
  {
    Log log("serial");
    Serial s;
    s.configure(kCom3, 115200, "8N1");
    s.setLog(&log);
    ASSERT_TRUE(s.connect());
    EXPECT_EQ(threads + 1, threadCountSettledAt(threads + 1));
    ASSERT_TRUE(_pty.send({9}));
    uint8_t b = 0;
    ASSERT_EQ(1, s.readWait(&b, 1));  // the thread is well into its loop
    s.close();
    EXPECT_EQ(threads, threadCountSettledAt(threads));
    EXPECT_EQ(nullptr, s.getLog());
    EXPECT_FALSE(s.isConnected());
  }
  const std::string text = onlyLogText(tmp);
  const std::size_t connected = text.find(" COM3,115200,8N1 connected.\n");
  const std::size_t started = text.find(" ReadLoop start connected=1\n");
  const std::size_t ended = text.find(" closePthread [static void* Serial::readLoopHelper(void*)]\n");
  EXPECT_NE(std::string::npos, connected);
  EXPECT_NE(std::string::npos, started);
  EXPECT_NE(std::string::npos, ended);
  EXPECT_LT(started, ended) << text;
}

TEST_F(SerialOnPty, ReconnectCyclesLeakNothing) {
  Serial s;
  s.configure(kCom3, 115200, "8N1");
  ASSERT_TRUE(s.connect());
  s.close();
  const int threads = threadCountAtRest();
  const int descriptors = openDescriptorCount();
  for (int cycle = 0; cycle < 20; ++cycle) {
    SCOPED_TRACE(cycle);
    ASSERT_TRUE(s.connect());
    const uint8_t b = static_cast<uint8_t>(cycle);
    ASSERT_EQ(1, s.write(&b, 1));
    EXPECT_EQ(std::vector<uint8_t>{b}, _pty.receive(1));
    s.close();
    EXPECT_EQ(threads, threadCountSettledAt(threads));
    EXPECT_EQ(descriptors, openDescriptorCount());
  }
}

// A session's Log ends with the session while the line's read thread runs
// on: once the line is handed back to the hub's Log, the read thread writes
// nothing more to the session's. The read thread's first line races with
// the two hand-overs; whatever reaches the session's Log after the second
// hand-over returned, buffered or written at once, is counted.
TEST_F(SerialOnPty, AReplacedLogIsNeverWrittenAgain) {
  TempDir tmp;
  BaseDirScope base(tmp.path());
  FakeClock clock;  // one day: one file per Log name
  const std::string sessionFile = tmp.file("log/log.20230407.session.txt");
  Log hubLog("serial");
  Serial s;
  s.configure(kCom3, 115200, "8N1");
  std::atomic<int> late{0};
  for (int cycle = 0; cycle < 200; ++cycle) {
    SCOPED_TRACE(cycle);
    s.setLog(&hubLog);
    ASSERT_TRUE(s.connect());
    std::atomic<bool> replaced{false};
    auto sessionLog = std::make_unique<WatchedLog>(&replaced, &late);
    s.setLog(sessionLog.get());
    // Spread over the time a new thread takes to write its first line.
    std::this_thread::sleep_for(std::chrono::microseconds(cycle % 40 * 50));
    s.setLog(&hubLog);
    replaced.store(true);
    const long written = fileSize(sessionFile.c_str());
    s.close();  // joins the read thread: all it wrote is in
    EXPECT_EQ(written, fileSize(sessionFile.c_str()));
    sessionLog.reset();
  }
  EXPECT_EQ(0, late.load());
}

TEST_F(SerialOnPty, DestroyingAConnectedTransportClosesIt) {
  const int threads = threadCountAtRest();
  const int descriptors = openDescriptorCount();
  {
    Serial s;
    s.configure(kCom3, 115200, "8N1");
    ASSERT_TRUE(s.connect());
  }
  EXPECT_EQ(threads, threadCountSettledAt(threads));
  EXPECT_EQ(descriptors, openDescriptorCount());
  EXPECT_EQ(-1, comHandle(2));
}

TEST_F(SerialOnPty, FlushEmptiesTheRingAndThePort) {
  Serial s;
  s.configure(kCom3, 115200, "8N1");
  ASSERT_TRUE(s.connect());
  ASSERT_TRUE(_pty.send(std::vector<uint8_t>(40, 0x55)));
  uint8_t first[10];
  ASSERT_EQ(10, s.readWait(first, 10));
  s.flush();
  EXPECT_EQ(0, s.available());
  ASSERT_TRUE(_pty.send({1, 2, 3}));
  uint8_t next[3] = {};
  ASSERT_EQ(3, s.readWait(next, 3));
  EXPECT_EQ(1, next[0]);
}

// A clock whose every reading is half a second after the one before, so a
// write that waits for a line nobody drains runs out of time after a few
// passes.
class StridingClock : public Clock {
 public:
  // Starts at the real time, so the log lines go to today's file.
  StridingClock() : _now(clockNowMicros()), _previous(setClock(this)) {}
  ~StridingClock() override { setClock(_previous); }
  int64_t nowMicros() override { return _now.fetch_add(500000); }
  void sleepMicros(int64_t) override {}

 private:
  std::atomic<int64_t> _now;
  Clock* _previous;
};

// The other end stops reading: the write gives up after 3 s in which the
// line took nothing, instead of trying for minutes.
TEST_F(SerialOnPty, AWriteNobodyDrainsGivesUp) {
  TempDir tmp;
  BaseDirScope base(tmp.path());
  const std::vector<uint8_t> big(1 << 20, 0x5A);
  int written = -2;
  {
    Log log("serial");
    Serial s;
    s.configure(kCom3, 115200, "8N1");
    s.setLog(&log);
    ASSERT_TRUE(s.connect());
    {
      StridingClock clock;
      written = s.write(big.data(), static_cast<int>(big.size()));
      s.close();  // the read thread is joined before the clock it reads goes
    }
  }
  EXPECT_GE(written, 0);
  EXPECT_LT(written, static_cast<int>(big.size()));
  EXPECT_NE(std::string::npos, onlyLogText(tmp).find("(the line took nothing for 3 s)"))
      << onlyLogText(tmp);
}

// The recorder hangs up in the middle of a long write: write returns what
// the line took before it, and says so in the log.
TEST_F(SerialOnPty, AWriteThatFailsMidwayReturnsWhatWent) {
  TempDir tmp;
  BaseDirScope base(tmp.path());
  const std::vector<uint8_t> big(1 << 20, 0xA5);
  int written = -2;
  {
    Log log("serial");
    Serial s;
    s.configure(kCom3, 115200, "8N1");
    s.setLog(&log);
    ASSERT_TRUE(s.connect());
    std::thread writer([&] { written = s.write(big.data(), static_cast<int>(big.size())); });
    const std::vector<uint8_t> some = _pty.receive(5000);
    EXPECT_EQ(5000u, some.size());
    _pty.closeMaster();
    writer.join();
    s.close();
  }
  EXPECT_GE(written, 5000);
  EXPECT_LT(written, static_cast<int>(big.size()));
  const std::string line = "INCOMPLETE Serial.write(). want to write=" +
                           std::to_string(big.size() - static_cast<std::size_t>(written)) +
                           "  written=" + std::to_string(written) + "\n";
  EXPECT_NE(std::string::npos, onlyLogText(tmp).find(line)) << onlyLogText(tmp);
}

// A port whose device will not open is said with the device and the reason
// once, however often the serial thread tries it, and again only after it
// has opened in between. A port with no device file says nothing.
TEST(Serial, ALineThatWillNotOpenIsSaidOnceUntilItOpens) {
  TempDir tmp;
  BaseDirScope base(tmp.path());  // the read thread's lines
  PtyPair pty;
  ASSERT_TRUE(pty.ok());
  tmp.write("line/x", "");
  const std::string folder = tmp.file("line");
  const std::string line =
      "Serial.connect(), COM3,115200,8N1 cannot be opened: " + folder + ": Is a directory";
  CaptureLog log("hub");
  Serial s;
  s.configure(kCom3, 115200, "8N1");
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    s.setLog(&log);
    log.lines.clear();
    {
      EnvScope com3("QH_COM3_DEVICE", folder);
      for (int i = 0; i < 3; ++i) EXPECT_FALSE(s.connect());
    }
    EXPECT_EQ(std::vector<std::string>{line}, log.lines);
    EnvScope com3("QH_COM3_DEVICE", pty.slaveName());
    ASSERT_TRUE(s.connect());
    s.close();
  }
}

// A missing device the operator named (a typo in QH_COM<n>_DEVICE) is a
// fault: said once until it opens, in the hub Log and on standard error as
// the other faults of the set-up. A port with nothing there (a slot the
// operator left alone) says nothing.
TEST(Serial, AMissingDeviceIsSaidOnlyWhenTheOperatorNamedIt) {
  TempDir tmp;
  BaseDirScope base(tmp.path());
  const std::string gone = tmp.file("nonexistent7");
  struct Row {
    const char* why;
    const char* unused;  // QH_TEST_UNUSED_SERIAL_DEVICE
    std::string said;    // "" for nothing
  };
  const Row rows[] = {
      {"named by the operator", nullptr,
       "Serial.connect(), COM3,115200,8N1 cannot be opened: " + gone + ": No such file or directory"},
      {"a slot left alone", gone.c_str(), ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    OperatorNotices notices;
    CaptureLog log("serial");
    EnvScope com3("QH_COM3_DEVICE", gone);
    EnvScope unused("QH_TEST_UNUSED_SERIAL_DEVICE", r.unused);
    Serial absent;
    absent.setLog(&log);
    absent.configure(kCom3, 115200, "8N1");
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(absent.connect());
    const std::vector<std::string> said =
        r.said.empty() ? std::vector<std::string>{} : std::vector<std::string>{r.said};
    EXPECT_EQ(said, log.lines);
    EXPECT_EQ(said, notices.hubLog.lines);
    EXPECT_EQ(r.said.empty() ? "" : r.said + "\n", notices.stderrText());
  }
}
