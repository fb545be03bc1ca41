#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "archive/ZipJob.h"
#include "archive/minuteFiles.h"
#include "archive/minuteJournal.h"
#include "shared/fixedText.h"
#include "shared/folders.h"
#include "shared/hubGlobals.h"
#include "shared/userFolders.h"
#include "support/BaseDirScope.h"
#include "support/ConsoleCapture.h"
#include "support/FakeClock.h"
#include "support/FileSizeLimitScope.h"
#include "support/TempDir.h"
#include "support/files.h"
#include "support/minuteKills.h"
#include "support/plantedEntries.h"
#include "support/zipArchives.h"

namespace {

constexpr const char* kFolder = "STA.0000abcd";
constexpr const char* kName = "2023-04-07 1234 00 STA.ms";

bool failingZipMaker(const char*, const char* const*, int) { return false; }

enum class Action { kZip, kFailingZip, kDezip, kMerge };

struct Row {
  const char* why;
  Action action;
  const char* killAt;          // step name, or null with killAtSleep
  int killAtSleep;
  bool late;
  const char* recoveryKillAt;  // a first start killed here too; null: none
  bool mergePlaced = false;    // the merged minute, with the downloaded record, was in place
};

class MinuteJournalTest : public ::testing::Test {
 protected:
  // One minute in a fresh base folder, as a killed hub would leave it.
  struct Minute {
    Minute() : base(dir.path()) {
      copyCut(savedRoot, lxsuiteRoot);
      copyCut(savedDownload, downloadDir);
      copyCut(lxsuiteRoot, (dir.path() + "lx").c_str());
      copyCut(downloadDir, (dir.path() + "download/").c_str());
      dir.write(std::string("download/") + kFolder + "/settings.ss", "\"sitename\"=\"STA\"\n");
      folder = dir.file("archive/STA/2023/04/07/12/");
      path = folder + kName;
      zipPath = path + ".zip";
    }
    ~Minute() {
      copyCut(lxsuiteRoot, savedRoot);
      copyCut(downloadDir, savedDownload);
    }
    std::unique_ptr<ZipJob> job() const {
      auto j = std::make_unique<ZipJob>();
      copyCut(j->path, path.c_str());
      copyCut(j->folder, kFolder);
      j->serial = 0xabcd;
      return j;
    }
    // The minute's records: its zip's member, then its ".ms".
    std::string content() const {
      std::string all;
      if (std::filesystem::exists(zipPath)) all += zipMember(zipPath, kName);
      if (std::filesystem::exists(path)) all += readWholeFile(path);
      return all;
    }
    // Every entry of the minute's folder, hidden ones too.
    std::vector<std::string> entries() const {
      std::vector<std::string> names;
      for (const auto& e : std::filesystem::directory_iterator(folder)) {
        names.push_back(e.path().filename().string());
      }
      std::sort(names.begin(), names.end());
      return names;
    }
    // Starts the hub's way: its temporary folder goes, then the journal is read.
    int start() const {
      removeTree((dir.path() + "lx/tmp/").c_str());
      return recoverMinuteFiles(nullptr);
    }

    TempDir dir;
    BaseDirScope base;
    char savedRoot[sizeof lxsuiteRoot];
    char savedDownload[sizeof downloadDir];
    std::string folder;
    std::string path;
    std::string zipPath;
  };

  // After a start, the minute holds the expected records once each, in
  // order, beside nothing but its own files and no journal.
  static void expectRecovered(const Minute& m, const std::vector<int>& expected) {
    EXPECT_EQ(expected, killRecordIndices(m.content()));
    for (const std::string& name : m.entries()) {
      EXPECT_TRUE(name == kName || name == std::string(kName) + ".zip") << "left over: " << name;
    }
    EXPECT_TRUE(!m.dir.exists("zipwork") || std::filesystem::is_empty(m.dir.file("zipwork")))
        << "a journal is left";
  }

  QuietConsole quiet;
  FakeClock clock;  // the zip maker's pauses cost nothing
};

TEST_F(MinuteJournalTest, AKillAtAnyStepLosesAndDoublesNoRecord) {
  const Row rows[] = {
      {"zip: journal written", Action::kZip, "zip.begun", 0, true, nullptr},
      {"zip: minute taken", Action::kZip, "zip.taken", 0, true, nullptr},
      {"zip: minute taken, no late record", Action::kZip, "zip.taken", 0, false, nullptr},
      {"zip: first member added", Action::kZip, nullptr, 1, true, nullptr},
      {"zip: last member added", Action::kZip, nullptr, 3, true, nullptr},
      {"zip: zip whole, not placed", Action::kZip, "zip.built", 0, true, nullptr},
      {"zip: zip placed, taken copy kept", Action::kZip, "zip.placed", 0, true, nullptr},
      {"zip: taken copy removed", Action::kZip, "zip.takenRemoved", 0, true, nullptr},
      {"zip: work folder removed", Action::kZip, "work.cleared", 0, true, nullptr},
      {"failed zip: taken file renamed back", Action::kFailingZip, "restore.renamed", 0, false,
       nullptr},
      {"failed zip: joined minute written", Action::kFailingZip, "restore.joined", 0, true,
       nullptr},
      {"failed zip: taken copy removed", Action::kFailingZip, "restore.takenRemoved", 0, true,
       nullptr},
      {"failed zip: joined minute placed", Action::kFailingZip, "restore.placed", 0, true,
       nullptr},
      {"dezip: journal written", Action::kDezip, "dezip.begun", 0, false, nullptr},
      {"dezip: joined minute written", Action::kDezip, "dezip.joined", 0, false, nullptr},
      {"dezip: zip removed", Action::kDezip, "dezip.zipRemoved", 0, false, nullptr},
      {"dezip: minute placed", Action::kDezip, "dezip.placed", 0, false, nullptr},
      {"dezip: work folder removed", Action::kDezip, "work.cleared", 0, false, nullptr},
      {"a start killed after joining", Action::kZip, "zip.taken", 0, true, "restore.joined"},
      {"a start killed after removing the taken copy", Action::kZip, "zip.taken", 0, true,
       "restore.takenRemoved"},
      {"a start killed after placing the joined minute", Action::kZip, "zip.taken", 0, true,
       "restore.placed"},
      {"a start killed after clearing a placed zip", Action::kZip, "zip.placed", 0, true,
       "work.cleared"},
      {"a start killed after finishing a dezip", Action::kDezip, "dezip.zipRemoved", 0, false,
       "recover.dezipPlaced"},
      {"merge: journal written", Action::kMerge, "merge.begun", 0, false, nullptr},
      {"merge: merged minute written", Action::kMerge, "merge.written", 0, false, nullptr},
      {"merge: zip taken", Action::kMerge, "merge.zipTaken", 0, false, nullptr},
      {"merge: minute file taken", Action::kMerge, "merge.heldTaken", 0, false, nullptr},
      {"merge: merged minute placed", Action::kMerge, "merge.placed", 0, false, nullptr, true},
      {"merge: work folder removed", Action::kMerge, "work.cleared", 0, false, nullptr, true},
      {"a start killed after putting a merge's zip back", Action::kMerge, "merge.heldTaken", 0,
       false, "unmerge.zipBack"},
      {"a start killed after putting a merge's minute file back", Action::kMerge,
       "merge.heldTaken", 0, false, "unmerge.heldBack"},
      {"a start killed after clearing a placed merge", Action::kMerge, "merge.placed", 0, false,
       "work.cleared", true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    Minute m;
    writeZip(m.zipPath, {{kName, killRecords(0, 2)}});
    writeWholeFile(m.path, killRecords(3, 4));
    killPlan = KillPlan();
    killPlan.killAt = r.killAt;
    killPlan.killAtSleep = r.killAtSleep;
    killPlan.late = r.late;
    killPlan.minute = m.path;
    killPlan.lateWritten = m.dir.file("late-written");

    ASSERT_TRUE(runKilled([&] {
      if (r.action == Action::kFailingZip) setZipMakerForTest(failingZipMaker);
      if (r.action == Action::kDezip) {
        appendLateRecord();  // a late record brings the zip back first
      } else if (r.action == Action::kMerge) {
        mergeDownload();
      } else {
        saveZip(*m.job());
      }
    })) << "the child was not killed at its step";
    // Whatever the instant, a "*.zip" under the archive is a whole zip.
    for (const auto& e : std::filesystem::recursive_directory_iterator(m.dir.file("archive"))) {
      const std::string p = e.path().string();
      if (p.size() < 4 || p.compare(p.size() - 4, 4, ".zip") != 0) continue;
      EXPECT_EQ(m.zipPath, p);
      EXPECT_FALSE(zipMember(p, kName).empty()) << p << " is not a whole zip";
    }
    if (r.recoveryKillAt != nullptr) {
      killPlan.killAt = r.recoveryKillAt;
      ASSERT_TRUE(runKilled([&] { m.start(); })) << "the first start was not killed at its step";
    }

    m.start();

    std::vector<int> expected = {0, 1, 2, 3, 4};
    if (std::filesystem::exists(killPlan.lateWritten)) expected.push_back(kKillLate);
    if (r.mergePlaced) expected.push_back(5);
    expectRecovered(m, expected);
    // The next zip of the minute holds each record once, in order.
    ASSERT_TRUE(saveZip(*m.job()));
    EXPECT_EQ(expected, killRecordIndices(zipMember(m.zipPath, kName)));
    EXPECT_FALSE(std::filesystem::exists(m.path));
  }
}

// A kill in the middle of writing a joined minute (the file-size limit kills
// at an exact byte): the half-written join never stands for the minute.
TEST_F(MinuteJournalTest, AKillInsideAJoinsWriteLosesAndDoublesNoRecord) {
  struct JoinRow {
    const char* why;
    Action action;  // kZip: a zip killed once it took the minute, then a start
    rlim_t limit;   // the bytes a file may reach before the kill
  };
  // The zip holds records 0 to 2, the ".ms" 3 and 4. A start joins the taken
  // records (1024 bytes) ahead of the late record 5 in a fresh ".ms"; a
  // dezip joins the zip's member (1536 bytes) ahead of the ".ms".
  const JoinRow rows[] = {
      {"a start killed inside the taken records", Action::kZip, 512 + 100},
      {"a start killed after the taken records", Action::kZip, 1024},
      {"a start killed inside the late record", Action::kZip, 1024 + 100},
      {"dezip killed inside its join", Action::kDezip, 1536 + 100},
  };
  for (const JoinRow& r : rows) {
    SCOPED_TRACE(r.why);
    Minute m;
    writeZip(m.zipPath, {{kName, killRecords(0, 2)}});
    writeWholeFile(m.path, killRecords(3, 4));
    killPlan = KillPlan();
    killPlan.killAt = r.action == Action::kZip ? "zip.taken" : nullptr;
    killPlan.late = true;
    killPlan.minute = m.path;
    killPlan.lateWritten = m.dir.file("late-written");
    if (r.action == Action::kZip) {
      ASSERT_TRUE(runKilled([&] { saveZip(*m.job()); })) << "the zip was not killed at its step";
      ASSERT_TRUE(std::filesystem::exists(killPlan.lateWritten));
      killPlan = KillPlan();
      ASSERT_TRUE(runKilled(
          [&] {
            FileSizeLimitScope limit(r.limit, FileSizeLimitScope::kKills);
            m.start();
          },
          SIGXFSZ))
          << "the start was not killed inside the join";
    } else {
      ASSERT_TRUE(runKilled(
          [&] {
            FileSizeLimitScope limit(r.limit, FileSizeLimitScope::kKills);
            appendLateRecord();  // a late record brings the zip back first
          },
          SIGXFSZ))
          << "the dezip was not killed inside the join";
    }

    m.start();

    std::vector<int> expected = {0, 1, 2, 3, 4};
    if (std::filesystem::exists(m.dir.file("late-written"))) expected.push_back(kKillLate);
    expectRecovered(m, expected);
    ASSERT_TRUE(saveZip(*m.job()));
    EXPECT_EQ(expected, killRecordIndices(zipMember(m.zipPath, kName)));
  }
}

TEST_F(MinuteJournalTest, AJournalCutShortIsDroppedAndTheMinuteLeftAlone) {
  Minute m;
  writeWholeFile(m.path, killRecords(0, 1));
  const std::string rows[] = {"", "zip\n", "zip\n" + m.path, "zip\n" + m.path + "\nen",
                              "move\n" + m.path + "\nend\n"};
  for (const std::string& text : rows) {
    SCOPED_TRACE(text);
    m.dir.write("zipwork/minute.abc123", text);
    std::filesystem::create_directories(m.folder + ".minute.abc123");
    writeWholeFile(m.folder + ".minute.abc123/taken", killRecord(2));
    EXPECT_EQ(0, m.start());
    EXPECT_FALSE(m.dir.exists("zipwork/minute.abc123"));
    EXPECT_EQ((std::vector<int>{0, 1}), killRecordIndices(m.content()));
    std::filesystem::remove_all(m.folder + ".minute.abc123");
  }
  // Nothing to do without a journal folder at all.
  std::filesystem::remove_all(m.dir.file("zipwork"));
  EXPECT_EQ(0, m.start());
}

// A journal names files the next start renames and removes: a work folder
// that is a link leads nowhere, and what it points to stays.
TEST_F(MinuteJournalTest, AWorkFolderThatIsALinkIsNotFollowed) {
  Minute m;
  writeWholeFile(m.path, killRecords(0, 1));
  m.dir.write("elsewhere/taken", killRecord(2));
  m.dir.write("elsewhere/keep", "kept");
  m.dir.write("zipwork/minute.abc123", "zip\n" + m.path + "\nend\n");
  ASSERT_EQ(0, plantLink(m.dir.file("elsewhere").c_str(), (m.folder + ".minute.abc123").c_str()));
  m.start();
  EXPECT_EQ((std::vector<int>{0, 1}), killRecordIndices(m.content()));
  EXPECT_EQ("kept", m.dir.read("elsewhere/keep"));
  EXPECT_EQ(killRecord(2), m.dir.read("elsewhere/taken"));
  EXPECT_FALSE(m.dir.exists("zipwork/minute.abc123"));
}

// The journal folder, or a folder above a minute, swapped for a link: the
// start reads, renames and removes nothing where it points, and a FIFO
// swapped in for a folder to be flushed holds no one.
TEST_F(MinuteJournalTest, ALinkedJournalOrArchiveFolderIsNotFollowed) {
  {
    Minute m;
    m.dir.write("elsewhere/minute.abc123", "zip\n" + m.path + "\nend\n");
    ASSERT_EQ(0, plantLink(m.dir.file("elsewhere").c_str(), m.dir.file("zipwork").c_str()));
    EXPECT_EQ(0, m.start());
    EXPECT_EQ("zip\n" + m.path + "\nend\n", m.dir.read("elsewhere/minute.abc123"));
  }
  {
    Minute m;
    const std::string station = m.dir.file("archive/STA");
    m.dir.write("elsewhere/2023/04/07/12/.minute.abc123/taken", killRecord(2));
    std::filesystem::create_directories(m.dir.file("archive"));
    ASSERT_EQ(0, plantLink(m.dir.file("elsewhere").c_str(), station.c_str()));
    m.dir.write("zipwork/minute.abc123", "zip\n" + m.path + "\nend\n");
    m.start();
    EXPECT_EQ(killRecord(2), m.dir.read("elsewhere/2023/04/07/12/.minute.abc123/taken"));
    EXPECT_FALSE(m.dir.exists("elsewhere/2023/04/07/12/" + std::string(kName)));
  }
  {
    Minute m;
    const std::string fifo = m.dir.file("fifo");
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0666));
    EXPECT_TRUE(returnsWithin([&] { EXPECT_FALSE(syncToDisk(fifo)); }, fifo));
  }
}

// Where a swap of the minute's folder happens, and into what.
std::string swapAt;
std::string swapFolder;
void swapFolderAtStep(const char* step) {
  if (swapAt != step) return;
  swapAt.clear();
  std::rename(swapFolder.c_str(), (swapFolder + ".away").c_str());
  mkdir(swapFolder.c_str(), 0777);  // another folder at its name, as another user could make
}

// The minute's folder renamed away (and another put at its name) at any
// step of a zip: the work is settled in the folder it began in. Its records
// are there once, as the zip or as the ".ms", no work folder is left in
// either folder and no journal stays.
TEST_F(MinuteJournalTest, AFolderRenamedAwayDuringAZipKeepsEachRecordOnceAndNoWorkFolder) {
  for (const char* step : {"zip.begun", "zip.taken", "zip.built", "zip.placed", "zip.takenRemoved"}) {
    for (bool failing : {false, true}) {
      SCOPED_TRACE(std::string(step) + (failing ? ", the zip fails" : ""));
      if (failing && std::strcmp(step, "zip.taken") != 0) continue;  // a failing zip passes no later step
      Minute m;
      writeZip(m.zipPath, {{kName, killRecords(0, 2)}});
      writeWholeFile(m.path, killRecords(3, 4));
      swapAt = step;
      swapFolder = m.folder.substr(0, m.folder.size() - 1);
      setMinuteStepHookForTest(swapFolderAtStep);
      if (failing) setZipMakerForTest(failingZipMaker);
      saveZip(*m.job());
      setZipMakerForTest(nullptr);
      setMinuteStepHookForTest(nullptr);
      ASSERT_TRUE(swapAt.empty()) << "no swap made";

      EXPECT_TRUE(m.entries().empty()) << "written in the folder put in its place";
      // The same minute, read in the folder renamed away.
      m.folder = swapFolder + ".away/";
      m.path = m.folder + kName;
      m.zipPath = m.path + ".zip";
      EXPECT_EQ((std::vector<int>{0, 1, 2, 3, 4}), killRecordIndices(m.content()));
      for (const std::string& name : m.entries()) {
        EXPECT_TRUE(name == kName || name == std::string(kName) + ".zip") << "left over: " << name;
      }
      EXPECT_TRUE(!m.dir.exists("zipwork") || std::filesystem::is_empty(m.dir.file("zipwork")))
          << "a journal is left";
    }
  }
}

// Another account watching the minute's folder swaps the work folder, at
// one step, for a folder of its own (renameat2 RENAME_EXCHANGE): one holding
// "built" as a hard link to a file of the hub's account, or as a link to it.
std::string exchangeAt;
std::string exchangeIn;      // the minute's folder
std::string exchangeFolder;  // the other account's folder, beside the work folder
void exchangeAtStep(const char* step) {
  if (exchangeAt != step) return;
  exchangeAt.clear();
  DIR* folder = opendir(exchangeIn.c_str());
  std::string work;
  while (const dirent* e = folder != nullptr ? readdir(folder) : nullptr) {
    if (std::strncmp(e->d_name, ".minute.", 8) == 0) work = exchangeIn + e->d_name;
  }
  if (folder != nullptr) closedir(folder);
  if (work.empty() || renameat2(AT_FDCWD, work.c_str(), AT_FDCWD, exchangeFolder.c_str(), RENAME_EXCHANGE) != 0) {
    exchangeAt = "failed";
  }
}

// Whatever step of a zip, a dezip or a merge the exchange meets, the file
// the other account linked keeps its bytes and mode, what it planted stays,
// and every record is in the minute once: after a refused start the minute
// stays to be zipped later, and the next zip holds each record once.
TEST_F(MinuteJournalTest, AWorkFolderExchangedAtAnyStepChangesNothingOfTheOtherAccountsAndLosesNoRecord) {
  struct ExchangeRow {
    const char* step;
    Action action;
    std::vector<int> expected;  // the minute's records after the action
  };
  const std::vector<int> zipped = {0, 1, 2, 3, 4};
  const std::vector<int> more = {0, 1, 2, 3, 4, 5};
  const ExchangeRow rows[] = {
      {"work.made", Action::kZip, zipped},          {"zip.begun", Action::kZip, zipped},
      {"zip.taken", Action::kZip, zipped},          {"zip.built", Action::kZip, zipped},
      {"zip.placed", Action::kZip, zipped},         {"zip.takenRemoved", Action::kZip, zipped},
      {"zip.taken", Action::kFailingZip, zipped},   {"work.made", Action::kDezip, more},
      {"dezip.begun", Action::kDezip, more},        {"dezip.joined", Action::kDezip, more},
      {"dezip.zipRemoved", Action::kDezip, more},   {"work.made", Action::kMerge, zipped},
      {"merge.begun", Action::kMerge, more},        {"merge.written", Action::kMerge, more},
      {"merge.zipTaken", Action::kMerge, more},     {"merge.heldTaken", Action::kMerge, more},
  };
  const bool asRoot = geteuid() == 0;
  for (const ExchangeRow& r : rows) {
    for (const bool hardLink : {true, false}) {
      SCOPED_TRACE(std::string(r.step) + (r.action == Action::kFailingZip ? " of a failing zip" : "") +
                   (hardLink ? ", a hard link" : ", a link"));
      Minute m;
      writeZip(m.zipPath, {{kName, killRecords(0, 2)}});
      writeWholeFile(m.path, killRecords(3, 4));
      // A file of the hub's account that the other account's group may write.
      const std::string victim = m.dir.file("victim");
      writeWholeFile(victim, "the hub's own\n");
      ASSERT_EQ(0, chmod(victim.c_str(), 0660));
      exchangeFolder = m.folder + ".other";
      ASSERT_EQ(0, mkdir(exchangeFolder.c_str(), 0755));
      const std::string built = exchangeFolder + "/built";
      ASSERT_EQ(0, hardLink ? link(victim.c_str(), built.c_str()) : symlink(victim.c_str(), built.c_str()));
      if (asRoot) {
        ASSERT_EQ(0, chown(exchangeFolder.c_str(), kOtherUid, kOtherUid));
        ASSERT_EQ(0, lchown(built.c_str(), kOtherUid, kOtherUid));
      }
      struct stat planted;
      ASSERT_EQ(0, lstat(exchangeFolder.c_str(), &planted));
      exchangeAt = r.step;
      exchangeIn = m.folder;
      killPlan = KillPlan();
      killPlan.minute = m.path;
      killPlan.lateWritten = m.dir.file("late-written");
      setMinuteStepHookForTest(exchangeAtStep);
      if (r.action == Action::kFailingZip) setZipMakerForTest(failingZipMaker);
      if (r.action == Action::kDezip) {
        appendLateRecord();
      } else if (r.action == Action::kMerge) {
        mergeDownload();
      } else {
        saveZip(*m.job());
      }
      setZipMakerForTest(nullptr);
      setMinuteStepHookForTest(nullptr);
      ASSERT_TRUE(exchangeAt.empty()) << "no exchange made";

      EXPECT_EQ("the hub's own\n", readWholeFile(victim));
      EXPECT_EQ(0660u, modeOf(victim));
      // The other account's folder, now at the work folder's name, holds
      // what it planted.
      bool found = false;
      for (const std::string& name : m.entries()) {
        struct stat st;
        if (lstat((m.folder + name).c_str(), &st) != 0 || st.st_ino != planted.st_ino) continue;
        found = true;
        EXPECT_EQ(0, lstat((m.folder + name + "/built").c_str(), &st)) << name;
        EXPECT_EQ(hardLink, S_ISREG(st.st_mode));
      }
      EXPECT_TRUE(found) << "the other account's folder was removed";
      EXPECT_EQ(r.expected, killRecordIndices(m.content()));
      EXPECT_TRUE(!m.dir.exists("zipwork") || std::filesystem::is_empty(m.dir.file("zipwork")))
          << "a journal is left";
      // A minute left unzipped is zipped later, each record once.
      if (std::filesystem::exists(m.path)) {
        ASSERT_TRUE(saveZip(*m.job()));
      }
      EXPECT_EQ(r.expected, killRecordIndices(zipMember(m.zipPath, kName)));
      EXPECT_FALSE(std::filesystem::exists(m.path));
    }
  }
}

}  // namespace
