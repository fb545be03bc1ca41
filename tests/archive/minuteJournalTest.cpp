#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "archive/ZipJob.h"
#include "archive/minuteFiles.h"
#include "archive/minuteJournal.h"
#include "shared/fixedText.h"
#include "shared/global.h"
#include "shared/hubGlobals.h"
#include "support/BaseDirScope.h"
#include "support/ConsoleCapture.h"
#include "support/FakeClock.h"
#include "support/TempDir.h"
#include "support/archiveRecords.h"
#include "support/zipArchives.h"

namespace {

constexpr const char* kFolder = "STA.0000abcd";
constexpr const char* kName = "2023-04-07 1234 00 STA.ms";
constexpr int kRecords = 6;  // 0-2 zipped earlier, 3-4 in the ".ms", 5 arrives late
constexpr int kLate = 5;

// Real records of minute 12:34, one second apart, so that each is unique.
std::string record(int i) {
  RecordFields fields;
  fields.startMicros = (1680870840LL + i) * 1000000;  // 2023-04-07 12:34:00 UTC + i s
  const std::vector<uint8_t> r = makeRecord(fields);
  return std::string(r.begin(), r.end());
}

std::string records(int from, int to) {
  std::string all;
  for (int i = from; i <= to; ++i) all += record(i);
  return all;
}

// Which records bytes holds, in order; -1 for 512 bytes that are none of them.
std::vector<int> recordIndices(const std::string& bytes) {
  std::vector<int> found;
  for (std::size_t at = 0; at < bytes.size(); at += 512) {
    const std::string one = bytes.substr(at, 512);
    int index = -1;
    for (int i = 0; i < kRecords; ++i) {
      if (one == record(i)) index = i;
    }
    found.push_back(index);
  }
  return found;
}

// What the child process does before it is killed. Set before the fork.
struct ChildPlan {
  const char* killAt = nullptr;  // the step after which it dies
  int killAtSleep = 0;           // or the n-th pause of the zip maker (one per member)
  bool late = false;             // the late record arrives once the minute is taken
  std::string minute;
  std::string lateWritten;       // made once the late record is stored
};
ChildPlan plan;

void dieNow() { kill(getpid(), SIGKILL); }

void appendLate() {
  const std::string late = record(kLate);
  if (appendToMinute(plan.minute.c_str(), reinterpret_cast<const uint8_t*>(late.data()),
                     late.size(), nullptr)) {
    writeWholeFile(plan.lateWritten, "");
  }
}

void killingHook(const char* step) {
  if (plan.late && std::strcmp(step, "zip.taken") == 0) appendLate();
  if (plan.killAt != nullptr && std::strcmp(step, plan.killAt) == 0) dieNow();
}

class KillingClock : public FakeClock {
 public:
  void sleepMicros(int64_t micros) override {
    FakeClock::sleepMicros(micros);
    if (++_count == plan.killAtSleep) dieNow();
  }

 private:
  int _count = 0;
};

bool failingZipMaker(const char*, const char* const*, int) { return false; }

enum class Action { kZip, kFailingZip, kDezip };

struct Row {
  const char* why;
  Action action;
  const char* killAt;          // step name, or null with killAtSleep
  int killAtSleep;
  bool late;
  const char* recoveryKillAt;  // a first start killed here too; null: none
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

  // Runs body in a child process and expects it to die by SIGKILL there.
  static void runKilled(const std::function<void()>& body) {
    std::fflush(nullptr);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      KillingClock clock;
      setMinuteStepHookForTest(killingHook);
      body();
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "the child was not killed at its step (status " << status << ")";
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
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    Minute m;
    writeZip(m.zipPath, {{kName, records(0, 2)}});
    writeWholeFile(m.path, records(3, 4));
    plan = ChildPlan();
    plan.killAt = r.killAt;
    plan.killAtSleep = r.killAtSleep;
    plan.late = r.late;
    plan.minute = m.path;
    plan.lateWritten = m.dir.file("late-written");

    runKilled([&] {
      if (r.action == Action::kFailingZip) setZipMakerForTest(failingZipMaker);
      if (r.action == Action::kDezip) {
        appendLate();  // a late record brings the zip back first
      } else {
        saveZip(*m.job());
      }
    });
    if (HasFatalFailure()) return;
    // Whatever the instant, a "*.zip" under the archive is a whole zip.
    for (const auto& e : std::filesystem::recursive_directory_iterator(m.dir.file("archive"))) {
      const std::string p = e.path().string();
      if (p.size() < 4 || p.compare(p.size() - 4, 4, ".zip") != 0) continue;
      EXPECT_EQ(m.zipPath, p);
      EXPECT_FALSE(zipMember(p, kName).empty()) << p << " is not a whole zip";
    }
    if (r.recoveryKillAt != nullptr) {
      plan.killAt = r.recoveryKillAt;
      runKilled([&] { m.start(); });
      if (HasFatalFailure()) return;
    }

    m.start();

    std::vector<int> expected = {0, 1, 2, 3, 4};
    if (std::filesystem::exists(plan.lateWritten)) expected.push_back(kLate);
    EXPECT_EQ(expected, recordIndices(m.content()));
    for (const std::string& name : m.entries()) {
      EXPECT_TRUE(name == kName || name == std::string(kName) + ".zip") << "left over: " << name;
    }
    EXPECT_TRUE(!m.dir.exists("zipwork") || std::filesystem::is_empty(m.dir.file("zipwork")))
        << "a journal is left";
    // The next zip of the minute holds each record once, in order.
    ASSERT_TRUE(saveZip(*m.job()));
    EXPECT_EQ(expected, recordIndices(zipMember(m.zipPath, kName)));
    EXPECT_FALSE(std::filesystem::exists(m.path));
  }
}

TEST_F(MinuteJournalTest, AJournalCutShortIsDroppedAndTheMinuteLeftAlone) {
  Minute m;
  writeWholeFile(m.path, records(0, 1));
  const std::string rows[] = {"", "zip\n", "zip\n" + m.path, "zip\n" + m.path + "\nen",
                              "move\n" + m.path + "\nend\n"};
  for (const std::string& text : rows) {
    SCOPED_TRACE(text);
    m.dir.write("zipwork/minute.abc123", text);
    std::filesystem::create_directories(m.folder + ".minute.abc123");
    writeWholeFile(m.folder + ".minute.abc123/taken", record(2));
    EXPECT_EQ(0, m.start());
    EXPECT_FALSE(m.dir.exists("zipwork/minute.abc123"));
    EXPECT_EQ((std::vector<int>{0, 1}), recordIndices(m.content()));
    std::filesystem::remove_all(m.folder + ".minute.abc123");
  }
  // Nothing to do without a journal folder at all.
  std::filesystem::remove_all(m.dir.file("zipwork"));
  EXPECT_EQ(0, m.start());
}

}  // namespace
