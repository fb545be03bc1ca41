#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/HubGlobalsGuard.h"
#include "support/HubProcess.h"
#include "support/RecorderSim.h"
#include "support/TempDir.h"
#include "support/folderNames.h"
#include "support/longTests.h"
#include "support/waitFor.h"

// The hub as an operator meets it: mistakes in the properties file, a second
// hub started in the same folder, --help, and the hub Log tailed while
// recorders connect.

namespace {

constexpr double kStartSeconds = 20;       // deadline for a hub's start-up lines
constexpr char kServesNothing[] =
    "QuarnelHub serves nothing: no TCP port listens and no serial port is open";

// One hub's folder: the base folder "work/" with its properties, and the
// file that takes its standard output and error.
struct HubFolder {
  explicit HubFolder(const std::string& props) {
    tmp.write("work/settings/quarnelhub.props", props);
    work = tmp.file("work/");
  }
  std::string output() const { return tmp.read("output.txt"); }
  std::string hubLog() const { return readLogs(work, "qh"); }
  bool waitForLog(const std::string& text, double seconds = kStartSeconds) const {
    return waitFor([&] { return hubLog().find(text) != std::string::npos; }, seconds,
                   std::chrono::milliseconds(50));
  }
  TempDir tmp;
  std::string work;
};

// How often text occurs in s.
size_t occurrences(const std::string& s, const std::string& text) {
  size_t n = 0;
  for (size_t at = s.find(text); at != std::string::npos; at = s.find(text, at + 1)) ++n;
  return n;
}

// The stamps "HHMMSS.mmm" that start the lines of a short-form log, in file
// order; lines that continue a message over several lines have none.
std::vector<std::string> lineStamps(const std::string& log) {
  std::vector<std::string> stamps;
  size_t start = 0;
  while (start < log.size()) {
    size_t end = log.find('\n', start);
    if (end == std::string::npos) end = log.size();
    const std::string line = log.substr(start, end - start);
    bool stamped = line.size() > 11 && line[6] == '.' && line[10] == ' ';
    for (size_t i = 0; stamped && i < 10; ++i) {
      if (i != 6 && (line[i] < '0' || line[i] > '9')) stamped = false;
    }
    if (stamped) stamps.push_back(line.substr(0, 10));
    start = end + 1;
  }
  return stamps;
}

}  // namespace

// Port keys that are not a whole number in 1..65535, and ranges of more
// than 1000 ports, start no listener: a line names the key and value on
// standard output and in the hub Log, and with no serial port either the
// hub says it serves nothing. A bad "timeout" falls back to 30 s with one
// line in the hub Log; the listener runs.
TEST(OperatorProcess, BadPortsAndTimeoutsAreSaidAtStart) {
  if (!longTestsEnabled()) GTEST_SKIP() << "plain build only";
  const int port = HubProcess::freeLoopbackPort();
  ASSERT_GT(port, 0);
  const std::string p = std::to_string(port);
  const std::string notWhole = " is not a whole number in 1..65535: no TCP port listens.";
  struct Row {
    std::string props;
    std::string line;  // on standard output and in the hub Log; for a timeout in the log only
    bool listens;      // on port
  };
  const Row rows[] = {
      {"portlow=-5\n", "Bad port range. portlow=-5" + notWhole, false},
      {"portlow=0\n", "Bad port range. portlow=0" + notWhole, false},
      {"portlow=abc\n", "Bad port range. portlow=abc" + notWhole, false},
      {"port=abc\n", "Bad port range. port=abc" + notWhole, false},
      {"portlow=99999\n", "Bad port range. portlow=99999" + notWhole, false},
      {"portlow=" + p + "\nporthigh=4000000000\n", "Bad port range. porthigh=4000000000" + notWhole,
       false},
      {"portlow=2000\nporthigh=3999\n",
       "Bad port range. portlow=2000 porthigh=3999 are 2000 ports, more than 1000: no TCP port listens.",
       false},
      {"portlow=" + p + "\nporthigh=" + p + "\ntimeout=0\n",
       "timeout=0 is not a whole number of seconds above 0: 30 s used", true},
      {"portlow=" + p + "\nporthigh=" + p + "\ntimeout=-5\n",
       "timeout=-5 is not a whole number of seconds above 0: 30 s used", true},
      {"portlow=" + p + "\nporthigh=" + p + "\ntimeout=abc\n",
       "timeout=abc is not a whole number of seconds above 0: 30 s used", true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.props);
    HubFolder folder(r.props);
    HubProcess hub(folder.work, folder.tmp.file("output.txt"));
    ASSERT_GT(hub.pid(), 0);
    ASSERT_TRUE(folder.waitForLog(" " + r.line + "\n")) << folder.output() << folder.hubLog();
    if (r.listens) {
      ASSERT_TRUE(folder.waitForLog(" Socket Thread created port = " + p + " "));
      const int fd = recorderSim::Recorder::connectTcp(port);
      EXPECT_GE(fd, 0);
      if (fd >= 0) close(fd);
      EXPECT_EQ(std::string::npos, folder.output().find(r.line));
    } else {
      ASSERT_TRUE(folder.waitForLog(std::string(" ") + kServesNothing + "\n")) << folder.hubLog();
      const std::string out = folder.output();
      EXPECT_NE(std::string::npos, out.find(r.line + "\n")) << out;
      EXPECT_NE(std::string::npos, out.find(std::string(kServesNothing) + "\n")) << out;
      EXPECT_EQ(std::string::npos, folder.hubLog().find("Socket Thread created")) << folder.hubLog();
    }
    // One line, not one per reader of the key.
    const std::string log = folder.hubLog();
    EXPECT_EQ(log.find(r.line), log.rfind(r.line)) << log;
  }
}

// A second hub started in a running hub's folder says so on standard error
// and ends with status 2 before touching anything: the first hub's station
// markers stay, no drive folder C: is made for the second's missing user
// profile, and the shutdown file written afterwards stops the first.
TEST(OperatorProcess, ASecondHubInTheSameFolderEndsAtOnce) {
  if (!longTestsEnabled()) GTEST_SKIP() << "plain build only";
  const int port = HubProcess::freeLoopbackPort();
  ASSERT_GT(port, 0);
  const std::string p = std::to_string(port);
  HubFolder folder("portlow=" + p + "\nporthigh=" + p + "\n");
  // The first with a user profile, so that it makes no C: itself.
  HubProcess first(folder.work, folder.tmp.file("output.txt"), {}, folder.tmp.file("User"));
  ASSERT_GT(first.pid(), 0);
  ASSERT_TRUE(folder.waitForLog("verbose=0\nbackfill=1\n")) << folder.output();
  // A recorder of the first hub, connected now.
  folder.tmp.write("work/transactions/sites/NZ/WEL.01000abc", "");
  std::vector<std::string> before = namesIn(folder.work);
  std::sort(before.begin(), before.end());

  HubProcess second(folder.work, folder.tmp.file("second.txt"));
  ASSERT_GT(second.pid(), 0);
  EXPECT_EQ(2, second.waitForExit(std::chrono::seconds(20)));
  char shown[PATH_MAX];
  ASSERT_NE(nullptr, realpath(folder.work.c_str(), shown));
  EXPECT_EQ("another QuarnelHub runs in " + std::string(shown) + " (pid " +
                std::to_string(first.pid()) + ")\n",
            folder.tmp.read("second.txt"));
  EXPECT_TRUE(folder.tmp.exists("work/transactions/sites/NZ/WEL.01000abc"));
  EXPECT_EQ(1u, occurrences(folder.hubLog(), " quarnelhub\nportlow=")) << folder.hubLog();
  EXPECT_FALSE(folder.tmp.exists("work/C:"));
  std::vector<std::string> after = namesIn(folder.work);
  std::sort(after.begin(), after.end());
  EXPECT_EQ(before, after);

  folder.tmp.write("work/shutdown", "");
  EXPECT_EQ(1, first.waitForExit(std::chrono::seconds(30))) << folder.output();
  EXPECT_FALSE(folder.tmp.exists("work/shutdown"));
  EXPECT_NE(std::string::npos, folder.hubLog().find(" shutdown file found\n"));
}

// --help and -h print the usage on standard output and end with status 0;
// the working folder stays as it was.
TEST(OperatorProcess, HelpPrintsTheUsageAndMakesNothing) {
  for (const char* word : {"--help", "-h"}) {
    SCOPED_TRACE(word);
    HubFolder folder("");
    HubProcess hub(folder.work, folder.tmp.file("output.txt"), {}, "", {word});
    ASSERT_GT(hub.pid(), 0);
    EXPECT_EQ(0, hub.waitForExit(std::chrono::seconds(20)));
    const std::string out = folder.output();
    EXPECT_EQ(0u, out.find("Usage: quarnelhub")) << out;
    for (const char* part : {"--pi", "--tavorin", "--winservice", "--version", "--history",
                             "settings/quarnelhub.props", "shutdown", "SIGTERM", "SIGHUP",
                             "Exit status:\n  0  ", "\n  1  ", "\n  2  "}) {
      EXPECT_NE(std::string::npos, out.find(part)) << part;
    }
    EXPECT_EQ(std::vector<std::string>{"settings"}, namesIn(folder.work));
    EXPECT_EQ(std::vector<std::string>{"quarnelhub.props"}, namesIn(folder.work + "settings"));
  }
}

// At verbosity 0 a connecting recorder's "Thread start Client" line reaches
// the hub Log's file while the recorder is still connected, and the file's
// lines, the session's among them, stay in time order.
TEST(OperatorProcess, TheHubLogIsWrittenWhileRecordersConnect) {
  if (!longTestsEnabled()) GTEST_SKIP() << "plain build only";
  const int port = HubProcess::freeLoopbackPort();
  ASSERT_GT(port, 0);
  const std::string p = std::to_string(port);
  HubFolder folder("portlow=" + p + "\nporthigh=" + p + "\nverbose=0\n");
  HubProcess hub(folder.work, folder.tmp.file("output.txt"));
  ASSERT_GT(hub.pid(), 0);
  ASSERT_TRUE(folder.waitForLog("verbose=0\nbackfill=1\n")) << folder.output();
  size_t connected = 0;
  for (uint32_t serial : {0x01000abcu, 0x01000abdu}) {
    int fd = -1;
    // The listener starts just after the configuration lines.
    ASSERT_TRUE(waitFor([&] { return (fd = recorderSim::Recorder::connectTcp(port)) >= 0; }, 10,
                        std::chrono::milliseconds(50)));
    recorderSim::Recorder recorder(fd, serial);
    ASSERT_TRUE(recorder.waitLinked(20)) << folder.output();
    ++connected;
    EXPECT_TRUE(waitFor(
        [&] { return occurrences(folder.hubLog(), " Thread start Client [") == connected; }, 15,
        std::chrono::milliseconds(50)))
        << folder.hubLog();
  }
  const std::vector<std::string> stamps = lineStamps(folder.hubLog());
  ASSERT_FALSE(stamps.empty());
  for (size_t i = 1; i < stamps.size(); ++i) {
    EXPECT_LE(stamps[i - 1], stamps[i]) << "line " << i << " of\n" << folder.hubLog();
  }
}

// A properties file the hub cannot follow is said at start. A template that
// every archive would refuse stops the start with status 2 and serves
// nothing; a byte order mark is skipped; a key given again, a key the hub
// does not read and a switch out of its range each get one line on
// standard output and in the hub Log, naming what the operator wrote and
// what the hub uses, and the hub runs.
TEST(OperatorProcess, APropertiesFileTheHubCannotFollowIsSaidAtStart) {
  if (!longTestsEnabled()) GTEST_SKIP() << "plain build only";
  const int port = HubProcess::freeLoopbackPort();
  ASSERT_GT(port, 0);
  const std::string p = std::to_string(port);
  const std::string ports = "portlow=" + p + "\nporthigh=" + p + "\n";
  struct Row {
    std::string props;
    std::string line;  // on standard output (error for a refusal) and in the hub Log; "" for none
    bool starts;
  };
  const Row rows[] = {
      {ports + "archive1=archive/../../elsewhere/%S/%Y/%M/%D/%H/%Y%M%D_%H%m_%S\n",
       "QhProps, template archive1=archive/../../elsewhere/%S/%Y/%M/%D/%H/%Y%M%D_%H%m_%S refused: "
       "its \"..\" path element leads out of the folders it names; the hub does not start",
       false},
      {ports + "archive1=\n", "", true},
      {"\xEF\xBB\xBF" + ports, "", true},
      {ports + "portlow=58772\n", "portlow=58772 is given again: the first, portlow=" + p + ", is used.",
       true},
      {ports + "portlo=5000\n", "portlo=5000 is not a key the hub reads: ignored.", true},
      {ports + "PortLow=5000\n",
       "PortLow=5000 is not a key the hub reads (keys are lower case: portlow): ignored.", true},
      {ports + "ziparchive=7\n", "ziparchive=7 is not 0 or 1: 0 used.", true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.props);
    HubFolder folder(r.props);
    HubProcess hub(folder.work, folder.tmp.file("output.txt"));
    ASSERT_GT(hub.pid(), 0);
    if (!r.starts) {
      EXPECT_EQ(2, hub.waitForExit(std::chrono::seconds(20)));
      EXPECT_EQ(r.line + "\n", folder.output());
      EXPECT_NE(std::string::npos, folder.hubLog().find(" " + r.line + "\n")) << folder.hubLog();
      EXPECT_NE(std::string::npos,
                folder.hubLog().find(" QuarnelHub ends with status 2: a path template of the properties was refused\n"))
          << folder.hubLog();
      EXPECT_EQ(std::string::npos, folder.hubLog().find("Socket Thread created")) << folder.hubLog();
      EXPECT_LT(recorderSim::Recorder::connectTcp(port), 0) << "nothing listens";
      continue;
    }
    ASSERT_TRUE(folder.waitForLog(" Socket Thread created port = " + p + " ")) << folder.output();
    if (!r.line.empty()) {
      EXPECT_NE(std::string::npos, folder.hubLog().find(" " + r.line + "\n")) << folder.hubLog();
    }
    kill(hub.pid(), SIGTERM);
    EXPECT_EQ(1, hub.waitForExit(std::chrono::seconds(20)));
    // Nothing else is said on standard output or error.
    EXPECT_EQ(r.line.empty() ? "" : r.line + "\n", folder.output());
  }
}

// Under --tavorin the hub ends with status 0 when its supervisor's alive
// file is missing: the recorder's Log says so, and the hub Log says the end
// with its reason and status.
TEST(OperatorProcess, TheSupervisorsEndIsSaidInTheHubLog) {
  if (!longTestsEnabled()) GTEST_SKIP() << "plain build only";
  const int port = HubProcess::freeLoopbackPort();
  ASSERT_GT(port, 0);
  const std::string p = std::to_string(port);
  TempDir tmp;
  const std::string user = tmp.file("User");
  const std::string base = user + "/lxsuitefiles/tavorin/";
  tmp.write("User/lxsuitefiles/tavorin/settings/quarnelhub.props", "portlow=" + p + "\nporthigh=" + p + "\n");
  HubProcess hub(tmp.path(), tmp.file("output.txt"), {}, user, {"--tavorin"});
  ASSERT_GT(hub.pid(), 0);
  int fd = -1;
  ASSERT_TRUE(waitFor([&] { return (fd = recorderSim::Recorder::connectTcp(port)) >= 0; }, kStartSeconds,
                      std::chrono::milliseconds(50)))
      << tmp.read("output.txt");
  // A linked session looks for the alive file.
  recorderSim::Recorder recorder(fd, 0x01000abc);
  EXPECT_EQ(0, hub.waitForExit(std::chrono::seconds(30))) << tmp.read("output.txt");
  recorder.hangUp();
  const std::string log = readLogs(base, "qh");
  const std::string line = " QuarnelHub ends with status 0: Tavorin [" + user +
                           "/lxsuitefiles/tavorin/log/tavorin.alive] not running (";
  EXPECT_NE(std::string::npos, log.find(line)) << log;
}

// A port changed in the running hub's file waits for the next start: it is
// said when it is read, on standard error and in the hub Log, with what the
// next start will make of it, so a typo in portlow is named now and not at
// the next start, which would serve nothing.
TEST(OperatorProcess, APortThatWaitsForTheNextStartIsSaidWhenRead) {
  if (!longTestsEnabled()) GTEST_SKIP() << "plain build only";
  const int port = HubProcess::freeLoopbackPort();
  ASSERT_GT(port, 0);
  const std::string p = std::to_string(port);
  const std::string line =
      "QhProps, the TCP port range is read only at a start: the next start makes it \"Bad port "
      "range. portlow=abc is not a whole number in 1..65535: no TCP port listens\"; until then \"TCP "
      "ports " + p + ".." + p + " listen\" holds";
  HubFolder folder("portlow=" + p + "\nporthigh=" + p + "\n");
  HubProcess hub(folder.work, folder.tmp.file("output.txt"));
  ASSERT_GT(hub.pid(), 0);
  ASSERT_TRUE(folder.waitForLog(" Socket Thread created port = " + p + " ")) << folder.output();
  const std::string props = folder.work + "settings/quarnelhub.props";
  folder.tmp.write("work/settings/quarnelhub.props", "portlow=abc\nporthigh=" + p + "\n");
  // A later modification time than the start's, whatever the clock's grain.
  const timespec later[2] = {{time(nullptr) + 5, 0}, {time(nullptr) + 5, 0}};
  ASSERT_EQ(0, utimensat(AT_FDCWD, props.c_str(), later, 0));
  // The serial threads look at the file every 10 to 14 s.
  ASSERT_TRUE(folder.waitForLog(" " + line + "\n", 40)) << folder.hubLog();
  kill(hub.pid(), SIGTERM);
  EXPECT_EQ(1, hub.waitForExit(std::chrono::seconds(20)));
  // Read by every serial thread, said once.
  EXPECT_EQ(1u, occurrences(folder.hubLog(), line)) << folder.hubLog();
  EXPECT_EQ(1u, occurrences(folder.output(), line + "\n")) << folder.output();
}
