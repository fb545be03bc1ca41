#include "shared/Log.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "shared/fixedText.h"
#include "shared/hubGlobals.h"
#include "shared/miniseedLog.h"
#include "shared/printing.h"
#include "support/FakeClock.h"
#include "support/ScopedTimeZone.h"
#include "support/TempDir.h"
#include "support/modeOverrides.h"

namespace {

constexpr int64_t kApril7 = 1680877925;  // 2023-04-07 14:32:05 UTC (date -u -d @1680877925)

// A clock whose every reading is 1 ms later than the one before, as a busy
// machine's would be between two reads.
class SteppingClock : public Clock {
 public:
  explicit SteppingClock(int64_t startMicros) : _now(startMicros) { _previous = setClock(this); }
  ~SteppingClock() override { setClock(_previous); }
  int64_t nowMicros() override { return _now.fetch_add(1000); }
  void sleepMicros(int64_t micros) override { _now.fetch_add(micros); }

 private:
  std::atomic<int64_t> _now;
  Clock* _previous = nullptr;
};

// Every test logs under its own base folder with printing off, and puts
// the hub's values back afterwards.
class LogTest : public testing::Test {
 protected:
  void SetUp() override {
    copyCut(_savedBase, baseDir);
    _savedMode = runMode;
    _savedPrint = printFlag.load();
    copyCut(baseDir, tmp.path().c_str());
    runMode = kRunModeConsole;
    printFlag.store(0);
  }
  void TearDown() override {
    copyCut(baseDir, _savedBase);
    runMode = _savedMode;
    printFlag.store(_savedPrint);
  }

  std::string logFile(const char* date, const char* name) const {
    return tmp.path() + "log/log." + date + "." + name + ".txt";
  }
  std::string april7(const char* name) const { return readWholeFile(logFile("20230407", name)); }

  TempDir tmp;
  FakeClock clock{kApril7 * 1000000 + 123456};

 private:
  char _savedBase[sizeof baseDir];
  int _savedMode = 0;
  unsigned char _savedPrint = 0;
};

std::string captureStdout(const std::function<void()>& action) {
  testing::internal::CaptureStdout();
  action();
  std::fflush(stdout);
  return testing::internal::GetCapturedStdout();
}

}  // namespace

TEST_F(LogTest, LineFormsByVerbosity) {
  struct Row {
    int verbosity;
    uint32_t id;
    const char* line;
  };
  const Row rows[] = {
      {0, 42, "143205.123 text\n"},
      {-3, 42, "143205.123 text\n"},
      {1, 42, "20230407 143205.123 0000002a text\n"},
      {2, 0xdeadbeef, "20230407 143205.123 deadbeef text\n"},
  };
  ScopedTimeZone zone("Europe/London");  // lines are UTC whatever the zone
  for (const Row& r : rows) {
    SCOPED_TRACE(r.verbosity);
    Log log("lines");
    log.setVerbose(r.verbosity);
    log.setId(r.id);
    char out[Log::kLineSize];
    log.formatLine(out, "text");
    EXPECT_STREQ(r.line, out);
  }
}

TEST_F(LogTest, LongMessagesAreCutWithoutLineEnd) {
  Log log("cut");
  char out[Log::kLineSize];
  const std::string fits(599 - 12, 'f');  // "143205.123 " + message + "\n" = 599
  log.formatLine(out, fits.c_str());
  EXPECT_EQ("143205.123 " + fits + "\n", out);
  const std::string longer(700, 'g');
  log.formatLine(out, longer.c_str());
  EXPECT_EQ(599u, std::strlen(out));
  EXPECT_EQ("143205.123 " + std::string(588, 'g'), out);

  Log::logNow(&log, "%s", longer.c_str());
  EXPECT_EQ("143205.123 " + std::string(588, 'g'), april7("cut"));
}

TEST_F(LogTest, TimeIsReadOnceForALine) {
  Log log("once");
  SteppingClock stepping(kApril7 * 1000000 + 999500);  // 500 µs before the next second
  char out[Log::kLineSize];
  log.formatLine(out, "x");
  // The second and its milliseconds from two readings would give 143205.000.
  EXPECT_STREQ("143205.999 x\n", out);
}

TEST_F(LogTest, FileIsNamedByTheUtcDate) {
  ScopedTimeZone zone("Europe/London");
  clock.set(1680910200LL * 1000000 + 5000);  // 2023-04-07 23:30:00 UTC, 00:30 on the 8th in London
  Log log("miniseed");
  log.println("hello");
  EXPECT_EQ("233000.005 hello\n", april7("miniseed"));
  EXPECT_FALSE(tmp.exists("log/log.20230408.miniseed.txt"));
  EXPECT_EQ(tmp.path() + "log/", log.getLogDir());

  // The next UTC day starts a new file with the next write.
  clock.advance(3600LL * 1000000);
  log.println("next day");
  EXPECT_EQ("003000.005 next day\n", readWholeFile(logFile("20230408", "miniseed")));
}

TEST_F(LogTest, NamesAndDefaults) {
  Log unnamed(nullptr);
  EXPECT_STREQ("log", unnamed.getName());
  EXPECT_EQ(0, unnamed.getVerbose());
  EXPECT_FALSE(unnamed.isVerbose());
  const std::string longName(40, 'n');
  Log named(longName.c_str());
  EXPECT_EQ(std::string(29, 'n'), named.getName());
  named.setName("other");
  EXPECT_STREQ("other", named.getName());
  named.setVerbose(1);
  EXPECT_TRUE(named.isVerbose());
  named.init("again");
  EXPECT_STREQ("again", named.getName());
  EXPECT_EQ(0, named.getVerbose());

  EXPECT_EQ(0, named.secondsSinceLastLine());
  clock.advance(7000000);
  EXPECT_EQ(7, named.secondsSinceLastLine());
  Log::logf(&named, "line");
  EXPECT_EQ(0, named.secondsSinceLastLine());

  Log::logf(nullptr, "ignored %d", 1);
  Log::logNow(nullptr, "ignored");
  Log::logVerbose(nullptr, "ignored");
}

// Session Logs are named from recorder codes: a name that would lead out of
// the log folder, or hold bytes nobody can type, never reaches a path.
TEST_F(LogTest, UnsafeNamesAreRefused) {
  const std::string refusedFile = "log/log.20230407." + std::string(Log::kSafeName) + ".txt";
  const char* const names[] = {"../../../escaped", "a/b", "..", "st\x01a", "st\xe9"};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    std::remove(tmp.file(refusedFile).c_str());
    {
      Log log(name);
      EXPECT_STREQ(Log::kSafeName, log.getName());
      log.println("payload");
    }
    const std::string text = tmp.read(refusedFile);
    EXPECT_NE(std::string::npos, text.find("refused")) << text;
    EXPECT_NE(std::string::npos, text.find("payload")) << text;
    EXPECT_EQ(std::string::npos, text.find('\x01'));
  }
  EXPECT_FALSE(tmp.exists("escaped.txt"));
  EXPECT_FALSE(tmp.exists("log/log.20230407..."));

  Log renamed("fine");
  renamed.setName("x/../y");
  EXPECT_STREQ(Log::kSafeName, renamed.getName());
  renamed.setName("AB01.STA");
  EXPECT_STREQ("AB01.STA", renamed.getName());
}

TEST_F(LogTest, OrdinaryLinesWaitUntilPrintln) {
  {
    Log log("buffered");
    Log::logf(&log, "one %d", 1);
    log.print("two", false);
    EXPECT_FALSE(tmp.exists("log"));
    Log::logNow(&log, "three");
    EXPECT_EQ("143205.123 one 1\n143205.123 two\n143205.123 three\n", april7("buffered"));
    Log::logf(&log, "four");
    EXPECT_EQ("143205.123 one 1\n143205.123 two\n143205.123 three\n", april7("buffered"));
  }
  // Destruction writes what was still pending.
  EXPECT_EQ("143205.123 one 1\n143205.123 two\n143205.123 three\n143205.123 four\n",
            april7("buffered"));
}

// A session Log named like the hub Log writes through it until the recorder
// names the session: the one file keeps its lines in time order, whichever
// Log buffered a line and whichever wrote at once. Renamed, the session
// writes its own file again and no longer flushes the hub's lines.
TEST_F(LogTest, ALogSharingAnothersFileKeepsTheTimeOrder) {
  Log hub("qh");
  {
    Log session("qh");
    session.setVerbose(1);  // its lines keep their own form
    session.setId(0x2a);
    session.shareFileOf(&hub);
    hub.print("hub waits", false);
    clock.advance(1000);
    session.print("session waits", false);
    EXPECT_FALSE(tmp.exists("log"));
    clock.advance(1000);
    session.println("session at once");
    EXPECT_EQ("143205.123 hub waits\n20230407 143205.124 0000002a session waits\n"
              "20230407 143205.125 0000002a session at once\n",
              april7("qh"));

    session.print("before the name", false);
    session.setName("STA.01000001");
    session.print("own line", false);
    hub.println("hub now");
    session.println(nullptr);
  }
  EXPECT_EQ("143205.123 hub waits\n20230407 143205.124 0000002a session waits\n"
            "20230407 143205.125 0000002a session at once\n"
            "20230407 143205.125 0000002a before the name\n143205.125 hub now\n",
            april7("qh"));
  EXPECT_EQ("20230407 143205.125 0000002a own line\n", april7("STA.01000001"));
}

TEST_F(LogTest, VerbosityTwoWritesEveryLine) {
  Log log("eager");
  log.setVerbose(2);
  Log::logf(&log, "at once");
  EXPECT_EQ("20230407 143205.123 00000000 at once\n", april7("eager"));
}

TEST_F(LogTest, VerboseOnlyLinesNeedVerbosity) {
  printFlag.store(1);
  Log log("verbose");
  const std::string quiet = captureStdout([&] {
    Log::logVerbose(&log, "hidden %d", 1);
    log.printVerbose("hidden 2");
    log.println(nullptr);
  });
  EXPECT_EQ("", quiet);
  EXPECT_FALSE(tmp.exists("log"));  // nothing to write opens no file

  log.setVerbose(1);
  log.setId(7);
  const std::string shown = captureStdout([&] {
    Log::logVerbose(&log, "shown %d", 1);
    log.println(nullptr);
  });
  EXPECT_EQ("20230407 143205.123 00000007 shown 1\n", shown);
  EXPECT_EQ("20230407 143205.123 00000007 shown 1\n", april7("verbose"));
}

TEST_F(LogTest, EchoFollowsThePrintSwitch) {
  Log log("echo");
  printFlag.store(1);
  EXPECT_EQ("143205.123 on\n", captureStdout([&] { Log::logf(&log, "on"); }));
  EXPECT_EQ("143205.123 now\n", captureStdout([&] { Log::logNow(&log, "now"); }));
  printFlag.store(0);
  EXPECT_EQ("", captureStdout([&] {
              Log::logf(&log, "off");
              Log::logNow(&log, "quiet");
            }));
  EXPECT_EQ("143205.123 on\n143205.123 now\n143205.123 off\n143205.123 quiet\n", april7("echo"));
}

TEST_F(LogTest, PendingTextFlushesBeforeItOverflows) {
  // Short lines are "143205.123 " + message + "\n": 12 bytes more than the message.
  struct Row {
    const char* why;
    int fillLines;        // lines of fillLength bytes put first
    int fillLength;
    int lastLength;       // length of the line that arrives then
    bool writtenAtOnce;
  };
  const Row rows[] = {
      {"4090 pending and a short line", 10, 409, 12, true},
      {"a line that leaves exactly 3 bytes free waits", 10, 408, 13, false},
      {"a line that leaves 2 bytes free is written", 10, 408, 14, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    TempDir base;
    copyCut(baseDir, base.path().c_str());
    std::string expected;
    {
      Log log("burst");
      for (int i = 0; i < r.fillLines; ++i) {
        const std::string message(static_cast<std::size_t>(r.fillLength - 12), static_cast<char>('a' + i));
        log.print(message.c_str(), false);
        expected += "143205.123 " + message + "\n";
      }
      EXPECT_FALSE(base.exists("log"));
      const std::string last(static_cast<std::size_t>(r.lastLength - 12), 'Z');
      log.print(last.c_str(), false);
      expected += "143205.123 " + last + "\n";
      const std::string now = readWholeFile(base.path() + "log/log.20230407.burst.txt");
      EXPECT_EQ(r.writtenAtOnce ? expected : std::string(), now);
    }
    EXPECT_EQ(expected, readWholeFile(base.path() + "log/log.20230407.burst.txt"));
  }
}

TEST_F(LogTest, UnwritableFileKeepsPendingForTheNextWrite) {
  tmp.write("blocker", "a file where the base folder should be");
  const std::string badBase = tmp.path() + "blocker/";
  copyCut(baseDir, badBase.c_str());
  Log log("stuck");
  Log::logf(&log, "kept");
  // Printed whatever the print switch says.
  EXPECT_EQ("cannot write the log " + badBase + "log/log.20230407.stuck.txt: Not a directory\n",
            captureStdout([&] { Log::logNow(&log, "lost"); }));
  // Said once until a write succeeds: the hub retries every second.
  EXPECT_EQ("", captureStdout([&] { log.println(nullptr); }));

  copyCut(baseDir, tmp.path().c_str());
  Log::logNow(&log, "back");
  EXPECT_EQ("143205.123 kept\n143205.123 back\n", april7("stuck"));
  copyCut(baseDir, badBase.c_str());
  EXPECT_EQ("cannot write the log " + badBase + "log/log.20230407.stuck.txt: Not a directory\n",
            captureStdout([&] { Log::logNow(&log, "lost again"); }));
}

// A log folder the Log may not make (a service user in a base folder root
// owns) is said with that reason, not with the open that followed it.
TEST_F(LogTest, ALogFolderThatCannotBeMadeGivesItsOwnReason) {
  const std::string locked = tmp.path() + "locked/";
  ASSERT_EQ(0, mkdir(locked.c_str(), 0555));
  const std::string said = tmp.path() + "said.txt";
  std::fflush(nullptr);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (!dropModeOverrides() || std::freopen(said.c_str(), "w", stdout) == nullptr) _exit(200);
    copyCut(baseDir, locked.c_str());
    Log log("locked");
    Log::logNow(&log, "lost");
    Log::logNow(&log, "said once");
    std::fflush(stdout);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ("cannot write the log " + locked + "log/log.20230407.locked.txt: Permission denied\n",
            readWholeFile(said));
}

TEST_F(LogTest, NewFilesIgnoreTheUmask) {
  const mode_t old = umask(077);
  {
    Log log("modes");
    log.println("x");
  }
  umask(old);
  struct stat st;
  ASSERT_EQ(0, stat(logFile("20230407", "modes").c_str(), &st));
  EXPECT_EQ(0666u, st.st_mode & 0777);
  ASSERT_EQ(0, stat((tmp.path() + "log").c_str(), &st));
  EXPECT_EQ(0777u, st.st_mode & 0777);
}

TEST_F(LogTest, PurgeRunsOnEvery1002ndWriteWithTheRunModesAge) {
  struct Row {
    int mode;
    bool removed;
  };
  // The old file's status-change time is the real now; the clock is moved
  // three days past it, so it is older than 2 days but not than 14.
  const Row rows[] = {{kRunModePi, true}, {kRunModeConsole, false}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.mode);
    TempDir base;
    copyCut(baseDir, base.path().c_str());
    runMode = r.mode;
    base.write("log/log.20200101.other.txt", "old");
    struct stat st;
    ASSERT_EQ(0, stat((base.path() + "log/log.20200101.other.txt").c_str(), &st));
    clock.setSeconds(st.st_ctime + 3 * 86400 + 60);

    Log log("purging");
    log.setVerbose(2);
    for (int i = 0; i < 1001; ++i) Log::logf(&log, "line %d", i);
    EXPECT_TRUE(base.exists("log/log.20200101.other.txt"));
    Log::logf(&log, "line 1001");
    EXPECT_EQ(!r.removed, base.exists("log/log.20200101.other.txt"));
    // println does not count toward the purge.
    base.write("log/log.20200101.other.txt", "old again");
    for (int i = 0; i < 1100; ++i) log.println("p");
    EXPECT_TRUE(base.exists("log/log.20200101.other.txt"));
  }
}

TEST_F(LogTest, ThreadsShareOneLogWithoutLosingLines) {
  constexpr int kThreads = 4;
  constexpr int kLines = 500;
  {
    Log log("threads");
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&log, t] {
        for (int i = 0; i < kLines; ++i) {
          if (i % 100 == 99) {
            Log::logNow(&log, "thread %d now %d", t, i);
          } else {
            Log::logf(&log, "thread %d line %d", t, i);
          }
        }
      });
    }
    for (std::thread& th : threads) th.join();
  }
  std::istringstream in(april7("threads"));
  const std::regex form("143205\\.123 thread [0-3] (line|now) [0-9]+");
  std::vector<int> count(kThreads, 0);
  std::string line;
  int total = 0;
  while (std::getline(in, line)) {
    ASSERT_TRUE(std::regex_match(line, form)) << line;
    ++count[line[18] - '0'];
    ++total;
  }
  EXPECT_EQ(kThreads * kLines, total);
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(kLines, count[t]) << t;
}

TEST_F(LogTest, MiniseedMessagesGoToTheGlobalLogAtOnce) {
  miniseedLog.init("miniseed");
  msLogPrint("ms: record too short");
  msLogPrint(nullptr);
  EXPECT_EQ("143205.123 ms: record too short\n", april7("miniseed"));
}
