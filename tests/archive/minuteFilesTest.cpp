#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "archive/ZipJob.h"
#include "archive/ZipWorker.h"
#include "archive/minuteFiles.h"
#include "shared/files.h"
#include "shared/fixedText.h"
#include "shared/folders.h"
#include "shared/hubGlobals.h"
#include "shared/zipFiles.h"
#include "support/BaseDirScope.h"
#include "support/FakeClock.h"
#include "support/FileSizeLimitScope.h"
#include "support/CaptureLog.h"
#include "support/OperatorNotices.h"
#include "support/MinuteZipTest.h"
#include "support/WorkFolderTest.h"
#include "support/files.h"
#include "support/minuteKills.h"
#include "support/modeOverrides.h"
#include "support/plantedEntries.h"
#include "support/xmllint.h"
#include "support/zipArchives.h"

namespace {

// Member names and contents of a zip, read by python3's zipfile (which also
// checks every CRC): the zip is what outside programs will open.
ZipMembers readWithPython(const std::string& zipPath, const std::string& outDir) {
  const std::string command =
      "python3 -c \"import sys,zipfile,os\n"
      "z=zipfile.ZipFile(sys.argv[1])\n"
      "assert z.testzip() is None\n"
      "for i,n in enumerate(z.namelist()):\n"
      "  open(os.path.join(sys.argv[2],str(i)),'wb').write(z.read(n))\n"
      "  print(n)\" '" +
      zipPath + "' '" + outDir + "'";
  std::filesystem::create_directories(outDir);
  ZipMembers members;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return members;
  char line[512];
  while (std::fgets(line, sizeof line, p) != nullptr) {
    std::string name(line);
    if (!name.empty() && name.back() == '\n') name.pop_back();
    members.emplace_back(name, std::string());
  }
  EXPECT_EQ(0, pclose(p)) << "python3 could not read " << zipPath;
  for (std::size_t i = 0; i < members.size(); ++i) {
    members[i].second = readWholeFile(outDir + "/" + std::to_string(i));
  }
  return members;
}

bool failingZipMaker(const char*, const char* const*, int) { return false; }

// A zip maker that leaves the minute member out, as a vanished input would.
bool partialZipMaker(const char* zipPath, const char* const* names, int count) {
  std::list<std::string> list;
  for (int i = 0; i + 1 < count; ++i) list.push_back(names[i]);
  return zipFileList(zipPath, list);
}

class MinuteFilesTest : public MinuteZipTest {
 protected:
  void SetUp() override {
    MinuteZipTest::SetUp();
    minute = tmp.file("archive/STA/2023/04/07/12/2023-04-07 1234 00 STA.ms");
    zipPath = minute + ".zip";
  }
  bool exists(const std::string& path) { return fileMtime(path.c_str()) != 0; }

  std::string minute;
  std::string zipPath;
};

TEST_F(MinuteFilesTest, ZipHoldsTriggersSettingsAndTheMinuteInOrder) {
  append(minute, killRecord(0));
  append(minute, killRecords(1, 2));
  tmp.write("trig/2023-04-07 1234 05 STA.xml", "<trigger 5/>");
  tmp.write("trig/2023-04-07 1234 50 STA.xml", "<trigger 50/>");
  auto j = job(minute);
  j->files = {tmp.file("trig/2023-04-07 1234 05 STA.xml"),
              tmp.file("trig/2023-04-07 1234 50 STA.xml")};
  clock.clearSleeps();

  ASSERT_TRUE(saveZip(*j));

  EXPECT_FALSE(exists(minute));
  struct stat st;
  ASSERT_EQ(0, stat(zipPath.c_str(), &st));
  EXPECT_EQ(0666u, st.st_mode & 0777u);
  const ZipMembers members = readWithPython(zipPath, tmp.path() + "py");
  std::vector<std::string> names;
  for (const auto& m : members) names.push_back(m.first);
  std::vector<std::string> expected = {"2023-04-07 1234 05 STA.xml", "2023-04-07 1234 50 STA.xml"};
  expected.push_back(std::string(kMinuteFolder) + ".station.xml");
  expected.push_back(std::string(kMinuteFolder) + ".ss");
  expected.push_back("2023-04-07 1234 00 STA.ms");
  EXPECT_EQ(expected, names);
  EXPECT_EQ("\"sitename\"=\"STA\"\n", members[members.size() - 2].second);
  EXPECT_TRUE(xmlValidatesString(members[2].second, stationXmlSchemaPath()));
  EXPECT_EQ(killRecords(0, 2), members.back().second);
  // One 200 ms pause per input (two triggers, document, settings, minute),
  // through the clock.
  EXPECT_EQ(std::vector<int64_t>(5, 200000), clock.sleeps());
  // Nothing of the work is left beside the minute.
  NameList left;
  listFilesIn(tmp.path() + "archive/STA/2023/04/07/12/", left, false);
  EXPECT_EQ(NameList{"2023-04-07 1234 00 STA.ms.zip"}, left);
}

TEST_F(MinuteFilesTest, AFailedZipKeepsTheMinuteAndTheEarlierZip) {
  writeZip(zipPath, {{"2023-04-07 1234 00 STA.ms", killRecord(0)}});
  struct Row {
    const char* why;
    ZipMaker maker;
  };
  const Row rows[] = {{"the zip cannot be made", failingZipMaker},
                      {"the zip lacks the minute", partialZipMaker}};
  append(minute, killRecord(1));  // brings the old zip back: the minute is records 0 and 1
  EXPECT_FALSE(exists(zipPath));
  writeZip(zipPath, {{"2023-04-07 1234 00 STA.ms", killRecord(2)}});  // a zip placed since
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    setZipMakerForTest(r.maker);
    EXPECT_FALSE(saveZip(*job(minute)));
    EXPECT_EQ(killRecords(0, 1), readWholeFile(minute));
    EXPECT_EQ(killRecord(2), readWithPython(zipPath, tmp.path() + "py").front().second);
  }
  setZipMakerForTest(nullptr);
  ASSERT_TRUE(saveZip(*job(minute)));
  // The minute is the zip's member followed by the ".ms".
  EXPECT_EQ(killRecord(2) + killRecords(0, 1), readWithPython(zipPath, tmp.path() + "py").back().second);
}

TEST_F(MinuteFilesTest, AMissingMinutePlacesNothing) {
  writeZip(zipPath, {{"2023-04-07 1234 00 STA.ms", "good"}});
  const std::string before = readWholeFile(zipPath);
  EXPECT_FALSE(saveZip(*job(minute)));
  EXPECT_EQ(before, readWholeFile(zipPath));
}

TEST_F(MinuteFilesTest, ACorruptZipSurvivesDezipAndIsNeverOverwritten) {
  tmp.write("archive/STA/2023/04/07/12/2023-04-07 1234 00 STA.ms.zip", "PK not really a zip");
  EXPECT_FALSE(dezipMinute(minute.c_str(), nullptr));
  append(minute, "late");  // written to the minute file as usual
  EXPECT_EQ("late", readWholeFile(minute));
  EXPECT_FALSE(saveZip(*job(minute)));
  EXPECT_EQ("PK not really a zip", readWholeFile(zipPath));
  EXPECT_EQ("late", readWholeFile(minute));
}

TEST_F(MinuteFilesTest, DezipPutsTheZippedRecordsFirst) {
  append(minute, killRecord(0));
  ASSERT_TRUE(saveZip(*job(minute)));
  append(minute, killRecord(1));
  EXPECT_FALSE(exists(zipPath));
  EXPECT_EQ(killRecords(0, 1), readWholeFile(minute));
}

TEST_F(MinuteFilesTest, OneNameForLongMinutes) {
  const std::string name = std::string(70, 'n') + ".ms";  // above 59 characters
  const std::string path = tmp.file("archive/" + name);
  char out[kMinuteZipPathSize];
  ASSERT_TRUE(minuteZipPath(path.c_str(), out));
  EXPECT_EQ(path + ".zip", out);
  append(path, killRecord(0));
  ASSERT_TRUE(saveZip(*job(path)));
  EXPECT_TRUE(exists(path + ".zip"));
  EXPECT_EQ(name, readWithPython(path + ".zip", tmp.path() + "py").back().first);
  append(path, killRecord(1));
  EXPECT_EQ(killRecords(0, 1), readWholeFile(path));

  // A name that would have to be cut is refused: never zipped.
  const std::string tooLong = tmp.file("archive/" + std::string(100, 'n') + ".ms");
  EXPECT_FALSE(minuteZipPath(tooLong.c_str(), out));
  EXPECT_STREQ("", out);
  append(tooLong, "kept");
  EXPECT_FALSE(saveZip(*job(tooLong)));
  EXPECT_EQ("kept", readWholeFile(tooLong));
  const std::string deep = "/" + std::string(200, 'd') + "/a.ms";
  EXPECT_FALSE(minuteZipPath(deep.c_str(), out));
}

TEST_F(MinuteFilesTest, ALateRecordWhileTheZipIsMadeIsKeptOnce) {
  append(minute, killRecord(0));
  // A session appends while the worker makes the zip: it holds zipMutex.
  {
    std::lock_guard<std::mutex> zipping(zipMutex);
    append(minute, killRecord(1));  // never waits for the zip lock
  }
  class LateClock : public FakeClock {
   public:
    std::function<void()> onSleep;
    void sleepMicros(int64_t micros) override {
      FakeClock::sleepMicros(micros);
      if (onSleep) {
        auto hook = onSleep;
        onSleep = nullptr;
        hook();
      }
    }
  } late;
  late.onSleep = [&] { append(minute, killRecord(2)); };
  ASSERT_TRUE(saveZip(*job(minute)));
  // The zip holds what was there when the job took the minute; the late
  // record waits in a fresh ".ms" and joins it when the minute is next used.
  EXPECT_EQ(killRecords(0, 1), readWithPython(zipPath, tmp.path() + "py").back().second);
  EXPECT_EQ(killRecord(2), readWholeFile(minute));
  append(minute, killRecord(3));
  EXPECT_EQ(killRecords(0, 3), readWholeFile(minute));
  ASSERT_TRUE(saveZip(*job(minute)));
  EXPECT_EQ(killRecords(0, 3), readWithPython(zipPath, tmp.path() + "py").back().second);
}

// What a merge tried at one step of the zip worker gave.
std::vector<std::pair<std::string, MinuteMerge>> mergesTried;
const std::string* mergedMinute = nullptr;
void mergeAtStep(const char* step) {
  int added = 0;
  mergesTried.emplace_back(step, mergeIntoMinute(mergedMinute->c_str(),
                                                 killRecord(4) + killRecord(5) + killRecord(2),
                                                 added, nullptr));
}

// A download merged while the worker holds the minute does not wait for
// its zip (a session would stall behind the zip lock) and touches nothing:
// merged beside it, the records the zip took would be there twice. Once
// the zip is placed the merge goes through.
TEST_F(MinuteFilesTest, AMergeWhileTheWorkerHoldsTheMinuteIsRefusedAtOnce) {
  writeZip(zipPath, {{"2023-04-07 1234 00 STA.ms", killRecords(0, 2)}});
  append(minute, killRecords(3, 4));
  mergedMinute = &minute;
  mergesTried.clear();
  setMinuteStepHookForTest([](const char* step) {
    if (std::strcmp(step, "zip.taken") == 0 || std::strcmp(step, "zip.built") == 0) mergeAtStep(step);
  });
  const bool zipped = saveZip(*job(minute));
  setMinuteStepHookForTest(nullptr);
  EXPECT_TRUE(zipped);
  ASSERT_EQ(2u, mergesTried.size());
  for (const auto& tried : mergesTried) {
    SCOPED_TRACE(tried.first);
    EXPECT_EQ(MinuteMerge::kHeld, tried.second);
  }
  EXPECT_FALSE(exists(minute));
  EXPECT_EQ(killRecords(0, 4), zipMember(zipPath, "2023-04-07 1234 00 STA.ms"));
  int added = 0;
  ASSERT_EQ(MinuteMerge::kMerged,
            mergeIntoMinute(minute.c_str(), killRecord(4) + killRecord(5) + killRecord(2), added, nullptr));
  EXPECT_EQ(1, added);
  EXPECT_FALSE(exists(zipPath));
  EXPECT_EQ((std::vector<int>{0, 1, 2, 3, 4, 5}), killRecordIndices(readWholeFile(minute)));
}

TEST_F(MinuteFilesTest, AShortAppendIsCutBack) {
  append(minute, std::string(1000, 'a'));
  std::fflush(nullptr);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    signal(SIGXFSZ, SIG_IGN);
    rlimit limit{1300, 1300};
    setrlimit(RLIMIT_FSIZE, &limit);
    const std::string record(512, 'r');
    const bool ok = appendToMinute(minute.c_str(), reinterpret_cast<const uint8_t*>(record.data()),
                                   record.size(), nullptr);
    _exit(ok ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status)) << "the short append was reported as done";
  EXPECT_EQ(std::string(1000, 'a'), readWholeFile(minute));
}

TEST_F(MinuteFilesTest, UnzippedMinutesGetCompanionsOncePerFolder) {
  const std::string second = tmp.file("archive/STA/2023/04/07/12/2023-04-07 1235 00 STA.ms");
  append(minute, "one");
  append(second, "two");
  auto j = job(minute);
  j->zip = false;
  ASSERT_TRUE(saveZip(*j));
  const std::string prefix = minute.substr(0, minute.size() - 2);
  EXPECT_EQ("\"sitename\"=\"STA\"\n", readWholeFile(prefix + "ss"));
  EXPECT_EQ("one", readWholeFile(minute));
  tmp.write(std::string("download/") + kMinuteFolder + "/settings.ss", "changed");
  auto k = job(second);
  k->zip = false;
  ASSERT_TRUE(saveZip(*k));
  EXPECT_FALSE(exists(second.substr(0, second.size() - 2) + "ss"));
  EXPECT_EQ("\"sitename\"=\"STA\"\n", readWholeFile(prefix + "ss"));
  EXPECT_FALSE(exists(zipPath));
}

TEST_F(MinuteFilesTest, OtherFormatsAreNotZipped) {
  append(minute, "xml");
  auto j = job(minute);
  j->fileType = 1;
  EXPECT_FALSE(saveZip(*j));
  EXPECT_EQ("xml", readWholeFile(minute));
}

TEST_F(MinuteFilesTest, TheWorkerDoesJobsInOrderAndStopsBetweenThem) {
  ZipWorker worker;
  std::vector<std::string> paths;
  for (int m = 0; m < 3; ++m) {
    paths.push_back(tmp.file("archive/STA/2023-04-07 123" + std::to_string(m) + " 00 STA.ms"));
    append(paths.back(), killRecord(m));
    worker.push(job(paths.back()), nullptr);
  }
  EXPECT_EQ(3u, worker.backlog());
  ASSERT_TRUE(worker.start());
  worker.waitIdle();
  worker.stop();
  for (const std::string& p : paths) {
    EXPECT_FALSE(exists(p));
    EXPECT_TRUE(exists(p + ".zip"));
  }
  // Stopped: a new job waits, its minute stays.
  const std::string waiting = tmp.file("archive/STA/2023-04-07 1239 00 STA.ms");
  append(waiting, killRecord(4));
  worker.push(job(waiting), nullptr);
  EXPECT_EQ(1u, worker.backlog());
  EXPECT_TRUE(exists(waiting));
  EXPECT_EQ(1, worker.runQueued());
  EXPECT_TRUE(exists(waiting + ".zip"));
}

}  // namespace

// The reason given for a minute that cannot be written is the real one: a
// folder on the way that cannot be made, not the file it then lacks.
TEST_F(MinuteFilesTest, AFailedAppendGivesTheReasonOfTheFolderThatCouldNotBeMade) {
  const std::string record(512, 'r');
  const auto append = [&](const std::string& path) {
    int error = 0;
    const bool ok = appendToMinute(path.c_str(), reinterpret_cast<const uint8_t*>(record.data()),
                                   record.size(), nullptr, &error);
    return ok ? 0 : error;
  };
  // The archive folder is a regular file.
  tmp.write("blocked", "the operator's own file");
  EXPECT_EQ(ENOTDIR, append(tmp.file("blocked/STA/2023/04/07/12/2023-04-07 1234 00 STA.ms")));

  // Folders and files the hub may not use: the refusal's own reason, never
  // the missing file it leads to. Root writes anywhere, so each write runs
  // in a child that meets modes as a service user would.
  makeDirs(tmp.file("locked/").c_str(), true);
  makeDirs(tmp.file("closed/STA/2023/04/07/12/").c_str(), true);
  makeDirs(tmp.file("readonly/STA/").c_str(), true);
  tmp.write("ownfile/STA/2023-04-07 1234 00 STA.ms", "another user's records");
  struct Row {
    const char* why;
    const char* entry;  // given mode, and to another user when asked, for the child
    mode_t mode;
    bool otherUser;
    const char* minute;
    int merged;  // what the merge gives: a file it can read is replaced whole in a folder it may write
  };
  const Row rows[] = {
      {"its folders cannot be made", "locked", 0555, false,
       "locked/STA/2023/04/07/12/2023-04-07 1234 00 STA.ms", EACCES},
      {"a folder on the way cannot be entered", "closed", 0700, true,
       "closed/STA/2023/04/07/12/2023-04-07 1234 00 STA.ms", EACCES},
      {"its folder cannot be written", "readonly/STA", 0555, false, "readonly/STA/2023-04-07 1234 00 STA.ms",
       EACCES},
      {"the file is another user's", "ownfile/STA/2023-04-07 1234 00 STA.ms", 0644, true,
       "ownfile/STA/2023-04-07 1234 00 STA.ms", 0},
  };
  // A live append and a downloaded minute's merge alike.
  const std::string downloaded = killRecords(0, 0);
  const std::function<int(const std::string&)> writers[] = {
      append,
      [&](const std::string& path) {
        int added = 0;
        int error = 0;
        const MinuteMerge m = mergeIntoMinute(path.c_str(), downloaded, added, nullptr, &error);
        return m == MinuteMerge::kMerged ? 0 : error;
      },
  };
  for (const Row& r : rows) {
    if (r.otherUser && geteuid() != 0) continue;  // only root gives an entry away
    const std::string entry = tmp.file(r.entry);
    ASSERT_EQ(0, chmod(entry.c_str(), r.mode));
    if (r.otherUser) {
      ASSERT_EQ(0, lchown(entry.c_str(), 65534, 65534));
    }
    for (std::size_t w = 0; w < std::size(writers); ++w) {
      SCOPED_TRACE(std::string(r.why) + (w == 0 ? ", appended" : ", merged"));
      std::fflush(nullptr);
      const pid_t child = fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        if (!dropModeOverrides()) _exit(200);
        _exit(writers[w](tmp.file(r.minute)));
      }
      int status = 0;
      ASSERT_EQ(child, waitpid(child, &status, 0));
      ASSERT_TRUE(WIFEXITED(status));
      EXPECT_EQ(w == 0 ? EACCES : r.merged, WEXITSTATUS(status)) << std::strerror(WEXITSTATUS(status));
    }
    if (r.otherUser) lchown(entry.c_str(), geteuid(), getegid());
    chmod(entry.c_str(), 0755);
  }
}

namespace {

// Every line the minute logs ("<folder>.minute") wrote under the base folder.
std::string minuteLogText(const std::string& base) {
  NameList names;
  listFilesIn(base + "log/", names, true);
  std::string text;
  for (const std::string& name : names) {
    if (name.find(".minute.txt") != std::string::npos) text += readWholeFile(name);
  }
  return text;
}

}  // namespace

// A link, FIFO or folder planted at a minute file: records are not appended
// through it (the write fails with one line, nothing waits), the zip worker
// takes nothing and places no zip; planted at a companion of an unzipped
// minute, the companion is not written and one line says so.
TEST_F(MinuteFilesTest, PlantedEntriesAtMinutesAndCompanionsAreLeftAlone) {
  makeDirs(minute.c_str(), false);
  for (const PlantRow& plant : kPlantRows) {
    SCOPED_TRACE(plant.why);
    TempDir other;
    const PlantedEntry entry(other, plant.kind, minute);
    CaptureLog log("test");
    bool appended = true;
    const std::string record(512, 'r');
    returnsWithin([&] {
      appended = appendToMinute(minute.c_str(), reinterpret_cast<const uint8_t*>(record.data()),
                                record.size(), &log);
    }, minute);
    EXPECT_FALSE(appended);
    EXPECT_EQ(1, linesMentioning(log.lines, minute)) << log.all();
    auto j = job(minute);
    bool zipped = true;
    returnsWithin([&] { zipped = saveZip(*j); }, minute);
    EXPECT_FALSE(zipped);
    EXPECT_FALSE(entryExists(zipPath));
    entry.expectLeftAlone();
    std::remove(minute.c_str());
    rmdir(minute.c_str());
  }
  const std::string ss = minute.substr(0, minute.size() - 2) + "ss";
  for (const PlantRow& plant : kPlantRows) {
    SCOPED_TRACE(std::string("companion: ") + plant.why);
    TempDir other;
    std::remove(minute.c_str());
    append(minute, "one");
    const PlantedEntry entry(other, plant.kind, ss);
    auto j = job(minute);
    j->zip = false;
    const std::string before = minuteLogText(tmp.path());
    returnsWithin([&] { EXPECT_TRUE(saveZip(*j)); }, ss);
    const std::string logged = minuteLogText(tmp.path()).substr(before.size());
    EXPECT_NE(std::string::npos, logged.find(ss + " is ")) << logged;
    EXPECT_EQ(std::string::npos, logged.find("to [" + ss + "]")) << logged;
    entry.expectLeftAlone();
    std::remove(ss.c_str());
    rmdir(ss.c_str());
    std::remove((minute.substr(0, minute.size() - 2) + "station.xml").c_str());
  }
}

// A zip that fails is said with the minute, the zip and why, on standard
// error and in the hub Log; "End zip" is written only for a zip placed. The
// minute stays ".ms" and is tried again after 60 s, then after 120 s (not
// before), and once the zip can be made it holds every record once.
TEST_F(MinuteFilesTest, AFailedZipIsSaidAndTriedAgainWithABackOff) {
  OperatorNotices notices;
  const std::string records = killRecords(0, 3);
  append(minute, records);
  ZipWorker worker;
  setZipMakerForTest(failingZipMaker);
  worker.push(job(minute), nullptr);
  EXPECT_EQ(1, worker.runQueued());
  const std::string line = "saveZip(), minute " + minute + " not zipped to " + zipPath +
                           ": the zip could not be made: no reason given; it stays to be zipped later";
  EXPECT_EQ(std::vector<std::string>{line}, notices.hubLog.lines);
  EXPECT_EQ(line + "\n", notices.stderrText());
  EXPECT_EQ(std::string::npos, minuteLogText(tmp.path()).find("End zip")) << minuteLogText(tmp.path());
  EXPECT_EQ(records, readWholeFile(minute));
  EXPECT_EQ(1u, worker.retrying());

  struct Step {
    int64_t seconds;  // the clock moves on so far
    int done;         // jobs done by runQueued then
  };
  const Step steps[] = {{59, 0}, {1, 1}, {119, 0}, {1, 1}};
  for (const Step& s : steps) {
    clock.advance(s.seconds * 1000000);
    EXPECT_EQ(s.done, worker.runQueued()) << "after " << s.seconds << " s more";
  }
  EXPECT_EQ(3u, notices.hubLog.lines.size()) << "one line per failed try";

  setZipMakerForTest(nullptr);
  clock.advance(240LL * 1000000);
  EXPECT_EQ(1, worker.runQueued());
  EXPECT_EQ(0u, worker.retrying());
  EXPECT_FALSE(exists(minute));
  EXPECT_EQ(records, zipMember(zipPath, "2023-04-07 1234 00 STA.ms"));
  EXPECT_NE(std::string::npos, minuteLogText(tmp.path()).find("End zip dur="));
  EXPECT_EQ(3u, notices.hubLog.lines.size());
}

// Failed minutes waiting for their next try are bounded: the oldest beyond
// the bound is said and left as its ".ms" for the next start; nothing is
// deleted.
TEST_F(MinuteFilesTest, FailedMinutesWaitingForATryAreBounded) {
  OperatorNotices notices;
  ZipWorker worker(2);
  setZipMakerForTest(failingZipMaker);
  std::vector<std::string> paths;
  for (int m = 0; m < 3; ++m) {
    paths.push_back(tmp.file("archive/STA/2023-04-07 123" + std::to_string(m) + " 00 STA.ms"));
    append(paths.back(), killRecord(m));
    worker.push(job(paths.back()), nullptr);
  }
  EXPECT_EQ(3, worker.runQueued());
  EXPECT_EQ(2u, worker.retrying());
  EXPECT_TRUE(notices.hubLog.has("ZipWorker, 2 minutes wait to be zipped again: " + paths[0] +
                                 " waits for the next start"))
      << notices.hubLog.all();
  for (int m = 0; m < 3; ++m) EXPECT_EQ(killRecord(m), readWholeFile(paths[m]));
  EXPECT_EQ(2u, worker.discardQueued());
}

// A minute whose folder the hub may not write is not zipped, and the line
// says so with the step that failed (the work folder beside the minute)
// and the refusal's own reason.
TEST_F(MinuteFilesTest, AZipRefusedForItsRightsSaysThatReason) {
  append(minute, killRecords(0, 1));
  const std::string folder = minute.substr(0, minute.rfind('/'));
  ASSERT_EQ(0, chmod(folder.c_str(), 0555));
  std::fflush(nullptr);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (!dropModeOverrides()) _exit(200);
    OperatorNotices notices;
    const bool zipped = saveZip(*job(minute));
    const std::string said = notices.stderrText();
    writeWholeFile(tmp.file("said.txt"), said);
    const bool named = said.find("not zipped to " + zipPath + ": its work could not be journaled: cannot make "
                                 "the work folder " + folder + "/.minute.") != std::string::npos &&
                       said.find(": Permission denied; it stays to be zipped later") != std::string::npos;
    _exit(zipped ? 1 : named ? 0 : 2);
  }
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  chmod(folder.c_str(), 0755);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status)) << tmp.read("said.txt");
  EXPECT_EQ(killRecords(0, 1), readWholeFile(minute));
}

// A full disk (a file size limit stands in for it) holding the archive,
// reached through the operator's link: each failed step gives its own
// reason, never one a later removal on the way through the link left.
TEST_F(MinuteFilesTest, AFullDiskThroughALinkIsSaidWithTheReasonOfTheStepThatFailed) {
  makeDirs(tmp.file("disk/").c_str(), true);
  ASSERT_EQ(0, symlink(tmp.file("disk").c_str(), tmp.file("archive").c_str()));
  // A trigger record that does not compress: the zip is far larger than the minute.
  std::string noise(8192, '\0');
  for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>((i * 2654435761u) >> 13);
  tmp.write("trigger.xml", noise);
  struct Row {
    const char* why;
    rlim_t limit;
    bool merge;      // a downloaded minute merged, else the minute zipped
    const char* said;  // in the zip's line
  };
  const Row rows[] = {
      {"the minute member cannot be written", 1000, false, "cannot write the minute member "},
      {"the zip cannot be written", 3000, false, ": the zip could not be made: File too large; "},
      {"a downloaded minute cannot be merged", 1000, true, nullptr},
  };
  const std::string records = killRecords(0, 3);  // 2048 bytes
  append(minute, records);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    OperatorNotices notices;
    int error = 0;
    bool zipped = false;
    {
      FileSizeLimitScope full(r.limit);
      if (r.merge) {
        int added = 0;
        EXPECT_EQ(MinuteMerge::kFailed, mergeIntoMinute(minute.c_str(), killRecord(4), added, nullptr, &error));
      } else {
        std::unique_ptr<ZipJob> j = job(minute);
        j->files.push_back(tmp.file("trigger.xml"));
        zipped = saveZip(*j);
      }
    }
    EXPECT_FALSE(zipped);
    const std::string said = notices.stderrText();
    if (r.merge) {
      EXPECT_EQ(EFBIG, error) << std::strerror(error);
    } else {
      EXPECT_NE(std::string::npos, said.find(r.said)) << said;
      EXPECT_NE(std::string::npos, said.find(": File too large; it stays to be zipped later")) << said;
    }
    EXPECT_EQ(std::string::npos, said.find("Not a directory")) << said;
    EXPECT_EQ(records, readWholeFile(minute)) << "the minute is kept whole";
    EXPECT_FALSE(exists(zipPath));
  }
}
