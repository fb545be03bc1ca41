#include "server/QhProps.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "archive/PacketArchive.h"
#include "products/Histogram.h"
#include "products/Trigger.h"
#include "server/HubGlobalsGuard.h"
#include "shared/printing.h"
#include "support/FakeClock.h"
#include "support/OperatorNotices.h"
#include "support/TempDir.h"

namespace {

// A QhProps loaded from a properties file with the given lines, in a given
// run mode (restored afterwards).
class QhPropsTest : public ::testing::Test {
 protected:
  QhPropsTest() : globals(tmp.path()) {}

  void load(const std::string& lines, int mode = kRunModeConsole) {
    runMode = mode;
    tmp.write("settings/quarnelhub.props", lines);
    ASSERT_TRUE(props.load(tmp.file("settings/quarnelhub.props")));
  }

  TempDir tmp;
  HubGlobalsGuard globals;
  QhProps props;
};

}  // namespace

TEST_F(QhPropsTest, RunModeDefaults) {
  struct Row {
    int mode;
    const char* archive;
    const char* trigWave;
    const char* trigXml;
    const char* requestDir;
    bool requestDirStored;  // only the configurable request folder is stored
  };
  const Row rows[] = {
      {kRunModeConsole, "archive/%S/%Y/%M/%D/%H/%Y%M%D_%H%m_%S",
       "archive/triggers/%Y/%M/%D/%Y-%M-%D_%H%m_%s_%S",
       "archive/trigxml/%S/%Y/%M/%D/%Y-%M-%D_%H%m_%s_%S.trig", "transactions/", true},
      {kRunModeTavorin, "%U/lxsuitefiles/DataArchive/%S/%Y/%M/%D/%H/%Y%M%D_%H%m_%S",
       "%U/lxsuitefiles/DataArchive/triggers/%S/%Y/%M/%D/%Y%M%D_%H%m_%s_%S",
       "%U/lxsuitefiles/DataArchive/trigxml/%S/%Y/%M/%D/%Y%M%D_%H%m_%s_%S.trig",
       "%U/lxsuitefiles/tavorin/transactions/", false},
      {kRunModePi, "/%USB/archive/%S/%Y/%M/%D/%Y%M%D_%H%m_%S",
       "%USB/triggers/%S/%Y/%M/%D/%Y%M%D_%H%m_%s_%S",
       "/%USB/trigxml/%S/%Y/%M/%D/%Y-%M-%D_%H%m_%s_%S.trig", "/mnt/ramdisk/transactions/", false},
      {kRunModeWinService, "%U/lxsuitefiles/DataArchive/%S/%Y/%M/%D/%H/%Y%M%D_%H%m_%S",
       "%U/lxsuitefiles/DataArchive/triggers/%S/%Y/%M/%D/%Y%M%D_%H%m_%s_%S",
       "%U/lxsuitefiles/DataArchive/trigxml/%S/%Y/%M/%D/%Y%M%D_%H%m_%s_%S.trig",
       "%U/lxsuitefiles/tavorin/transactions/", false},
      {3, "archive/%S/%Y/%M/%D/%H/%Y%M%D_%H%m_%S", "archive/triggers/%Y/%M/%D/%Y-%M-%D_%H%m_%s_%S",
       "archive/trigxml/%S/%Y/%M/%D/%Y-%M-%D_%H%m_%s_%S.trig", "transactions/", true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << "run mode " << r.mode);
    QhProps fresh;
    runMode = r.mode;
    EXPECT_EQ(r.archive, fresh.getArchivePath(0));
    EXPECT_EQ("", fresh.getArchivePath(1));
    EXPECT_EQ(r.trigWave, fresh.getTrigWaveArchivePath(0));
    EXPECT_EQ("", fresh.getTrigWaveArchivePath(1));
    EXPECT_EQ(r.trigXml, fresh.getTrigXmlArchivePath());
    EXPECT_EQ(r.requestDir, fresh.getRequestDir());
    // Non-empty defaults are stored for the next save; empty ones are not.
    EXPECT_TRUE(fresh.contains("archive1"));
    EXPECT_TRUE(fresh.contains("trigwavearchive1"));
    EXPECT_TRUE(fresh.contains("trigwavearchive"));
    EXPECT_TRUE(fresh.contains("trigxmlarchive"));
    EXPECT_FALSE(fresh.contains("archive2"));
    EXPECT_FALSE(fresh.contains("trigwavearchive2"));
    EXPECT_EQ(r.requestDirStored, fresh.contains("requestdir"));
  }
}

TEST_F(QhPropsTest, ConfiguredPathsWinAndAreNormalised) {
  load("archive1=D:\\data\\%S\\%Y\n"
       "archive2=/backup//%S\n"
       "trigwavearchive1=waves1/%S\n"
       "trigxmlarchive=xml/%S.trig\n");
  EXPECT_EQ("D:/data/%S/%Y", props.getArchivePath(0));
  EXPECT_EQ("/backup/%S", props.getArchivePath(1));
  // "trigwavearchive1" is taken and stored under "trigwavearchive" too.
  EXPECT_EQ("waves1/%S", props.getTrigWaveArchivePath(0));
  EXPECT_EQ("waves1/%S", props.get("trigwavearchive", "absent"));
  EXPECT_EQ("xml/%S.trig", props.getTrigXmlArchivePath());
}

TEST_F(QhPropsTest, TrigWaveArchiveKeyOrder) {
  load("trigwavearchive=main/%S\ntrigwavearchive1=first/%S\ntrigwavearchive2=second/%S\n");
  EXPECT_EQ("main/%S", props.getTrigWaveArchivePath(0));
  EXPECT_EQ("second/%S", props.getTrigWaveArchivePath(1));
}

TEST_F(QhPropsTest, LongPathsAreCutAt199) {
  const std::string longPath(250, 'a');
  load("archive1=" + longPath + "\nrequestdir=" + longPath + "\n");
  EXPECT_EQ(std::string(199, 'a'), props.getArchivePath(0));
  EXPECT_EQ(std::string(198, 'a') + "/", props.getRequestDir());
}

TEST_F(QhPropsTest, IllegalArchiveIndexGivesNothing) {
  printFlag.store(0);  // keeps the console note out of the test output
  for (int index : {-1, 2, 1000}) {
    SCOPED_TRACE(index);
    EXPECT_EQ("", props.getArchivePath(index));
    EXPECT_EQ("", props.getTrigWaveArchivePath(index));
  }
  EXPECT_FALSE(props.contains("archive1"));
}

TEST_F(QhPropsTest, RequestDir) {
  struct Row {
    const char* why;
    int mode;
    const char* lines;
    const char* dir;
  };
  const Row rows[] = {
      {"missing key", kRunModeConsole, "", "transactions/"},
      {"a slash is added", kRunModeConsole, "requestdir=data\n", "data/"},
      {"a slash is not doubled", kRunModeConsole, "requestdir=data/\n", "data/"},
      {"backslashes become slashes", kRunModeConsole, "requestdir=C:\\req\\\n", "C:/req/"},
      {"empty means the working folder, not the root", kRunModeConsole, "requestdir=\n", "./"},
      {"%U stays for the caller", kRunModeConsole, "requestdir=%U/req\n", "%U/req/"},
      {"run mode 2 ignores the key", kRunModePi, "requestdir=data\n", "/mnt/ramdisk/transactions/"},
      {"run mode 1 ignores the key", kRunModeTavorin, "requestdir=data\n",
       "%U/lxsuitefiles/tavorin/transactions/"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    load(r.lines, r.mode);
    EXPECT_EQ(r.dir, props.getRequestDir());
  }
}

TEST_F(QhPropsTest, TrigBackfillMatrix) {
  struct Row {
    int mode;
    const char* lines;
    int build;
    bool backfill;
    bool trigchansRead;
  };
  const Row rows[] = {
      {kRunModeConsole, "", 5000, true, true},
      {kRunModeConsole, "trigchans=1\n", 5000, false, true},
      {kRunModeConsole, "trigchans=0\n", 5000, true, true},
      {kRunModeConsole, "trigbackfill=-1\ntrigchans=1\n", 5000, false, true},
      {kRunModeConsole, "trigbackfill=1\ntrigchans=1\n", 5000, true, false},
      {kRunModeConsole, "trigbackfill=1\n", 5000, true, false},
      {kRunModeConsole, "trigbackfill=0\n", 5000, false, false},
      {kRunModeConsole, "trigbackfill=2\n", 5000, false, false},
      {kRunModePi, "trigbackfill=1\n", 4554, true, false},
      {kRunModeWinService, "trigchans=1\n", 4553, false, true},
      {kRunModeTavorin, "trigbackfill=0\ntrigchans=1\n", 4553, true, false},
      {kRunModeTavorin, "trigbackfill=1\n", 4554, false, false},
      {kRunModeTavorin, "", 0, true, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << "mode " << r.mode << " [" << r.lines << "] build "
                                    << r.build);
    load(r.lines, r.mode);
    EXPECT_EQ(r.backfill, props.getTrigBackfill(r.build));
    // "trigchans" is in the map afterwards when the file had it or it was read.
    const bool inFile = std::string(r.lines).find("trigchans") != std::string::npos;
    EXPECT_EQ(r.trigchansRead || inFile, props.contains("trigchans"));
  }
}

TEST_F(QhPropsTest, SwitchesAreTrueOnlyForOne) {
  struct Row {
    const char* key;
    bool (QhProps::*getter)();
    bool whenMissing;
  };
  const Row rows[] = {
      {"settingcommands", &QhProps::getSettingCommands, true},
      {"settings", &QhProps::getSettings, false},
      {"ziparchive", &QhProps::getZipArchive, true},
      {"serialenabled", &QhProps::getSerialEnabled, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.key);
    load("");
    EXPECT_EQ(r.whenMissing, (props.*r.getter)());
    EXPECT_TRUE(props.contains(r.key));  // the default is stored
    for (const char* value : {"2", "-1", "yes", "0"}) {
      load(std::string(r.key) + "=" + value + "\n");
      EXPECT_FALSE((props.*r.getter)()) << value;
    }
    load(std::string(r.key) + "=1\n");
    EXPECT_TRUE((props.*r.getter)());
  }
}

TEST_F(QhPropsTest, NumbersAndTheirDefaults) {
  load("");
  EXPECT_EQ(0, props.getVerbose());
  EXPECT_EQ(300, props.getFilePartWait());
  load("verbose=2\nfilepartwait=45\n");
  EXPECT_EQ(2, props.getVerbose());
  EXPECT_EQ(45, props.getFilePartWait());
}

// Each port key must be a whole number in 1..65535 and the range at most
// 1000 ports; otherwise the range is refused with a line naming the key and
// its value. Defaults are stored only when they are themselves good.
TEST_F(QhPropsTest, PortRangeIsRefusedOnABadValueOrWidth) {
  const std::string notWhole = " is not a whole number in 1..65535: no TCP port listens";
  struct Row {
    const char* lines;
    bool valid;
    int low;
    int high;
    std::vector<std::string> refusals;
    const char* stored;  // "port,portlow,porthigh" as the map holds them ("-": missing)
  };
  const Row rows[] = {
      {"", true, 58772, 58772, {}, "58772,58772,58772"},
      {"port=4000\n", true, 4000, 4000, {}, "4000,4000,4000"},
      {"portlow=2000\nporthigh=2999\n", true, 2000, 2999, {}, "58772,2000,2999"},
      {"portlow=1\nporthigh=65535\n", false, 0, 0,
       {"Bad port range. portlow=1 porthigh=65535 are 65535 ports, more than 1000: no TCP port listens"},
       "58772,1,65535"},
      {"portlow=2000\nporthigh=3999\n", false, 0, 0,
       {"Bad port range. portlow=2000 porthigh=3999 are 2000 ports, more than 1000: no TCP port listens"},
       "58772,2000,3999"},
      // A high port below the low one is the caller's "Bad port range. %u to %u.".
      {"portlow=5000\nporthigh=4999\n", true, 5000, 4999, {}, "58772,5000,4999"},
      {"portlow=-5\n", false, 0, 0, {"Bad port range. portlow=-5" + notWhole}, "58772,-5,-"},
      {"portlow=0\n", false, 0, 0, {"Bad port range. portlow=0" + notWhole}, "58772,0,-"},
      {"portlow=abc\n", false, 0, 0, {"Bad port range. portlow=abc" + notWhole}, "58772,abc,-"},
      {"portlow=99999\n", false, 0, 0, {"Bad port range. portlow=99999" + notWhole}, "58772,99999,-"},
      {"portlow=6000x\n", false, 0, 0, {"Bad port range. portlow=6000x" + notWhole}, "58772,6000x,-"},
      {"porthigh=4000000000\n", false, 0, 0, {"Bad port range. porthigh=4000000000" + notWhole},
       "58772,58772,4000000000"},
      {"port=abc\n", false, 0, 0, {"Bad port range. port=abc" + notWhole}, "abc,-,-"},
      {"port=abc\nportlow=5000\n", true, 5000, 5000,
       {"Bad port range. port=abc is not a whole number in 1..65535: not used, portlow is set"},
       "abc,5000,5000"},
      {"portlow=0\nporthigh=70000\n", false, 0, 0,
       {"Bad port range. portlow=0" + notWhole, "Bad port range. porthigh=70000" + notWhole},
       "58772,0,70000"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.lines);
    load(r.lines);
    const QhProps::PortRange range = props.getPortRange();
    EXPECT_EQ(r.valid, range.valid);
    EXPECT_EQ(r.low, range.low);
    EXPECT_EQ(r.high, range.high);
    EXPECT_EQ(r.refusals, range.refusals);
    std::string stored;
    for (const char* key : {"port", "portlow", "porthigh"}) {
      if (!stored.empty()) stored += ",";
      stored += props.contains(key) ? props.get(key, "") : "-";
    }
    EXPECT_EQ(r.stored, stored);
  }
}

// The keys read only at a start, changed in the file of a running hub: each
// reload that finds another outcome says it once, with what the next start
// will make of it; the start's values again say nothing, and a later change
// is said anew. The backfill keys, read at each session's start, say each
// change once, going back to the start's values too.
TEST_F(QhPropsTest, ASettingThatWaitsForTheNextStartIsSaidOnceWhenRead) {
  const std::string until = "; until then \"TCP ports 6000..6000 listen\" holds";
  const std::string ports = "QhProps, the TCP port range is read only at a start: the next start makes it \"";
  const std::string nextSession =
      " is read at a recorder's session start: the sessions running keep what they read, each recorder's "
      "next session takes it";
  struct Row {
    const char* lines;  // after a start on "portlow=6000\n"
    std::string said;   // "" for nothing
    unsigned total = 2;  // lines said once back as started and changed again
  };
  const Row rows[] = {
      {"portlow=6000\n", ""},
      {"portlow=6000\narchive2days=3\n", ""},
      {"portlow=abc\n",
       ports + "Bad port range. portlow=abc is not a whole number in 1..65535: no TCP port listens\"" +
           until},
      {"portlow=6000\nporthigh=6001\n", ports + "TCP ports 6000..6001 listen\"" + until},
      {"portlow=6000\nporthigh=5000\n",
       ports + "Bad port range. portlow=6000 porthigh=5000: no TCP port listens\"" + until},
      {"port=7000\n", ports + "TCP ports 7000..7000 listen\"" + until},
      {"portlow=6000\nprint=1\n",
       "QhProps, print is read only at a start: the next start makes it \"print=1\"; until then "
       "\"print=0\" holds"},
      {"portlow=6000\ndumpin=2\n",
       "QhProps, dumpin is read only at a start: the next start makes it \"dumpin=1\"; until then "
       "\"dumpin=0\" holds"},
      {"portlow=6000\nbackfill=1\n", ""},
      {"portlow=6000\nbackfill=0\n", "QhProps, backfill=0" + nextSession, 3},
      {"portlow=6000\nbackfill=abc\n", "QhProps, backfill=0" + nextSession, 3},
      {"portlow=6000\nbackfill.STA=0\n", "QhProps, backfill.STA=0" + nextSession, 3},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.lines);
    OperatorNotices notices;
    QhProps running;
    const std::string path = tmp.file("settings/quarnelhub.props");
    tmp.write("settings/quarnelhub.props", "portlow=6000\n");
    ASSERT_TRUE(running.loadForStart(path));
    running.rememberStartOnly();
    tmp.write("settings/quarnelhub.props", r.lines);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(running.reload());  // every thread reloads
    const std::vector<std::string> said =
        r.said.empty() ? std::vector<std::string>{} : std::vector<std::string>{r.said};
    EXPECT_EQ(said, notices.hubLog.lines);
    EXPECT_EQ(r.said.empty() ? "" : r.said + "\n", notices.stderrText());
    // Back as started, then changed again: said again.
    tmp.write("settings/quarnelhub.props", "portlow=6000\n");
    EXPECT_TRUE(running.reload());
    tmp.write("settings/quarnelhub.props", r.lines);
    EXPECT_TRUE(running.reload());
    EXPECT_EQ(r.said.empty() ? 0u : r.total, notices.hubLog.lines.size()) << notices.hubLog.all();
  }
  // A QhProps no start read says nothing on reload.
  OperatorNotices notices;
  load("portlow=6000\n");
  tmp.write("settings/quarnelhub.props", "portlow=abc\n");
  EXPECT_TRUE(props.reload());
  EXPECT_TRUE(notices.hubLog.lines.empty());
}

// "timeout" that is not a whole number or is 0 or less gives the default
// 30 s, with a note the first time that value is seen (so one line, not one
// per session); above one day it is clamped, noted every time.
TEST_F(QhPropsTest, TimeoutFallsBackToTheDefaultOnABadValue) {
  struct Row {
    const char* value;  // null: missing
    int seconds;
    const char* note;   // of the first call
    bool noteAgain;     // the second call notes it too
  };
  const Row rows[] = {
      {nullptr, 30, "", false},
      {"5", 5, "", false},
      {"1", 1, "", false},
      {"86400", 86400, "", false},
      {"0", 30, "timeout=0 is not a whole number of seconds above 0: 30 s used", false},
      {"-5", 30, "timeout=-5 is not a whole number of seconds above 0: 30 s used", false},
      {"abc", 30, "timeout=abc is not a whole number of seconds above 0: 30 s used", false},
      {"5.5", 30, "timeout=5.5 is not a whole number of seconds above 0: 30 s used", false},
      {"86401", 86400, "timeout 86401 clamped to 86400", true},
      {"99999999999", 86400, "timeout 2147483647 clamped to 86400", true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.value == nullptr ? "missing" : r.value);
    load(r.value == nullptr ? "" : std::string("timeout=") + r.value + "\n");
    std::string note = "left over";
    EXPECT_EQ(r.seconds, props.getTimeout(&note));
    EXPECT_EQ(r.note, note);
    EXPECT_EQ(r.seconds, props.getTimeout(&note));
    EXPECT_EQ(r.noteAgain ? r.note : "", note);
    EXPECT_EQ(r.value == nullptr ? "30" : r.value, props.get("timeout", ""));
  }
  // A reload keeps a value noted; after a good value it is noted again.
  std::string note;
  load("timeout=abc\n");
  props.getTimeout(&note);
  EXPECT_NE("", note);
  load("timeout=abc\n");
  props.getTimeout(&note);
  EXPECT_EQ("", note);
  load("timeout=5\n");
  props.getTimeout(&note);
  load("timeout=abc\n");
  props.getTimeout(&note);
  EXPECT_NE("", note);
}

TEST_F(QhPropsTest, ArchiveFormat) {
  struct Row {
    const char* value;
    int format;
  };
  const Row rows[] = {
      {nullptr, 0}, {"miniseed", 0}, {"XML", 1}, {"quakexml", 1},
      {"msxml", 0}, {"MiniSEED-xml", 0}, {"text", 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.value == nullptr ? "missing" : r.value);
    const std::string v = r.value == nullptr ? "" : r.value;
    load(r.value == nullptr ? "" : "archive1format=" + v + "\narchive2format=" + v + "\n");
    EXPECT_EQ(r.format, props.getArchiveFormat(0));
    EXPECT_EQ(r.format, props.getArchiveFormat(1));
    EXPECT_EQ(r.format, props.getArchiveFormat(7));  // any other index reads archive2format
  }
}

// Every thread gets its own copy of a path, whole, while others read the
// same getters and one reloads the file.
TEST_F(QhPropsTest, ThreadsNeverShareAResult) {
  load("archive1=one/%S\narchive2=two/%S\nrequestdir=req\n");
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        if (t == 0 && i % 50 == 0) props.reload();
        if (props.getArchivePath(0) != "one/%S") wrong.fetch_add(1);
        if (props.getArchivePath(1) != "two/%S") wrong.fetch_add(1);
        if (props.getRequestDir() != "req/") wrong.fetch_add(1);
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(0, wrong.load());
}

// Every path template key given a ".." element while the hub runs: one line
// naming the key, its value and why (again only when the value changes), and
// the archive its consumer builds from the properties, as a session does,
// keeps the template it had.
TEST_F(QhPropsTest, ATemplateLeadingOutOfItsFoldersIsRefusedByKey) {
  using IsOn = bool (*)(QhProps&);
  struct Row {
    const char* key;
    IsOn isOn;
  };
  const Row rows[] = {
      {"archive1",
       [](QhProps& p) {
         PacketArchive a;
         a.setArchiveTemplates(p.getArchivePath(0).c_str(), p.getArchivePath(1).c_str(), 0, 0);
         return a.getArchive(0).isEnabled();
       }},
      {"archive2",
       [](QhProps& p) {
         PacketArchive a;
         a.setArchiveTemplates(p.getArchivePath(0).c_str(), p.getArchivePath(1).c_str(), 0, 0);
         return a.getArchive(1).isEnabled();
       }},
      {"extractarchive",
       [](QhProps& p) {
         PacketArchive a;
         a.setArchiveTemplates(p.getArchivePath(0).c_str(), "", 0, 0);
         char extract[PropertyFile::kValueSize];
         p.getPath("extractarchive", extract, "");
         a.setExtractArchiveTemplate(extract);
         return a.getExtractArchive().isEnabled();
       }},
      {"trigwavearchive",
       [](QhProps& p) {
         Trigger t;
         t.init(p.getTrigXmlArchivePath().c_str(), p.getTrigWaveArchivePath(0).c_str(),
                p.getTrigWaveArchivePath(1).c_str(), nullptr, nullptr);
         return t.getWaveArchive(0).isEnabled();
       }},
      {"trigwavearchive1",
       [](QhProps& p) {
         Trigger t;
         t.init("", p.getTrigWaveArchivePath(0).c_str(), "", nullptr, nullptr);
         return t.getWaveArchive(0).isEnabled();
       }},
      {"trigwavearchive2",
       [](QhProps& p) {
         Trigger t;
         t.init("", "", p.getTrigWaveArchivePath(1).c_str(), nullptr, nullptr);
         return t.getWaveArchive(1).isEnabled();
       }},
      {"trigxmlarchive",
       [](QhProps& p) {
         Trigger t;
         t.init(p.getTrigXmlArchivePath().c_str(), "", "", nullptr, nullptr);
         return t.getXmlArchive().isEnabled();
       }},
      {"histogramarchive",
       [](QhProps& p) {
         Histogram h;
         h.configure(p);
         return h.isEnabled();
       }},
  };
  FakeClock clock;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.key);
    OperatorNotices notices;
    const std::string key = r.key;
    load(key + "=archive/%S/%Y/%M/%D/%H/%Y%M%D_%H%m_%S\n");
    EXPECT_TRUE(r.isOn(props)) << "the same key without \"..\" is taken";
    EXPECT_TRUE(notices.hubLog.lines.empty());

    const std::string bad = "archive/../../victim2/%S/%Y/%M/%D/%H/%Y%M%D_%H%m_%S";
    load(key + "=" + bad + "\n");
    EXPECT_TRUE(r.isOn(props));
    EXPECT_EQ("archive/%S/%Y/%M/%D/%H/%Y%M%D_%H%m_%S", props.get(key, "")) << "the template it had";
    const std::string line = "QhProps, template " + key + "=" + bad +
                             " refused: its \"..\" path element leads out of the folders it names; "
                             "that archive keeps " + key + "=archive/%S/%Y/%M/%D/%H/%Y%M%D_%H%m_%S";
    EXPECT_EQ(std::vector<std::string>{line}, notices.hubLog.lines);
    EXPECT_EQ(line + "\n", notices.stderrText());
    EXPECT_TRUE(props.reload());  // the same value says nothing more
    EXPECT_EQ(1u, notices.hubLog.lines.size());
    load(key + "=archive/../x/%S/%Y\n");
    EXPECT_EQ(2u, notices.hubLog.lines.size());
    EXPECT_EQ(1, props.reportRefusedTemplates(nullptr));
    EXPECT_EQ("archive/%S/%Y/%M/%D/%H/%Y%M%D_%H%m_%S", props.get(key, "")) << "still the one taken last";
  }
}

// A refused template where the key had no value leaves the key to its
// default; a mended value is taken at the next load and the next refusal is
// said again. A value that is refused only once cut at 199 characters
// counts as refused.
TEST_F(QhPropsTest, ARefusedTemplateLeavesTheKeyAtWhatItHad) {
  OperatorNotices notices;
  load("verbose=0\n");
  load("archive1=../up/%S/%Y\n");
  EXPECT_EQ(QhProps::archiveTemplate(kRunModeConsole), props.getArchivePath(0));
  EXPECT_EQ(std::vector<std::string>{"QhProps, template archive1=../up/%S/%Y refused: its \"..\" path "
                                     "element leads out of the folders it names; that archive keeps its "
                                     "default"},
            notices.hubLog.lines);

  load("archive1=mended/%S/%Y\n");
  EXPECT_EQ("mended/%S/%Y", props.getArchivePath(0));
  EXPECT_EQ(0, props.reportRefusedTemplates(nullptr));

  // ".." made by the cut at 199 characters: the element "..x" loses its "x".
  const std::string cut = "%S/" + std::string(193, 'a') + "/..x/%Y";
  load("archive1=" + cut + "\n");
  EXPECT_EQ("mended/%S/%Y", props.getArchivePath(0));
  ASSERT_EQ(2u, notices.hubLog.lines.size());
  EXPECT_NE(std::string::npos, notices.hubLog.lines[1].find("that archive keeps archive1=mended/%S/%Y"));
}

// The start-up's check of the file: one line per fault, naming the key, the
// value as written and what the hub uses; keys the hub reads with fitting
// values (and the defaults the getters store) say nothing.
TEST_F(QhPropsTest, CheckKeysNamesWhatTheOperatorWrote) {
  struct Row {
    const char* lines;
    std::vector<std::string> said;
  };
  const Row rows[] = {
      {"portlow=5000\nziparchive=0\narchive1days=30\nsettings.WEL=1\nbackfill.WEL=0\n"
       "archive1=\nsourceid=ff\n",
       {}},
      {"portlo=5000\n", {"portlo=5000 is not a key the hub reads: ignored"}},
      {"PortLow=5000\n",
       {"PortLow=5000 is not a key the hub reads (keys are lower case: portlow): ignored"}},
      {"[net]\nport=5\n", {"net.port=5 is not a key the hub reads: ignored"}},
      {"settings.=1\n", {"settings.=1 is not a key the hub reads: ignored"}},
      {"portlow=5000\nportlow=6000\n",
       {"portlow=6000 is given again: the first, portlow=5000, is used"}},
      {"ziparchive=7\n", {"ziparchive=7 is not 0 or 1: 0 used"}},
      {"ziparchive=yes\n", {"ziparchive=yes is not 0 or 1: 0 used"}},
      {"ziparchive=1x\n", {"ziparchive=1x is not 0 or 1: 1 used"}},
      {"backfill.WEL=2\n", {"backfill.WEL=2 is not 0 or 1: 0 used"}},
      {"archive1days=abc\n", {"archive1days=abc is not a whole number: 0 used"}},
      {"backfillhours=12h\n", {"backfillhours=12h is not a whole number: 12 used"}},
      {"ziparchive=\nverbose= 2 \n", {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.lines);
    load(r.lines);
    EXPECT_EQ(r.said, props.checkKeys());
    props.getZipArchive();  // a stored default is a key the hub reads
    props.getArchivePath(0);
    EXPECT_EQ(r.said, props.checkKeys());
  }
}

// The start-up loads without a word and reports a refused template itself,
// with the line naming the key and value and saying that the hub stops.
TEST_F(QhPropsTest, TheStartUpReportsRefusedTemplatesItself) {
  OperatorNotices notices;
  tmp.write("settings/quarnelhub.props", "archive1=../up/%S/%Y\narchive2=\ntrigxmlarchive=a/%S/%Y\n");
  EXPECT_TRUE(props.loadForStart(tmp.file("settings/quarnelhub.props")));
  EXPECT_TRUE(notices.hubLog.lines.empty());
  EXPECT_EQ(1, props.reportRefusedTemplates("the hub does not start"));
  const std::string line =
      "QhProps, template archive1=../up/%S/%Y refused: its \"..\" path element leads out of the "
      "folders it names; the hub does not start";
  EXPECT_EQ(std::vector<std::string>{line}, notices.hubLog.lines);
  EXPECT_EQ(line + "\n", notices.stderrText());
  tmp.write("settings/quarnelhub.props", "archive1=\n");
  EXPECT_TRUE(props.loadForStart(tmp.file("settings/quarnelhub.props")));
  EXPECT_EQ(0, props.reportRefusedTemplates("the hub does not start")) << "an empty archive is off on purpose";
}

// Settings another account could have written are not read: at a reload
// the settings in use stay, said once (again only after a reload that read
// the file), and the start-up finds why in untrustedSource().
TEST_F(QhPropsTest, SettingsAnotherAccountCouldHaveWrittenAreNotRead) {
  constexpr uid_t kOther = 65534;
  struct Row {
    const char* why;
    bool needsRoot;
    std::function<void(const TempDir&)> spoil;
    std::function<void(const TempDir&)> mend;
    std::string reason;  // after the path's folder "<tmp>"
  };
  const Row rows[] = {
      {"a properties file of another account", true,
       [=](const TempDir& t) { ASSERT_EQ(0, chown(t.file("settings/quarnelhub.props").c_str(), kOther, kOther)); },
       [](const TempDir& t) { ASSERT_EQ(0, chown(t.file("settings/quarnelhub.props").c_str(), 0, 0)); },
       "the properties file <tmp>settings/quarnelhub.props belongs to uid 65534, not root, the hub's user or the "
       "operator"},
      {"a settings folder of another account", true,
       [=](const TempDir& t) { ASSERT_EQ(0, chown(t.file("settings").c_str(), kOther, kOther)); },
       [](const TempDir& t) { ASSERT_EQ(0, chown(t.file("settings").c_str(), 0, 0)); },
       "the settings folder <tmp>settings/ belongs to uid 65534, not root, the hub's user or the operator"},
      {"a properties file with a second name", false,
       [](const TempDir& t) {
         ASSERT_EQ(0, link(t.file("settings/quarnelhub.props").c_str(), t.file("second").c_str()));
       },
       [](const TempDir& t) { ASSERT_EQ(0, unlink(t.file("second").c_str())); },
       "the properties file <tmp>settings/quarnelhub.props has 2 names, not one"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    if (r.needsRoot && geteuid() != 0) continue;
    TempDir t;
    const std::string path = t.file("settings/quarnelhub.props");
    std::string reason = r.reason;
    reason.replace(reason.find("<tmp>"), 5, t.path());
    const std::string line = "QhProps, " + reason + ": not read; the settings in use are kept";
    OperatorNotices notices;
    QhProps running;
    t.write("settings/quarnelhub.props", "archive1=mine/%S\n");
    ASSERT_TRUE(running.loadForStart(path));
    EXPECT_EQ("", running.untrustedSource());
    t.write("settings/quarnelhub.props", "archive1=/elsewhere/%S\n");
    r.spoil(t);
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(running.reload());  // every thread reloads
    EXPECT_EQ(reason, running.untrustedSource());
    EXPECT_EQ("mine/%S", running.getArchivePath(0));
    EXPECT_FALSE(running.saveSelf()) << "a session's write-back";
    EXPECT_EQ("archive1=/elsewhere/%S\n", t.read("settings/quarnelhub.props"));
    EXPECT_EQ(std::vector<std::string>{line}, notices.hubLog.lines);
    EXPECT_EQ(line + "\n", notices.stderrText());
    r.mend(t);
    EXPECT_TRUE(running.reload());
    EXPECT_EQ("/elsewhere/%S", running.getArchivePath(0));
    r.spoil(t);
    EXPECT_FALSE(running.reload());
    EXPECT_EQ(2u, notices.hubLog.lines.size()) << "said again after a read";
    // The start's load reads nothing either: the start-up stops on it.
    QhProps starting;
    EXPECT_FALSE(starting.loadForStart(path));
    EXPECT_EQ(reason, starting.untrustedSource());
    EXPECT_FALSE(starting.contains("archive1"));
  }
}
