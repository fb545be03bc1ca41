#include "server/hubStartup.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>
#include <vector>

#include <gtest/gtest.h>

#include "server/HubGlobalsGuard.h"
#include "server/QhProps.h"
#include "server/hubMain.h"
#include "server/stopSignals.h"
#include "shared/Clock.h"
#include "shared/Log.h"
#include "shared/files.h"
#include "shared/folderWalk.h"
#include "shared/printing.h"
#include "shared/userFolders.h"
#include "support/CaptureLog.h"
#include "support/ConsoleCapture.h"
#include "support/FakeClock.h"
#include "support/OperatorNotices.h"
#include "support/TempDir.h"
#include "support/WorkingDirScope.h"
#include "support/files.h"
#include "support/modeOverrides.h"
#include "support/plantedEntries.h"
#include "support/victimTree.h"

namespace {

// Everything written to a FILE* stream, as text.
class CapturedStream {
 public:
  CapturedStream() : _file(open_memstream(&_buffer, &_size)) {}
  ~CapturedStream() {
    if (_file != nullptr) std::fclose(_file);
    std::free(_buffer);
  }
  FILE* file() { return _file; }
  std::string text() {
    std::fflush(_file);
    return std::string(_buffer, _size);
  }

 private:
  char* _buffer = nullptr;
  size_t _size = 0;
  FILE* _file;
};

class HubStartupTest : public ::testing::Test {
 protected:
  HubStartupTest() : globals(tmp.path()) { printFlag.store(0); }

  void loadProps(const std::string& lines) {
    tmp.write("settings/quarnelhub.props", lines);
    ASSERT_TRUE(props.load(tmp.file("settings/quarnelhub.props")));
  }
  // The base folder "work" and the folder above it, closed to others so
  // that a stray chmod by the hub shows.
  void closeBaseAndAbove() {
    ASSERT_EQ(0, chmod(tmp.file("work").c_str(), 0750));
    ASSERT_EQ(0, chmod(tmp.path().c_str(), 0750));
  }
  void expectBaseAndAboveStillClosed() {
    struct stat st;
    ASSERT_EQ(0, stat(tmp.file("work").c_str(), &st));
    EXPECT_EQ(0750u, st.st_mode & 0777);
    ASSERT_EQ(0, stat(tmp.path().c_str(), &st));
    EXPECT_EQ(0750u, st.st_mode & 0777);
  }
  void makeOld(const std::string& rel, int ageSeconds) {
    const time_t t = clockNowSeconds() - ageSeconds;
    utimbuf times{t, t};
    ASSERT_EQ(0, utime(tmp.file(rel).c_str(), &times));
  }

  TempDir tmp;
  HubGlobalsGuard globals;
  QhProps props;
};

}  // namespace

TEST(CommandLine, WordsAndModes) {
  struct Row {
    const char* why;
    std::vector<const char*> words;
    bool run;
    int mode;
    std::string printed;
  };
  const Row rows[] = {
      {"no words", {}, true, kRunModeConsole, ""},
      {"two mode words: both print, the last wins", {"--pi", "--winservice"}, true,
       kRunModeWinService, "QuarnelHub for Pi\nQuarnelHub Windows Service\n"},
      {"tavorin prints nothing", {"--winservice", "--tavorin"}, true, kRunModeTavorin,
       "QuarnelHub Windows Service\n"},
      {"version ends the walk", {"--tavorin", "-v"}, false, kRunModeTavorin,
       "quarnelHub version 127\n"},
      {"later words are not looked at", {"--version", "--pi"}, false, kRunModeConsole,
       "quarnelHub version 127\n"},
      {"history", {"--history", "-v"}, false, kRunModeConsole, versionHistoryHtml},
      {"one dash less is ignored", {"-version"}, true, kRunModeConsole, ""},
      {"other letter case is ignored", {"--Pi"}, true, kRunModeConsole, ""},
      {"other words around a mode", {"x", "--pi", "--v"}, true, kRunModePi,
       "QuarnelHub for Pi\n"},
      {"help ends the walk", {"--pi", "--help", "-v"}, false, kRunModePi,
       std::string("QuarnelHub for Pi\n") + usageText},
      {"short help", {"-h"}, false, kRunModeConsole, usageText},
      {"help in other letter case is ignored", {"--Help", "-H"}, true, kRunModeConsole, ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    std::vector<const char*> argv{"quarnelhub"};
    argv.insert(argv.end(), r.words.begin(), r.words.end());
    CapturedStream out;
    int mode = -7;
    EXPECT_EQ(r.run, readCommandLine(static_cast<int>(argv.size()), argv.data(), &mode, out.file()));
    if (r.run) {
      EXPECT_EQ(r.mode, mode);
    }
    EXPECT_EQ(r.printed, out.text());
  }
}

TEST(PortRange, CountAndBadRangeText) {
  struct Row {
    uint16_t low;
    uint16_t high;
    int count;
    const char* printed;
  };
  const Row rows[] = {
      {58772, 58772, 1, ""},
      {58772, 58775, 4, ""},
      {58772, 58770, 0, "Bad port range. 58772 to 58771.\n"},
      {100, 99, 0, "Bad port range. 100 to 99.\n"},
      {65535, 0, 0, "Bad port range. 65535 to 65534.\n"},
      {0, 65535, 65536, ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << r.low << ".." << r.high);
    const int count = listenerPortCount(r.low, r.high);
    EXPECT_EQ(r.count, count);
    CapturedStream out;
    EXPECT_EQ(r.count > 0, checkPortRange(r.low, count, out.file()));
    EXPECT_EQ(r.printed, out.text());
  }
}

TEST_F(HubStartupTest, StartupSettings) {
  struct Row {
    const char* lines;
    bool portsValid;
    uint16_t low;
    uint16_t high;
    size_t refusals;
    int sourceId;
    bool print;
    bool rawDump;
    const char* timeoutNote;
  };
  const Row rows[] = {
      {"", true, 58772, 58772, 0, 1, false, false, ""},
      // Ports outside 1..65535 are refused, never cut to 16 bits.
      {"port=124308\n", false, 0, 0, 1, 1, false, false, ""},
      {"portlow=70000\n", false, 0, 0, 1, 1, false, false, ""},
      {"portlow=100\nporthigh=65537\n", false, 0, 0, 1, 1, false, false, ""},
      {"port=5000\nporthigh=5003\n", true, 5000, 5003, 0, 1, false, false, ""},
      {"port=-1\n", false, 0, 0, 1, 1, false, false, ""},
      {"print=1\ndumpin=2\nsourceid=0x1f\n", true, 58772, 58772, 0, 31, true, true, ""},
      {"print=0\ndumpin=0\nsourceid=ab\ntimeout=x\n", true, 58772, 58772, 0, 0xab, false, false,
       "timeout=x is not a whole number of seconds above 0: 30 s used"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.lines);
    loadProps(r.lines);
    printFlag.store(r.print ? 0 : 1);
    rawDump.store(r.rawDump ? 0 : 1);
    const HubSettings s = readHubSettings(props);
    EXPECT_EQ(r.portsValid, s.portsValid);
    EXPECT_EQ(r.low, s.portLow);
    EXPECT_EQ(r.high, s.portHigh);
    EXPECT_EQ(r.refusals, s.portRefusals.size());
    EXPECT_EQ(r.timeoutNote, s.timeoutNote);
    EXPECT_EQ(r.sourceId, s.sourceId);
    EXPECT_EQ(r.print ? 1 : 0, printFlag.load());
    EXPECT_EQ(r.rawDump ? 1 : 0, rawDump.load());
  }
  printFlag.store(0);
}

// Each refused port key and each fault the file check finds gets its line
// on standard output and in the hub Log; a bad timeout its line in the hub
// Log only.
// A template changed in the running hub's file to a folder reached through
// another user's link: naming it makes the link no more trusted, before the
// change or after it; changes over and over keep the roots list within its
// bound.
TEST_F(HubStartupTest, AChangedTemplateTrustsNoOtherUsersLink) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make another user's link";
  makeFolder(tmp.file("disk"));
  makeLink(tmp.file("disk"), tmp.file("store"));
  loadProps("archive1=" + tmp.file("archive/%S/%Y%M%D_%H%m_%S") + "\n");
  registerConfiguredRoots(props);
  EXPECT_EQ(-1, openFolder(tmp.file("store/STA").c_str(), true));
  tmp.write("settings/quarnelhub.props", "archive1=" + tmp.file("store/%S/%Y%M%D_%H%m_%S") + "\n");
  ASSERT_TRUE(props.reload());
  errno = 0;
  EXPECT_EQ(-1, openFolder(tmp.file("store/STA").c_str(), true));
  EXPECT_EQ(ELOOP, errno);
  EXPECT_FALSE(entryExists(tmp.file("disk/STA")));

  OperatorNotices notices;
  for (int i = 0; i < 200; ++i) {
    tmp.write("settings/quarnelhub.props",
              "archive1=" + tmp.file("a" + std::to_string(i % 100) + "/%S/%Y%M%D_%H%m_%S") + "\n");
    ASSERT_TRUE(props.reload());
  }
  EXPECT_EQ(64, followedRootCount());
  EXPECT_EQ(1, linesMentioning(notices.hubLog.lines, "too many folders named: ")) << notices.hubLog.all();
  clearFollowedRoots();
}

// Another user's link at the time or download folder: the start-up's walk
// refuses it, and the start says each once, naming the link and its owner,
// in the hub Log and on standard error; the operator's own link is used.
TEST_F(HubStartupTest, RefusedBaseFolderLinksAreSaidAtStart) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make another user's link";
  std::string stale;
  while (takeRefusedLink(&stale)) {
  }
  TempDir other;
  makeFolder(other.file("time"));
  makeFolder(other.file("download"));
  makeFolder(other.file("upload"));
  ASSERT_EQ(0, chmod(other.file("upload").c_str(), 0750));
  makeLink(other.file("time"), tmp.file("time"));
  makeLink(other.file("download"), tmp.file("download"));
  makeOwnLink(other.file("upload"), tmp.file("upload"));
  OperatorNotices notices;
  prepareHubFolders();
  sayRefusedLinks();
  for (const char* name : {"time", "download"}) {
    const std::string line = tmp.file(name) + ": a link of uid 65534, not followed";
    EXPECT_EQ(1, linesMentioning(notices.hubLog.lines, line)) << notices.hubLog.all();
    EXPECT_NE(std::string::npos, notices.stderrText().find(line + "\n")) << notices.stderrText();
  }
  EXPECT_EQ(2u, notices.hubLog.lines.size()) << notices.hubLog.all();
  // Met again, a link is not said again.
  prepareHubFolders();
  sayRefusedLinks();
  EXPECT_EQ(2u, notices.hubLog.lines.size()) << notices.hubLog.all();
  // Used, and left as the operator made it.
  EXPECT_EQ(0750u, modeOf(other.file("upload")));
}

TEST_F(HubStartupTest, SettingFaultsAreSaidOnOutputAndInTheHubLog) {
  loadProps("portlow=abc\nporthigh=99999\ntimeout=-5\nportlo=5000\n");
  const HubSettings s = readHubSettings(props);
  CapturedStream out;
  {
    Log log("qh");
    reportSettingFaults(s, &log, out.file());
  }
  const std::string printed =
      "portlo=5000 is not a key the hub reads: ignored.\n"
      "Bad port range. portlow=abc is not a whole number in 1..65535: no TCP port listens.\n"
      "Bad port range. porthigh=99999 is not a whole number in 1..65535: no TCP port listens.\n";
  EXPECT_EQ(printed, out.text());
  const std::string text = readLogs(tmp.path(), "qh");
  EXPECT_NE(std::string::npos, text.find(" portlo=5000 is not a key the hub reads: ignored.\n")) << text;
  EXPECT_NE(std::string::npos, text.find(" Bad port range. portlow=abc is not")) << text;
  EXPECT_NE(std::string::npos, text.find(" Bad port range. porthigh=99999 is not")) << text;
  EXPECT_NE(std::string::npos,
            text.find(" timeout=-5 is not a whole number of seconds above 0: 30 s used\n"))
      << text;
}

// With no listener the start-up waits (through the clock, bounded) for the
// serial threads' first tries; with no serial port open either, the hub
// Log and standard error say that the hub serves nothing.
TEST_F(HubStartupTest, ServingNothingIsSaid) {
  FakeClock clock;
  struct Row {
    int listeners;
    bool said;
  };
  for (const Row r : {Row{1, false}, Row{0, true}}) {
    SCOPED_TRACE(r.listeners);
    CapturedStream err;
    clock.clearSleeps();
    {
      Log log("qh");
      // No serial thread of this test ever tries: the wait gives up.
      EXPECT_EQ(r.said, reportServingNothing(r.listeners, 12, &log, err.file()));
    }
    const std::string line = "QuarnelHub serves nothing: no TCP port listens and no serial port is open";
    EXPECT_EQ(r.said ? line + "\n" : "", err.text());
    EXPECT_EQ(r.said, readLogs(tmp.path(), "qh").find(" " + line + "\n") != std::string::npos);
    EXPECT_LE(clock.sleeps().size(), 50u);
  }
}

// One hub per base folder: the lock file under settings/ (made when
// missing) holds the pid; a second taker is told who holds it and gets
// kAnotherHub; once the holder's descriptor is closed the lock is free.
TEST_F(HubStartupTest, OneHubPerBaseFolder) {
  CapturedStream err;
  const int fd = lockBaseFolder(err.file());
  ASSERT_GE(fd, 0) << err.text();
  EXPECT_EQ(std::to_string(getpid()) + "\n", tmp.read("settings/quarnelhub.lock"));
  EXPECT_EQ(kAnotherHub, lockBaseFolder(err.file()));
  char folder[PATH_MAX];
  ASSERT_NE(nullptr, realpath(tmp.path().c_str(), folder));
  EXPECT_EQ("another QuarnelHub runs in " + std::string(folder) + " (pid " +
                std::to_string(getpid()) + ")\n",
            err.text());
  close(fd);
  const int again = lockBaseFolder(err.file());
  EXPECT_GE(again, 0);
  if (again >= 0) close(again);
}

// Whatever another user leaves at the lock's name, two hubs never run in
// one base folder: a link, a dangling link or a FIFO is replaced by a plain
// file that is locked (its target untouched); a folder there, or a link in
// place of the settings folder, stops the start.
TEST_F(HubStartupTest, APlantedLockNeverLetsASecondHubIn) {
  for (const PlantRow& row : kPlantRows) {
    SCOPED_TRACE(row.why);
    TempDir base;
    copyCut(baseDir, base.path().c_str());
    makeFolder(base.file("settings"));
    PlantedEntry planted(base, row.kind, base.file("settings/quarnelhub.lock"));
    CapturedStream err;
    const int fd = lockBaseFolder(err.file());
    if (row.kind == Plant::kFolder) {
      EXPECT_EQ(kAnotherHub, fd);
      EXPECT_NE(std::string::npos, err.text().find("cannot take the lock")) << err.text();
      EXPECT_EQ(1, linesMentioning(splitLines(err.text()), "quarnelhub.lock"));
      planted.expectLeftAlone();
      continue;
    }
    ASSERT_GE(fd, 0) << err.text();
    EXPECT_TRUE(isRegularEntry(base.file("settings/quarnelhub.lock")));
    EXPECT_EQ(std::to_string(getpid()) + "\n", base.read("settings/quarnelhub.lock"));
    EXPECT_NE(std::string::npos, err.text().find("replaced by a plain file")) << err.text();
    planted.expectTargetUntouched();
    EXPECT_EQ(kAnotherHub, lockBaseFolder(err.file()));
    close(fd);
  }
  TempDir base;
  VictimTree victim(base.file("victim"));
  copyCut(baseDir, base.path().c_str());
  makeLink(victim.root(), base.file("settings"));
  CapturedStream err;
  EXPECT_EQ(kAnotherHub, lockBaseFolder(err.file()));
  EXPECT_NE(std::string::npos, err.text().find(base.file("settings") + ": a link of uid 65534, not followed"))
      << err.text();
  victim.expectUnchanged();
}

// The start-up's emptying of the lxsuite tmp folder: a link there goes as a
// link, with one line, and the tree it points to stays whole.
TEST_F(HubStartupTest, ALinkAtTheTmpFolderIsRemovedNotFollowed) {
  copyCut(lxsuiteRoot, tmp.file("lx").c_str());
  makeFolder(tmp.file("lx"));
  VictimTree victim(tmp.file("victim"));
  makeLink(victim.root(), tmp.file("lx/tmp"));
  CaptureLog log("qh");
  emptyLxsuiteTmp(&log);
  EXPECT_FALSE(entryExists(tmp.file("lx/tmp")));
  victim.expectUnchanged();
  EXPECT_EQ(1, linesMentioning(log.lines, "the link removed, not followed")) << log.all();

  tmp.write("lx/tmp/zzz17WEL.01000abc/part.ms", "x");
  emptyLxsuiteTmp(&log);
  EXPECT_FALSE(entryExists(tmp.file("lx/tmp")));
  EXPECT_EQ(1u, log.lines.size()) << log.all();
}

TEST_F(HubStartupTest, BaseFolderByRunMode) {
  copyCut(lxsuiteRoot, (tmp.path() + "Users/me/lxsuitefiles").c_str());
  const std::string tavorin = tmp.path() + "Users/me/lxsuitefiles/tavorin/";
  struct Row {
    int mode;
    std::string base;
    std::string props;
  };
  const Row rows[] = {
      {kRunModeConsole, "./", "./settings/quarnelhub.props"},
      {kRunModePi, "./", "./settings/quarnelhub.props"},
      {kRunModeTavorin, tavorin, tavorin + "settings/quarnelhub.props"},
      {kRunModeWinService, tavorin, tavorin + "settings/quarnelhub.props"},
  };
  ScopedUmask mask(0);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.mode);
    runMode = r.mode;
    char props[199];
    chooseBaseDir(props, sizeof(props));
    EXPECT_EQ(r.base, baseDir);
    EXPECT_EQ(r.props, props);
    // Only the lxsuite base folder is created, with its parents, and like
    // the settings folder the lock makes in it, only its user writes there:
    // no other user can put a settings folder of its own in their place.
    EXPECT_EQ(r.base != "./", tmp.exists("Users/me/lxsuitefiles/tavorin"));
    if (r.base != "./") {
      for (const char* made : {"Users", "Users/me", "Users/me/lxsuitefiles", "Users/me/lxsuitefiles/tavorin"}) {
        EXPECT_EQ(0755u, modeOf(tmp.file(made))) << made;
      }
      CapturedStream err;
      const int lock = lockBaseFolder(err.file());
      EXPECT_GE(lock, 0) << err.text();
      if (lock >= 0) close(lock);
      EXPECT_EQ(0755u, modeOf(tavorin + "settings"));
      std::filesystem::remove_all(tavorin + "settings");
    }
    rmdir(tavorin.c_str());
  }
}

TEST_F(HubStartupTest, VersionFilesNeedTheSettingsFolder) {
  writeVersionFiles();
  EXPECT_FALSE(tmp.exists("settings"));  // nothing created for them

  tmp.write("settings/qhversion", "an older and longer version text");
  writeVersionFiles();
  EXPECT_EQ("127", tmp.read("settings/qhversion"));
  EXPECT_EQ(versionHistoryHtml, tmp.read("settings/qhhistory.html"));
}

TEST_F(HubStartupTest, ConfigurationLines) {
  copyCut(userDir, (tmp.path() + "home").c_str());
  loadProps("portlow=40001\nporthigh=40002\nsourceid=1f\nrequestdir=%U/req\n"
            "archive2=backup/%S\nextractarchive=x\\%S\nsettings=1\nsettingcommands=0\n"
            "verbose=2\nbackfill=3\n");
  {
    Log log("qh");
    const HubSettings s = readHubSettings(props);
    clearStationMarkers(props, &log);
    logHubConfiguration(&log, props, s);
  }
  EXPECT_TRUE(tmp.exists("home/req/sites"));  // "%U" expanded for the markers only
  const std::string text = readLogs(tmp.path(), "qh");
  const char* lines[] = {
      " quarnelhub\nportlow=40001\nporthigh=40002\nsourceId=31\nrequestDir=%U/req/\n\n",
      " archive1=archive/%S/%Y/%M/%D/%H/%Y%M%D_%H%m_%S\narchive2=backup/%S\n\n",
      " trigxmlarchive=archive/trigxml/%S/%Y/%M/%D/%Y-%M-%D_%H%m_%s_%S.trig\nextractarchive=x/%S\n\n",
      " settings=1\nsettingcommands=0\n\n",
      " verbose=2\nbackfill=0\n\n",
  };
  std::string::size_type at = 0;
  for (const char* line : lines) {
    SCOPED_TRACE(line);
    at = text.find(line, at);
    EXPECT_NE(std::string::npos, at) << text;
  }
}

TEST_F(HubStartupTest, FoldersAndTheirWeekOldFiles) {
  tmp.write("download/old.txt", "x");
  tmp.write("download/ST.01000abc/young.txt", "x");
  tmp.write("download/ST.01000abc/old.ss", "x");
  tmp.write("upload/ST.01000abc/old.pkt", "x");
  tmp.write("upload/six-days.pkt", "x");
  makeOld("download/old.txt", 8 * 86400);
  makeOld("download/ST.01000abc/old.ss", 604800 + 60);
  makeOld("upload/ST.01000abc/old.pkt", 30 * 86400);
  makeOld("upload/six-days.pkt", 6 * 86400);
  ASSERT_EQ(0, chmod(tmp.file("upload").c_str(), 0750));

  prepareHubFolders();

  EXPECT_EQ(tmp.path() + "download/", downloadDir);
  EXPECT_EQ(tmp.path() + "upload/", uploadDir);
  EXPECT_FALSE(tmp.exists("download/old.txt"));
  EXPECT_FALSE(tmp.exists("download/ST.01000abc/old.ss"));
  EXPECT_TRUE(tmp.exists("download/ST.01000abc/young.txt"));
  EXPECT_FALSE(tmp.exists("upload/ST.01000abc/old.pkt"));
  EXPECT_TRUE(tmp.exists("upload/six-days.pkt"));
  // The operator's upload folder keeps its mode; a missing one is made
  // open to every program.
  struct stat st;
  ASSERT_EQ(0, stat(uploadDir, &st));
  EXPECT_EQ(0750u, st.st_mode & 0777);
  std::filesystem::remove_all(uploadDir);
  prepareHubFolders();
  ASSERT_EQ(0, stat(uploadDir, &st));
  EXPECT_EQ(0777u, st.st_mode & 0777);
  EXPECT_TRUE(tmp.exists("time"));
}

TEST_F(HubStartupTest, WaveZipsOlderThanADayAndEveryWorkFolderGoAtStart) {
  struct Row {
    const char* name;
    int ageSeconds;
    bool kept;
  };
  const Row rows[] = {
      {"download/20230407_1200.0060min.zip", 86400 + 60, false},
      {"download/20230407_1200.0060min.zip.3.tmp", 86400 + 60, true},  // not the form: the week's purge decides
      {"download/20200101_0000.0001min.zip.txt", 2 * 86400, true},
      {"download/.wavezip.a1B2c3/zip", 86400 + 60, false},                // a build cut short
      {"download/.wavezip.d4E5f6/zip", 60, false},                        // however fresh: no build runs yet
      {"download/20230407_1300.0003min.zip", 3600, true},
      {"download/notes.zip", 86400 + 60, true},  // not a wave zip: the week's purge decides
      {"download/ST.01000abc/20230407_1200.0060min.zip", 86400 + 60, true},  // a recorder's own files
  };
  for (const Row& r : rows) {
    tmp.write(r.name, "x");
    const time_t t = clockNowSeconds() - r.ageSeconds;
    utimbuf times{clockNowSeconds(), t};  // accessed now: the week's purge leaves it
    ASSERT_EQ(0, utime(tmp.file(r.name).c_str(), &times));
  }
  const time_t old = clockNowSeconds() - 86400 - 60;
  utimbuf folderTimes{old, old};
  ASSERT_EQ(0, utime(tmp.file("download/.wavezip.a1B2c3").c_str(), &folderTimes));
  prepareHubFolders();
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(r.kept, tmp.exists(r.name));
  }
  EXPECT_FALSE(tmp.exists("download/.wavezip.a1B2c3"));
  EXPECT_FALSE(tmp.exists("download/.wavezip.d4E5f6"));
}

TEST_F(HubStartupTest, OnlyFoldersBelowTheBaseMayBeEmptied) {
  tmp.write("mon/a.ms", "x");
  ASSERT_EQ(0, symlink(tmp.path().c_str(), tmp.file("up").c_str()));
  struct Row {
    const char* why;
    std::string base;
    std::string dir;
    bool safe;
  };
  const Row rows[] = {
      {"a folder below the base", tmp.path(), tmp.file("mon"), true},
      {"the base itself", tmp.path(), tmp.path(), false},
      {"the base as '.'", tmp.path(), tmp.file("."), false},
      {"the folder above", tmp.path(), tmp.file(".."), false},
      {"the root", tmp.path(), "/", false},
      {"a link to the base", tmp.path(), tmp.file("up"), false},
      {"a missing folder", tmp.path(), tmp.file("missing"), false},
      {"'.' under a relative base", "./", ".", false},
      {"'./' under a relative base", "./", "./", false},
      {"'..' under a relative base", "./", "..", false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    copyCut(baseDir, r.base.c_str());
    EXPECT_EQ(r.safe, isSafeToEmpty(r.dir.c_str()));
  }
}

TEST_F(HubStartupTest, MonitorFolder) {
  copyCut(userDir, (tmp.path() + "home").c_str());
  tmp.write("keep.txt", "x");
  const std::string data = "mon/2023-04-07_1234_56.000000.XX.00.STA.HHZ.ms";
  const std::string trigger = "mon/2023-04-07_1234_56.000000.XX.00.STA.SUM.trig.xml";
  tmp.write(data, "x");
  tmp.write(trigger, "x");
  tmp.write("mon/index.html", "not the hub's");
  struct Row {
    const char* why;
    std::string lines;
    bool monEmptied;
  };
  const Row rows[] = {
      {"monitor switched off", "monitorenabled=0\nmonitordir=" + tmp.file("mon") + "\n", false},
      {"the base folder is refused", "monitorenabled=1\nmonitordir=" + tmp.path() + "\n", false},
      {"a folder below is emptied", "monitorenabled=1\nmonitordir=" + tmp.file("mon/") + "\n", true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    loadProps(r.lines);
    {
      Log log("qh");
      clearMonitorFolder(props, &log);
    }
    EXPECT_TRUE(tmp.exists("keep.txt"));
    EXPECT_TRUE(tmp.exists("settings/quarnelhub.props"));
    EXPECT_EQ(!r.monEmptied, tmp.exists(data));
    EXPECT_EQ(!r.monEmptied, tmp.exists(trigger));
    EXPECT_TRUE(tmp.exists("mon/index.html"));
  }
  EXPECT_NE(std::string::npos,
            readLogs(tmp.path(), "qh").find("hubMain(), monitor folder not emptied: " +
                                            tmp.path().substr(0, tmp.path().size() - 1) +
                                            " is the base folder or above it"));

  // "%U" stands for the user directory; the folder is made when missing.
  loadProps("monitorenabled=1\nmonitordir=%U/live\n");
  tmp.write("home/live/2020-01-01_0000_00.000000.XX.00.STA.HHZ.ms", "x");
  clearMonitorFolder(props, nullptr);
  EXPECT_TRUE(tmp.exists("home/live"));
  EXPECT_FALSE(tmp.exists("home/live/2020-01-01_0000_00.000000.XX.00.STA.HHZ.ms"));
}

// Under a relative base, "./" and ".." name the base and the folder above
// it: both are left wholly alone, their files and their modes. "%U/" alone
// loses its separator first and so stays a plain folder name.
TEST_F(HubStartupTest, RefusedMonitorFolderIsNotTouched) {
  copyCut(userDir, (tmp.path() + "home").c_str());
  tmp.write("home/mine.ms", "x");
  tmp.write("work/keep.ms", "x");
  tmp.write("above.ms", "x");
  ASSERT_NO_FATAL_FAILURE(closeBaseAndAbove());
  WorkingDirScope cwd(tmp.file("work"));
  ASSERT_TRUE(cwd.ok());
  copyCut(baseDir, "./");
  struct Row {
    const char* dir;
    const char* shown;  // the folder named in the log line
  };
  const Row rows[] = {{"./", "."}, {"..", ".."}, {"../", ".."}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.dir);
    loadProps(std::string("monitorenabled=1\nmonitordir=") + r.dir + "\n");
    {
      Log log("qh");
      clearMonitorFolder(props, &log);
    }
    EXPECT_TRUE(tmp.exists("work/keep.ms"));
    EXPECT_TRUE(tmp.exists("above.ms"));
    ASSERT_NO_FATAL_FAILURE(expectBaseAndAboveStillClosed());
    EXPECT_NE(std::string::npos,
              readLogs(tmp.file("work/"), "qh")
                  .find(std::string("hubMain(), monitor folder not emptied: ") + r.shown +
                        " is the base folder or above it"));
  }

  loadProps("monitorenabled=1\nmonitordir=%U/\n");
  clearMonitorFolder(props, nullptr);
  EXPECT_TRUE(tmp.exists("home/mine.ms"));
  EXPECT_TRUE(tmp.exists("work/%U"));
}

// A ".." element is refused before anything is made: "new/../.." would
// otherwise be created, then the folder above the base opened to everyone
// and emptied; "mon/../" names the base folder itself.
TEST_F(HubStartupTest, MonitorFolderWithParentElementsIsRefused) {
  tmp.write("work/keep.ms", "x");
  tmp.write("work/mon/a.ms", "x");
  tmp.write("above.ms", "x");
  ASSERT_NO_FATAL_FAILURE(closeBaseAndAbove());
  WorkingDirScope cwd(tmp.file("work"));
  ASSERT_TRUE(cwd.ok());
  copyCut(baseDir, "./");
  for (const char* dir : {"new/../..", "mon/../", "mon/../mon"}) {
    SCOPED_TRACE(dir);
    loadProps(std::string("monitorenabled=1\nmonitordir=") + dir + "\n");
    {
      Log log("qh");
      clearMonitorFolder(props, &log);
    }
    EXPECT_TRUE(tmp.exists("work/keep.ms"));
    EXPECT_TRUE(tmp.exists("work/mon/a.ms"));
    EXPECT_TRUE(tmp.exists("above.ms"));
    EXPECT_FALSE(tmp.exists("work/new"));
    ASSERT_NO_FATAL_FAILURE(expectBaseAndAboveStillClosed());
  }
  const std::string text = readLogs(tmp.file("work/"), "qh");
  EXPECT_NE(std::string::npos,
            text.find("hubMain(), monitor folder not emptied: new/../.. holds a \"..\" element"))
      << text;
}

// A request folder too long for its sites folder switches the markers off
// for the run: the hub Log says so.
TEST_F(HubStartupTest, MarkersSwitchedOffAreLogged) {
  const std::string longDir = tmp.path() + std::string(200 - tmp.path().size(), 'r') + "/";
  loadProps("requestdir=" + longDir + "\n");
  {
    Log log("qh");
    clearStationMarkers(props, &log);
  }
  EXPECT_NE(std::string::npos,
            readLogs(tmp.path(), "qh").find("hubMain(), station markers disabled: the request folder "))
      << readLogs(tmp.path(), "qh");
}

TEST_F(HubStartupTest, TheDriveFolderIsMadeInTheWorkingFolder) {
  WorkingDirScope cwd(tmp.path());
  ASSERT_TRUE(cwd.ok());
  CapturedStream err;
  copyCut(userDir, "C:");
  const mode_t savedMask = umask(022);
  EXPECT_TRUE(makeUserDriveFolder(err.file()));
  umask(savedMask);
  struct stat st;
  ASSERT_EQ(0, stat(tmp.file("C:").c_str(), &st));
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(0777u, st.st_mode & 0777);
  EXPECT_TRUE(makeUserDriveFolder(err.file()));  // there already
  EXPECT_EQ("", err.text());

  // A user profile is no drive: nothing is made for it.
  copyCut(userDir, "D:/Users/me");
  EXPECT_TRUE(makeUserDriveFolder(err.file()));
  EXPECT_FALSE(tmp.exists("D:"));

  // A file in its place: one line names the folder.
  tmp.write("E:", "a file");
  copyCut(userDir, "E:");
  EXPECT_FALSE(makeUserDriveFolder(err.file()));
  EXPECT_NE(std::string::npos, err.text().find("cannot make the folder E: in the working folder "))
      << err.text();
}

TEST_F(HubStartupTest, AnUnwritableBaseFolderIsNamed) {
  CapturedStream err;
  EXPECT_TRUE(reportUnwritableBaseDir(err.file()));
  EXPECT_EQ("", err.text());
  tmp.write("plain", "a file, no folder");
  copyCut(baseDir, (tmp.file("plain") + "/").c_str());
  EXPECT_FALSE(reportUnwritableBaseDir(err.file()));
  EXPECT_NE(std::string::npos, err.text().find("QuarnelHub: cannot write the folder " + tmp.file("plain")))
      << err.text();

  // A base folder the hub may not write (a service user's in root's 0755
  // folder): only its own folders that are not there or not writable are
  // named; with all of them made for it beforehand nothing is said. Once
  // the properties are read, the folders their settings use that it can
  // neither make nor write are named too, each with its reason, and only
  // those the settings use.
  const std::string denied = " (Permission denied)";
  const std::vector<const char*> five = {"settings", "log", "download", "upload", "time"};
  struct Row {
    const char* why;
    std::vector<const char*> made;
    const char* lacking;  // null: nothing said
    std::string props;
    std::string settingsLacking;  // unmakeableFolders
    const char* fileAt = nullptr;  // a plain file where a folder goes
  };
  const std::string defaults = "archive/" + denied + ", transactions/" + denied + ", zipowed/" + denied;
  const Row rows[] = {
      {"none made", {}, "settings/, log/, download/, upload/, time/", "", defaults},
      {"some made", {"settings", "log", "time"}, "download/, upload/", "", defaults},
      {"all made", five, nullptr, "", defaults},
      {"zipping off", five, nullptr, "ziparchive=0\n", "archive/" + denied + ", transactions/" + denied},
      {"the monitor on", five, nullptr, "monitorenabled=1\n",
       "archive/" + denied + ", monitor/" + denied + ", transactions/" + denied + ", zipowed/" + denied},
      {"a request folder of the operator's", five, nullptr, "requestdir=req\nziparchive=0\n",
       "archive/" + denied + ", req/" + denied},
      {"an archive below a folder made for it", {"settings", "log", "download", "upload", "time", "data"}, nullptr,
       "archive1=data/wave/%S/%Y/%M/%D/%H/%Y%M%D_%H%m_%S\ntrigwavearchive=data/trig/%S\n"
       "trigxmlarchive=data/xml/%S\nrequestdir=data/req/\nziparchive=0\n",
       ""},
      {"a file where zipowed/ goes", {"settings", "log", "download", "upload", "time", "archive", "transactions"},
       nullptr, "", "zipowed/ (Not a directory)", "zipowed"},
      {"everything made", {"settings", "log", "download", "upload", "time", "archive", "transactions", "zipowed"},
       nullptr, "", ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    TempDir locked;
    for (const char* name : r.made) makeFolder(locked.file(name));
    if (r.fileAt != nullptr) locked.write(r.fileAt, "a file");
    tmp.write("row.props", r.props);
    QhProps props;
    props.load(tmp.file("row.props"));
    ASSERT_EQ(0, chmod(locked.path().c_str(), 0555));
    char shown[PATH_MAX];
    ASSERT_NE(nullptr, realpath(locked.path().c_str(), shown));
    const std::string said = tmp.file("said.txt");
    std::fflush(nullptr);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      FILE* out = std::fopen(said.c_str(), "w");
      if (!dropModeOverrides() || out == nullptr) _exit(200);
      copyCut(baseDir, locked.path().c_str());
      const bool writable = reportUnwritableBaseDir(out);
      // As the hub's start sees it: its base folder is its working folder.
      copyCut(baseDir, "./");
      if (chdir(locked.path().c_str()) != 0) _exit(201);
      std::fprintf(out, "settings: %s\n", unmakeableFolders(props).c_str());
      std::fclose(out);
      _exit(writable ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) <= 1) << status;
    EXPECT_EQ(r.lacking == nullptr ? 0 : 1, WEXITSTATUS(status));
    EXPECT_EQ((r.lacking == nullptr ? ""
                                    : "QuarnelHub: cannot write the folder " + std::string(shown) +
                                          " (Permission denied): " + r.lacking +
                                          " cannot be made or written there; make them for the hub's user\n") +
                  "settings: " + r.settingsLacking + "\n",
              readWholeFile(said));
    chmod(locked.path().c_str(), 0755);
  }
}

// A link at the log folder's name is followed when it is root's, the hub's
// own user's or the base folder owner's (an operator's move to another
// disk); another user's is named on the console and never written through.
TEST_F(HubStartupTest, OnlyTheOperatorsOwnLinkAtTheLogFolderIsUsed) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to plant another user's link";
  for (const bool own : {true, false}) {
    SCOPED_TRACE(own ? "own link" : "another user's link");
    TempDir other;
    makeFolder(other.file("logs"));
    if (own) {
      makeOwnLink(other.file("logs"), tmp.file("log"));
    } else {
      makeLink(other.file("logs"), tmp.file("log"));
    }
    CapturedStream err;
    EXPECT_EQ(own, reportUnusableLogFolder(err.file()));
    EXPECT_EQ(own ? "" : "QuarnelHub: the log folder " + tmp.file("log/") + " cannot be used: " +
                             tmp.file("log") + ": a link of uid 65534, not followed; no logs are written\n",
              err.text());
    ASSERT_EQ(0, unlink(tmp.file("log").c_str()));
  }
}

namespace {

// Creates the shutdown file when the poll has slept a given number of times.
class ShutdownAfterClock : public FakeClock {
 public:
  ShutdownAfterClock(std::string path, int sleeps) : _path(std::move(path)), _sleepsLeft(sleeps) {}
  void sleepMicros(int64_t micros) override {
    FakeClock::sleepMicros(micros);
    if (--_sleepsLeft == 0) writeWholeFile(_path, "");
  }

 private:
  std::string _path;
  int _sleepsLeft;
};

}  // namespace

TEST_F(HubStartupTest, ShutdownFileIsPolledEvery10Seconds) {
  forgetStopSignal();
  // The poll sleeps a second at a time (for the stop signals) and looks for
  // the file at every tenth.
  for (int sleepsBeforeFile : {0, 3, 12}) {
    SCOPED_TRACE(sleepsBeforeFile);
    const std::string path = tmp.file("shutdown");
    if (sleepsBeforeFile == 0) writeWholeFile(path, "");
    ShutdownAfterClock clock(path, sleepsBeforeFile);
    hubRunning.store(1);
    {
      Log log("qh");
      EXPECT_STREQ("shutdown file found", waitForShutdownFile(path.c_str(), &log));
    }
    EXPECT_EQ(0, hubRunning.load());
    EXPECT_FALSE(tmp.exists("shutdown"));
    const std::vector<int64_t> expected(sleepsBeforeFile <= 10 ? 10 : 20, 1000000);
    EXPECT_EQ(expected, clock.sleeps());
  }
  const std::string text = readLogs(tmp.path(), "qh");
  const auto found = text.find(" shutdown file found\n");
  ASSERT_NE(std::string::npos, found);
  EXPECT_NE(std::string::npos, text.find(" Closing QuarnelHub\n", found));
}

// A shutdown file the hub cannot delete (made immutable here) still stops
// the hub, and is said on standard error and in the hub Log: left there, it
// would stop the next start.
TEST_F(HubStartupTest, AShutdownFileThatCannotBeDeletedIsSaid) {
  forgetStopSignal();
  const std::string path = tmp.file("shutdown");
  writeWholeFile(path, "");
  const int fd = open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  int flags = 0;
  const bool immutable = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 &&
                         (flags |= FS_IMMUTABLE_FL, ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0);
  if (!immutable) {
    close(fd);
    GTEST_SKIP() << "this file system or user cannot make a file immutable";
  }
  ShutdownAfterClock clock(path, 0);
  hubRunning.store(1);
  {
    OperatorNotices notices;
    Log log("qh");
    waitForShutdownFile(path.c_str(), &log);
    EXPECT_EQ(0, hubRunning.load());
    const std::string line = "waitForShutdownFile(), cannot delete " + path +
                             ": Operation not permitted; remove it before the next start";
    EXPECT_EQ(std::vector<std::string>{line}, notices.hubLog.lines);
    EXPECT_EQ(line + "\n", notices.stderrText());
  }
  flags &= ~FS_IMMUTABLE_FL;
  ioctl(fd, FS_IOC_SETFLAGS, &flags);
  close(fd);
  EXPECT_TRUE(tmp.exists("shutdown"));
}

namespace {

// ShutdownAfterClock that also keeps what the hub Log's files held at the
// poll's second sleep.
class LogWatchingClock : public ShutdownAfterClock {
 public:
  LogWatchingClock(std::string path, int sleeps, std::string base)
      : ShutdownAfterClock(std::move(path), sleeps), _base(std::move(base)) {}
  void sleepMicros(int64_t micros) override {
    if (++_sleeps == 2) seen = readLogs(_base, "qh");
    ShutdownAfterClock::sleepMicros(micros);
  }
  std::string seen;

 private:
  std::string _base;
  int _sleeps = 0;
};

}  // namespace

// A buffered line of the hub Log (a recorder connecting, at verbosity 0)
// reaches the file at the poll's next second, not at the next burst.
TEST_F(HubStartupTest, ThePollWritesTheHubLogEverySecond) {
  forgetStopSignal();
  const std::string path = tmp.file("shutdown");
  LogWatchingClock clock(path, 12, tmp.path());
  hubRunning.store(1);
  {
    Log log("qh");
    log.print("Thread start Client [a recorder]", false);
    waitForShutdownFile(path.c_str(), &log);
  }
  EXPECT_NE(std::string::npos, clock.seen.find(" Thread start Client [a recorder]\n")) << clock.seen;
}

// A hub Log that cannot be written is said once (at the start's first
// write), not again by the stop's "Closing QuarnelHub": that line goes
// through the hub Log.
TEST_F(HubStartupTest, AnUnwritableHubLogIsNotSaidAgainAtTheStop) {
  forgetStopSignal();
  const std::string path = tmp.file("shutdown");
  writeWholeFile(path, "");
  ShutdownAfterClock clock(path, 0);
  tmp.write("blocker", "a file where the base folder should be");
  copyCut(baseDir, tmp.file("blocker/").c_str());
  hubRunning.store(1);
  PrintCapture out(0);
  {
    Log log("qh");
    Log::logNow(&log, "quarnelhub");
    waitForShutdownFile(path.c_str(), &log);
  }
  copyCut(baseDir, tmp.path().c_str());
  const std::string text = out.text();
  const std::string line = "cannot write the log " + tmp.file("blocker/") + "log/log.";
  EXPECT_EQ(text.find(line), text.rfind(line)) << text;
  EXPECT_NE(std::string::npos, text.find(line)) << text;
}

// SIGTERM, SIGINT and SIGHUP stop the hub as the shutdown file does, noticed
// at the next one-second look; the shutdown file is not needed and not
// touched.
TEST_F(HubStartupTest, AStopSignalIsNoticedWithinASecond) {
  struct Row {
    int signal;
    const char* line;
  };
  const Row rows[] = {{SIGTERM, "SIGTERM received"}, {SIGINT, "SIGINT received"}, {SIGHUP, "SIGHUP received"}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    forgetStopSignal();
    // The signal arrives during the third second of the poll.
    class SignalClock : public FakeClock {
     public:
      explicit SignalClock(int signal) : _signal(signal) {}
      void sleepMicros(int64_t micros) override {
        FakeClock::sleepMicros(micros);
        if (++_sleeps == 3) noteStopSignal(_signal);
      }

     private:
      int _signal;
      int _sleeps = 0;
    };
    SignalClock clock(r.signal);
    hubRunning.store(1);
    const std::string before = readLogs(tmp.path(), "qh");
    {
      Log log("qh");
      EXPECT_STREQ(r.line, waitForShutdownFile(tmp.file("shutdown").c_str(), &log));
    }
    EXPECT_EQ(0, hubRunning.load());
    EXPECT_EQ(std::vector<int64_t>(3, 1000000), clock.sleeps());
    const std::string text = readLogs(tmp.path(), "qh").substr(before.size());
    const auto noticed = text.find(std::string(" ") + r.line + "\n");
    ASSERT_NE(std::string::npos, noticed) << text;
    EXPECT_NE(std::string::npos, text.find(" Closing QuarnelHub\n", noticed)) << text;
    EXPECT_EQ(std::string::npos, text.find("shutdown file found")) << text;
  }
  forgetStopSignal();
}

TEST(ProcessGuards, PipeSignalIgnoredAndLowDescriptorsOpen) {
  const pid_t child = fork();
  ASSERT_NE(-1, child);
  if (child == 0) {
    std::signal(SIGPIPE, SIG_DFL);
    close(0);
    close(1);
    close(2);
    prepareProcess();
    int failures = 0;
    struct stat devNull;
    if (stat("/dev/null", &devNull) != 0) failures |= 1;
    for (int fd = 0; fd <= 2; ++fd) {
      struct stat st;
      if (fstat(fd, &st) != 0 || st.st_rdev != devNull.st_rdev) failures |= 2;
    }
    const int next = open("/dev/null", O_RDONLY);
    if (next <= 2) failures |= 4;  // a new file never lands on 0, 1 or 2
    struct sigaction now;
    if (sigaction(SIGPIPE, nullptr, &now) != 0 || now.sa_handler != SIG_IGN) failures |= 8;
    // A write to a pipe with no reader fails instead of ending the process.
    int fds[2];
    if (pipe(fds) != 0) failures |= 16;
    close(fds[0]);
    if (write(fds[1], "x", 1) != -1) failures |= 32;
    _exit(failures);
  }
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status);
  EXPECT_EQ(0, WEXITSTATUS(status));
}

// Under a file size limit (ulimit -f) a write past it fails with EFBIG, as
// a full disk makes it fail, and the process lives on; by default SIGXFSZ
// would end it.
TEST(ProcessGuards, AFileSizeLimitIsAWriteErrorNotTheEnd) {
  TempDir tmp;
  const std::string path = tmp.file("limited.bin");
  const pid_t child = fork();
  ASSERT_NE(-1, child);
  if (child == 0) {
    std::signal(SIGXFSZ, SIG_DFL);
    prepareProcess();
    int failures = 0;
    const rlimit limit{100, 100};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) failures |= 1;
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) failures |= 2;
    const std::string bytes(200, 'x');
    if (write(fd, bytes.data(), bytes.size()) != 100) failures |= 4;  // up to the limit
    errno = 0;
    if (write(fd, bytes.data(), bytes.size()) != -1 || errno != EFBIG) failures |= 8;
    close(fd);
    _exit(failures);
  }
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status);
  EXPECT_EQ(0, WEXITSTATUS(status));
}
