#include "server/QhProps.h"

#include <atomic>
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

// Every path template key with a ".." element: one line naming the key and
// its value (again only when the value changes), and the archive its
// consumer builds from the properties, as a session does, is off.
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
    EXPECT_FALSE(r.isOn(props));
    const std::string line = "QhProps, template " + key + "=" + bad +
                             " refused: its \"..\" path element leads out of the folders it names; "
                             "that archive is off";
    EXPECT_EQ(std::vector<std::string>{line}, notices.hubLog.lines);
    EXPECT_EQ(line + "\n", notices.stderrText());
    EXPECT_TRUE(props.reload());  // the same value says nothing more
    EXPECT_EQ(1u, notices.hubLog.lines.size());
    load(key + "=archive/../x/%S/%Y\n");
    EXPECT_EQ(2u, notices.hubLog.lines.size());
    EXPECT_EQ(1, props.reportRefusedTemplates());
  }
}
