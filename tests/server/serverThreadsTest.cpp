#include "server/serverThreads.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "server/QhProps.h"
#include "server/sessionRegistry.h"
#include "shared/Serial.h"
#include "support/BaseDirScope.h"
#include "support/ConsoleCapture.h"
#include "support/EnvScope.h"
#include "support/FakeClock.h"
#include "support/FakeIO.h"
#include "support/HubProcess.h"
#include "support/PtyPair.h"
#include "support/RecorderSim.h"
#include "support/TempDir.h"
#include "support/receiveWithin.h"
#include "support/waitFor.h"

namespace {

// What the stand-in sessions do, set by each test before they start.
struct StandInControl {
  std::mutex mutex;                  // guards everything below
  std::condition_variable changed;
  int running = 0;                   // sessions inside run()
  int started = 0;                   // sessions that entered run()
  bool release = false;              // running sessions may end
  int64_t lastsMicros = 0;           // fake time a session lasts
  int64_t stepMicros = 0;            // the wall clock is stepped by this during a session
  FakeClock* clock = nullptr;

  void reset(FakeClock* c) {
    std::lock_guard<std::mutex> lock(mutex);
    running = started = 0;
    release = false;
    lastsMicros = stepMicros = 0;
    clock = c;
  }
  void releaseAll() {
    std::lock_guard<std::mutex> lock(mutex);
    release = true;
    changed.notify_all();
  }
  bool waitStarted(int n) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(10), [&] { return started >= n; });
  }
};
StandInControl control;

// A session that greets the recorder with one byte, runs until the test
// releases it (at most 10 s), and lasts lastsMicros of fake time.
class StandInSession {
 public:
  int init(IO* io, QhProps*, GapsTable*, Log* log) {
    _io = io;
    Log::logf(log, "stand-in init");
    return 1;
  }
  void run() {
    const uint8_t hello = 'S';
    _io->write(&hello, 1);
    std::unique_lock<std::mutex> lock(control.mutex);
    ++control.running;
    ++control.started;
    control.changed.notify_all();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!control.release && std::chrono::steady_clock::now() < deadline) {
      control.changed.wait_for(lock, std::chrono::milliseconds(5));
    }
    --control.running;
    if (control.clock != nullptr) {
      control.clock->advance(control.lastsMicros);
      control.clock->step(control.stepMicros);
    }
  }

 private:
  IO* _io = nullptr;
};

void* standInTask(void* args) {
  return connectionThreadMain<StandInSession>(args);
}

bool contains(const std::vector<int64_t>& v, int64_t x) {
  return std::find(v.begin(), v.end(), x) != v.end();
}

class ServerThreadsTest : public ::testing::Test {
 protected:
  void SetUp() override { control.reset(&clock); }
  void TearDown() override {
    control.releaseAll();
    EXPECT_TRUE(waitFor([] { return liveConnectionThreads() == 0; }, 10));
    control.reset(nullptr);
  }
  // The hub Log's text, once every Log of the test has written out.
  std::string logText() { return onlyLogText(tmp); }

  TempDir tmp;
  BaseDirScope base{tmp.path()};
  QuietConsole quiet;
  FakeClock clock;
};

}  // namespace

TEST(ServerThreadsClose, DurationLines) {
  struct Row {
    long seconds;
    const char* line;
  };
  const Row rows[] = {
      {0, "CLOSE     0 secs"},
      {10, "CLOSE     10 secs"},
      {119, "CLOSE     119 secs"},
      {120, "CLOSE     2 minutes"},
      {7199, "CLOSE     119 minutes"},
      {7200, "CLOSE     2 hours, 0 minutes"},
      {86399, "CLOSE     23 hours, 59 minutes"},
      {86400, "CLOSE     1 days, 0 hours"},
      {90061, "CLOSE     1 days, 1 hours"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.seconds);
    char out[kCloseLineSize];
    formatCloseLine(out, r.seconds);
    EXPECT_STREQ(r.line, out);
  }
}

// A session is timed from the end of its init, whatever the wall clock did
// meanwhile; a short one holds its thread 30 s more and still reports its
// own length. Afterwards the transport points at the hub Log again, never
// at the session Log that is gone.
TEST_F(ServerThreadsTest, ShortSessionHoldsItsThreadAndLogsItsLength) {
  struct Row {
    int64_t lasts;
    const char* line;
    bool held;
    int64_t step;  // the wall clock stepped during the session
  };
  const Row rows[] = {
      {10000000, "CLOSE     10 secs", true, 0},
      {59000000, "CLOSE     59 secs", true, 0},
      {60000000, "CLOSE     60 secs", false, 0},
      {7200000000, "CLOSE     2 hours, 0 minutes", false, 0},
      {10000000, "CLOSE     10 secs", true, 3600000000},
      {7200000000, "CLOSE     2 hours, 0 minutes", false, -3600000000},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    TempDir dir;
    BaseDirScope here(dir.path());
    FakeIO io;
    {
      Log hubLog("qh");
      QhProps props;
      control.lastsMicros = r.lasts;
      control.stepMicros = r.step;
      control.release = true;
      clock.clearSleeps();
      runConnection<StandInSession>(new ServerTaskArgs{&io, nullptr, &hubLog, &props, false, nullptr});
      EXPECT_EQ(r.held, contains(clock.sleeps(), 30000000));
      EXPECT_EQ(&hubLog, io.getLog());
      io.setLog(nullptr);
    }
    const std::string log = onlyLogText(dir);
    EXPECT_NE(std::string::npos, log.find(" Thread start Client [FakeIO]\n"));
    EXPECT_NE(std::string::npos, log.find(std::string(" ") + r.line + "\n")) << log;
    EXPECT_NE(std::string::npos, log.find(" closePthread [void* serverTask(void*)]\n"));
  }
}

// Ten recorders on one port get ten connection threads at once; each socket
// is closed when its session ends.
TEST_F(ServerThreadsTest, TenRecordersOnOnePortAtOnce) {
  Log hubLog("qh");
  QhProps props;
  Socket listening;
  listening.init();
  ASSERT_EQ(0, listening.bindAndListen(0, INADDR_LOOPBACK));
  ServerTaskArgs listener{&listening, nullptr, &hubLog, &props, false, standInTask};

  std::vector<int> clients;
  for (int i = 0; i < 10; ++i) {
    clients.push_back(recorderSim::Recorder::connectTcp(listening.getPort()));
    ASSERT_GE(clients.back(), 0);
    ASSERT_TRUE(acceptConnection(&listener));
  }
  ASSERT_TRUE(control.waitStarted(10));
  {
    std::lock_guard<std::mutex> lock(control.mutex);
    EXPECT_EQ(10, control.running);
  }
  EXPECT_EQ(10, liveConnectionThreads());
  for (int fd : clients) EXPECT_EQ(std::vector<uint8_t>{'S'}, receiveWithin(fd, 1, 3000));
  control.releaseAll();
  ASSERT_TRUE(waitFor([] { return liveConnectionThreads() == 0; }, 10));
  for (int fd : clients) {
    EXPECT_TRUE(receiveWithin(fd, 1, 3000).empty());  // the hub closed its end
    close(fd);
  }
}

// Above the limit of live connection threads a connection is refused like a
// failed thread creation: a log line, the socket closed, a 3 s pause.
TEST_F(ServerThreadsTest, ConnectionLimit) {
  const int saved = setConnectionThreadLimit(2);
  {
    Log hubLog("qh");
    QhProps props;
    Socket listening;
    listening.init();
    ASSERT_EQ(0, listening.bindAndListen(0, INADDR_LOOPBACK));
    ServerTaskArgs listener{&listening, nullptr, &hubLog, &props, false, standInTask};

    const int a = recorderSim::Recorder::connectTcp(listening.getPort());
    const int b = recorderSim::Recorder::connectTcp(listening.getPort());
    const int c = recorderSim::Recorder::connectTcp(listening.getPort());
    ASSERT_TRUE(acceptConnection(&listener));
    ASSERT_TRUE(acceptConnection(&listener));
    ASSERT_TRUE(control.waitStarted(2));
    clock.clearSleeps();
    EXPECT_FALSE(acceptConnection(&listener));
    EXPECT_TRUE(contains(clock.sleeps(), 3000000));  // beside the read threads' passes
    EXPECT_TRUE(receiveWithin(c, 1, 3000).empty());
    EXPECT_EQ(2, liveConnectionThreads());

    control.releaseAll();
    ASSERT_TRUE(waitFor([] { return liveConnectionThreads() == 0; }, 10));
    // Room again: the next connection gets its thread.
    const int d = recorderSim::Recorder::connectTcp(listening.getPort());
    EXPECT_TRUE(acceptConnection(&listener));
    ASSERT_TRUE(waitFor([] { return liveConnectionThreads() == 0; }, 10));
    for (int fd : {a, b, c, d}) close(fd);
  }
  setConnectionThreadLimit(saved);
  EXPECT_NE(std::string::npos,
            logText().find(" Could not create Server Thread [127.0.0.1] err=11 errno=0\n"));
}

// A port of the range that cannot be bound is reported on standard output
// and skipped; the others are served. The listeners never end, so what they
// use is never freed, as in the hub.
TEST_F(ServerThreadsTest, OneUnbindablePortInARange) {
  int first = 0;
  int blocker = -1;
  for (int tries = 0; tries < 50 && blocker < 0; ++tries) {
    first = HubProcess::freeLoopbackPort();
    if (first <= 0 || first > 65000) continue;
    // Hold the middle port, and make sure the outer two are free.
    blocker = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(static_cast<uint16_t>(first + 1));
    if (bind(blocker, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(blocker, 1) != 0) {
      close(blocker);
      blocker = -1;
      continue;
    }
    const int probe = socket(AF_INET, SOCK_STREAM, 0);
    addr.sin_port = htons(static_cast<uint16_t>(first + 2));
    const bool free2 = bind(probe, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    close(probe);
    if (!free2) {
      close(blocker);
      blocker = -1;
    }
  }
  ASSERT_GE(blocker, 0);

  static Log* hubLog = new Log("qh");
  static QhProps* props = new QhProps();
  static Socket* sockets = new Socket[3];
  // The listeners read the clock before every accept and outlive the test,
  // so the fake clock they see must outlive it too.
  static FakeClock* lasting = new FakeClock();
  (void)lasting;
  PrintCapture out(0);
  const int attempted =
      startSocketThreads(sockets, static_cast<uint16_t>(first), 3, props, hubLog, nullptr, standInTask);
  const std::string printed = out.text();
  EXPECT_EQ(2, attempted);
  EXPECT_NE(std::string::npos,
            printed.find("FAILED binding to port " + std::to_string(first + 1) + ".  result=-"))
      << printed;

  for (int port : {first, first + 2}) {
    SCOPED_TRACE(port);
    const int fd = recorderSim::Recorder::connectTcp(port);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(std::vector<uint8_t>{'S'}, receiveWithin(fd, 1, 5000));
    close(fd);
  }
  close(blocker);
  control.releaseAll();
  ASSERT_TRUE(waitFor([] { return liveConnectionThreads() == 0; }, 10));
}

TEST_F(ServerThreadsTest, BadPortRange) {
  PrintCapture out(0);
  EXPECT_EQ(-1, startSocketThreads(nullptr, 58772, -1, nullptr, nullptr, nullptr));
  EXPECT_EQ("Bad port range. 58772 to 58770.\n", out.text());
}

// A COM slot whose device is missing is tried again every 10 to 14 s; on a
// pseudo-terminal a session runs and is joined before the port is closed;
// "serialenabled" 0 stops the reopening after the next pause.
TEST_F(ServerThreadsTest, SerialPortRetriesRunsAndStops) {
  PtyPair line;
  ASSERT_TRUE(line.ok());
  EnvScope device("QH_COM1_DEVICE", tmp.file("no-such-device"));
  tmp.write("settings/quarnelhub.props", "serialenabled=1\n");
  Log hubLog("qh");
  QhProps props;
  props.load(tmp.file("settings/quarnelhub.props").c_str());
  Serial serial;
  serial.configure(Serial::portName(0), 115200, "8N1");
  control.release = true;
  SerialTaskState state =
      startSerialState(new ServerTaskArgs{&serial, nullptr, &hubLog, &props, true, standInTask});

  for (int pass = 0; pass < 3; ++pass) {
    clock.clearSleeps();
    EXPECT_FALSE(serialPass(state));
    const std::vector<int64_t> sleeps = clock.sleeps();
    ASSERT_EQ(1u, sleeps.size());
    EXPECT_GE(sleeps[0], 10000000);
    EXPECT_LE(sleeps[0], 14000000);
  }

  setenv("QH_COM1_DEVICE", line.slaveName().c_str(), 1);
  EXPECT_TRUE(serialPass(state));
  EXPECT_EQ(std::vector<uint8_t>{'S'}, line.receive(1));
  EXPECT_FALSE(serial.isConnected());
  EXPECT_EQ(1, control.started);
  EXPECT_EQ(0, liveConnectionThreads());

  // Switched off while the port is in use: the running pass still ran, the
  // next one opens nothing.
  tmp.write("settings/quarnelhub.props", "serialenabled=0\n");
  const time_t later = time(nullptr) + 5;
  utimbuf times{later, later};
  utime(tmp.file("settings/quarnelhub.props").c_str(), &times);
  EXPECT_TRUE(serialPass(state));
  EXPECT_FALSE(state.enabled);
  EXPECT_FALSE(serialPass(state));
  EXPECT_EQ(2, control.started);
}

// Once the hub's shutdown flush has begun, no session starts any more: a
// new TCP connection is closed at once and a serial port is not opened.
TEST_F(ServerThreadsTest, NoSessionStartsOnceTheHubCloses) {
  PtyPair line;
  ASSERT_TRUE(line.ok());
  EnvScope device("QH_COM1_DEVICE", line.slaveName());
  {
    Log hubLog("qh");
    QhProps props;
    Socket listening;
    listening.init();
    ASSERT_EQ(0, listening.bindAndListen(0, INADDR_LOOPBACK));
    ServerTaskArgs listener{&listening, nullptr, &hubLog, &props, false, standInTask};
    Serial serial;
    serial.configure(Serial::portName(0), 115200, "8N1");
    control.release = true;
    SerialTaskState state =
        startSerialState(new ServerTaskArgs{&serial, nullptr, &hubLog, &props, true, standInTask});

    flushLiveSessions(kShutdownFlushMicros);  // no session yet: the flush begins and ends
    const int fd = recorderSim::Recorder::connectTcp(listening.getPort());
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(acceptConnection(&listener));
    EXPECT_TRUE(receiveWithin(fd, 1, 3000).empty());  // closed, no greeting
    close(fd);
    EXPECT_FALSE(serialPass(state));
    EXPECT_FALSE(serial.isConnected());
    EXPECT_EQ(0, control.started);
    forgetFlushForTests();
  }
  EXPECT_NE(std::string::npos,
            logText().find(" socketServerThread(), hub closing: connection from 127.0.0.1 closed\n"))
      << logText();
}
