#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "archive/ZipJob.h"
#include "archive/ZipWorker.h"
#include "archive/minuteFiles.h"
#include "archive/minuteJournal.h"
#include "archive/zipJournal.h"
#include "naming/ChannelNames.h"
#include "shared/fixedText.h"
#include "shared/folders.h"
#include "shared/Clock.h"
#include "shared/hubGlobals.h"
#include "shared/zipFiles.h"
#include "support/CaptureLog.h"
#include "support/MinuteZipTest.h"
#include "support/OperatorNotices.h"
#include "support/files.h"
#include "support/minuteKills.h"
#include "support/zipArchives.h"

namespace {

// The member names of the zips made, in the order they were made.
std::vector<std::string> zipsMade;
bool recordingZipMaker(const char* zipPath, const char* const* names, int count) {
  const std::string minute = count > 0 ? names[count - 1] : "";
  zipsMade.push_back(minute.substr(minute.rfind('/') + 1));
  std::list<std::string> list(names, names + count);
  return zipFileList(zipPath, list);
}

class ZipJournalTest : public MinuteZipTest {
 protected:
  void SetUp() override {
    MinuteZipTest::SetUp();
    zipsMade.clear();
  }
  // Minute mm of 12:00 in the archive's hour folder.
  std::string minute(int mm) {
    char name[64];
    std::snprintf(name, sizeof name, "archive/STA/2023/04/07/12/2023-04-07 12%02d 00 STA.ms", mm);
    return tmp.file(name);
  }
  // What the archive does before a minute's first record.
  std::string owe(const std::string& path) {
    return noteOwedZip(path.c_str(), kMinuteFolder, 0xabcd, ChannelNames(), nullptr);
  }
  // The entries of the record of owed zips.
  std::vector<std::string> entries() {
    std::vector<std::string> names;
    if (!tmp.exists("zipowed")) return names;
    for (const auto& e : std::filesystem::directory_iterator(tmp.file("zipowed"))) {
      names.push_back(e.path().filename().string());
    }
    return names;
  }
  std::string member(const std::string& path) {
    return zipMember(path + ".zip", path.substr(path.rfind('/') + 1));
  }
};

}  // namespace

// The next start zips the minutes the record names, each once and with every
// record once (joined to a zip already there), and nothing else: another
// program's ".ms" files beside and inside the archive folders, and one in a
// "data" folder still open in that program, keep their bytes and their
// inode. A minute that holds no MiniSEED record is not zipped; an entry cut
// short and a second entry of one minute go.
TEST_F(ZipJournalTest, TheNextStartZipsOnlyTheMinutesItsRecordNames) {
  const std::string joined = minute(30);
  writeZip(joined + ".zip", {{"2023-04-07 1230 00 STA.ms", killRecords(0, 1)}});
  append(joined, killRecords(2, 3));
  const std::string whole = minute(31);
  append(whole, killRecords(0, 5));
  const std::string empty = minute(32);
  tmp.write(empty.substr(tmp.path().size()), "");
  const std::string noRecord = minute(33);
  tmp.write(noRecord.substr(tmp.path().size()), std::string(512, 'x'));
  for (const std::string& m : {joined, whole, empty, noRecord}) ASSERT_FALSE(owe(m).empty());
  ASSERT_FALSE(owe(whole).empty()) << "a minute brought back and named again";
  tmp.write("zipowed/owed.AAAAAA", "owed\n");  // a kill cut its writing short
  ASSERT_EQ(0, chmod(tmp.file("zipowed/owed.AAAAAA").c_str(), 0600));

  struct Foreign {
    const char* path;
    std::string bytes;
  };
  const Foreign foreign[] = {
      {"archive/STA/2023/04/07/12/2023-04-07 1240 00 STA.ms", killRecord(4)},
      {"archive/STA/other.ms", killRecord(3)},
      {"data/seismic/other/2023-04-07.ms", killRecords(0, 1)},
  };
  for (const Foreign& f : foreign) tmp.write(f.path, f.bytes);
  const std::string open = tmp.file(foreign[2].path);
  const int held = ::open(open.c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(held, 0);
  struct stat before;
  ASSERT_EQ(0, stat(open.c_str(), &before));

  ZipWorker worker;
  CaptureLog log("qh");
  EXPECT_EQ(4, queueOwedZips(worker, &log));
  EXPECT_TRUE(log.has("queueOwedZips(), 4 minutes owed a zip are queued for it")) << log.all();
  EXPECT_TRUE(log.has("queueOwedZips(), 1 entries of " + tmp.path() + "zipowed/ were not whole: removed"))
      << log.all();
  EXPECT_EQ(4, worker.runQueued());
  EXPECT_EQ(0u, worker.retrying()) << "a minute without records is not tried again";

  EXPECT_EQ(killRecords(0, 3), member(joined));
  EXPECT_EQ(killRecords(0, 5), member(whole));
  for (const std::string& m : {joined, whole}) EXPECT_FALSE(tmp.exists(m.substr(tmp.path().size())));
  EXPECT_EQ("", readWholeFile(empty));
  EXPECT_EQ(std::string(512, 'x'), readWholeFile(noRecord));
  for (const std::string& m : {empty, noRecord}) EXPECT_FALSE(tmp.exists(m.substr(tmp.path().size()) + ".zip"));
  EXPECT_TRUE(entries().empty()) << "what fills a minute without records names it again";

  for (const Foreign& f : foreign) EXPECT_EQ(f.bytes, tmp.read(f.path)) << f.path;
  ASSERT_EQ(512, ::write(held, killRecord(2).data(), 512));
  ::close(held);
  struct stat after;
  ASSERT_EQ(0, stat(open.c_str(), &after));
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(killRecords(0, 2), readWholeFile(open)) << "the program's next record reaches its file";
}

// However many minutes an earlier run left, the live minute finished after
// they were queued is zipped next: it waits for no left-over minute.
TEST_F(ZipJournalTest, ALiveMinuteGoesBeforeEveryLeftOverOne) {
  constexpr int kLeft = 20;
  for (int m = 0; m < kLeft; ++m) {
    append(minute(m), killRecord(m % kKillRecords));
    ASSERT_FALSE(owe(minute(m)).empty());
  }
  ZipWorker worker;
  ASSERT_EQ(kLeft, queueOwedZips(worker, nullptr));
  const std::string live = minute(59);
  const std::string liveOwed = owe(live);
  append(live, killRecords(0, 2));
  worker.push(job(live, liveOwed), nullptr);
  setZipMakerForTest(recordingZipMaker);
  EXPECT_EQ(kLeft + 1, worker.runQueued());
  ASSERT_EQ(static_cast<std::size_t>(kLeft + 1), zipsMade.size());
  EXPECT_EQ("2023-04-07 1259 00 STA.ms", zipsMade.front());
  EXPECT_EQ(killRecords(0, 2), member(live));
  EXPECT_TRUE(entries().empty());
}

// Killed at any instant from naming a minute to placing its zip, the hub's
// next start zips the minute with every record once and leaves nothing
// named; killed before the first record, it zips nothing, and the entry
// goes once its days are over.
TEST_F(ZipJournalTest, AKillBetweenQueueingAndZippingLeavesTheMinuteOwed) {
  struct Row {
    const char* why;
    const char* killAt;  // a step, or null with killAtSleep
    int killAtSleep;
    bool written;        // the records had reached the minute
  };
  const Row rows[] = {
      {"named, no record yet", "owed.noted", 0, false},
      {"journal of the zip written", "zip.begun", 0, true},
      {"minute taken", "zip.taken", 0, true},
      {"first member added", nullptr, 1, true},
      {"zip whole, not placed", "zip.built", 0, true},
      {"zip placed, taken copy kept", "zip.placed", 0, true},
      {"taken copy removed", "zip.takenRemoved", 0, true},
      {"work folder removed", "work.cleared", 0, true},
  };
  int mm = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    const std::string path = minute(mm++);
    killPlan = KillPlan();
    killPlan.killAt = r.killAt;
    killPlan.killAtSleep = r.killAtSleep;
    killPlan.minute = path;
    ASSERT_TRUE(runKilled([&] {
      const std::string owed = owe(path);
      const std::string records = killRecords(0, 3);
      appendToMinute(path.c_str(), reinterpret_cast<const uint8_t*>(records.data()), records.size(), nullptr);
      ZipWorker worker;
      worker.push(job(path, owed), nullptr);
      worker.runQueued();
    })) << "the child was not killed at its step";

    removeTree((tmp.path() + "lx/tmp/").c_str());  // the next start's way
    recoverMinuteFiles(nullptr);
    ZipWorker worker;
    EXPECT_EQ(1, queueOwedZips(worker, nullptr));
    worker.runQueued();
    EXPECT_FALSE(tmp.exists(path.substr(tmp.path().size())));
    if (r.written) {
      EXPECT_EQ(killRecords(0, 3), member(path));
    } else {
      // Nothing found: as a minute hidden by a disk away, it stays named
      // and looked for until its days are over.
      EXPECT_FALSE(tmp.exists(path.substr(tmp.path().size()) + ".zip"));
      EXPECT_EQ(1u, entries().size());
      EXPECT_EQ(1u, worker.retrying());
      clock.advance(int64_t{kOwedZipKeepDays} * 86400 * 1000000);
      EXPECT_EQ(1, worker.runQueued());
      EXPECT_EQ(0u, worker.retrying());
    }
    EXPECT_TRUE(entries().empty());
  }
}

// A minute whose every write failed (an empty file a full disk left) gets no
// zip and no retry, and stays named; the backfill's merge finishes it again
// and it is zipped then.
TEST_F(ZipJournalTest, AnEmptyMinuteWaitsForItsBackfill) {
  const std::string path = minute(34);
  tmp.write(path.substr(tmp.path().size()), "");
  ZipWorker worker;
  worker.push(job(path, owe(path)), nullptr);
  EXPECT_EQ(1, worker.runQueued());
  EXPECT_EQ(0u, worker.retrying());
  EXPECT_EQ("", readWholeFile(path));
  EXPECT_FALSE(tmp.exists(path.substr(tmp.path().size()) + ".zip"));
  EXPECT_EQ(1u, entries().size());

  int added = 0;
  ASSERT_EQ(MinuteMerge::kMerged, mergeIntoMinute(path.c_str(), killRecords(0, 2), added, nullptr));
  EXPECT_EQ(3, added);
  worker.push(job(path, owe(path)), nullptr);  // the merge finishes the minute
  EXPECT_EQ(1, worker.runQueued());
  EXPECT_EQ(killRecords(0, 2), member(path));
  EXPECT_EQ(1u, entries().size());

  // A start finds the old entry with nothing left to zip; an empty minute
  // an earlier run left is not zipped either, and its entry goes.
  const std::string left = minute(35);
  tmp.write(left.substr(tmp.path().size()), "");
  ASSERT_FALSE(owe(left).empty());
  ZipWorker next;
  EXPECT_EQ(2, queueOwedZips(next, nullptr));
  next.runQueued();
  EXPECT_EQ(killRecords(0, 2), member(path));
  EXPECT_EQ("", readWholeFile(left));
  EXPECT_FALSE(tmp.exists(left.substr(tmp.path().size()) + ".zip"));
  EXPECT_TRUE(entries().empty());
}

// The record names files the hub zips and removes: it is read, and written,
// only while its folder is the hub's alone.
TEST_F(ZipJournalTest, TheRecordIsUsedOnlyWhileItIsTheHubsAlone) {
  append(minute(35), killRecord(0));
  ASSERT_FALSE(owe(minute(35)).empty());
  ASSERT_EQ(0, chmod(tmp.file("zipowed").c_str(), 0777));
  ZipWorker worker;
  CaptureLog log("qh");
  EXPECT_EQ(0, queueOwedZips(worker, &log));
  EXPECT_TRUE(log.has("queueOwedZips(), " + tmp.path() +
                      "zipowed/ cannot be read: it is not the hub's alone; no minute left by an earlier run is "
                      "zipped"))
      << log.all();
  EXPECT_EQ("", noteOwedZip(minute(36).c_str(), kMinuteFolder, 1, ChannelNames(), &log));
  EXPECT_TRUE(log.hasPrefix("noteOwedZip(), cannot name " + minute(36) + " as owed a zip in ")) << log.all();
  ASSERT_EQ(0, chmod(tmp.file("zipowed").c_str(), 0700));
  EXPECT_EQ(1, queueOwedZips(worker, nullptr));
  EXPECT_EQ(1u, worker.discardQueued());
}

// One start queues at most its bound; the rest stay named for the next.
TEST_F(ZipJournalTest, AStartQueuesAtMostItsBound) {
  ASSERT_FALSE(owe(minute(37)).empty());
  for (std::size_t i = 0; i < kMaxStartMinutes + 4; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "zipowed/owed.%06zu", i);
    // Each names its own minute, so none is a second entry of another.
    const std::string own = "owed\n" + minute(37) + std::to_string(i) + ".ms\n" + kMinuteFolder +
                            "\n0000abcd\n  E|  N|  Z|  O|||SUM\nend\n";
    std::ofstream(tmp.file(name)) << own;
  }
  ZipWorker worker;
  CaptureLog log("qh");
  EXPECT_EQ(static_cast<int>(kMaxStartMinutes), queueOwedZips(worker, &log));
  EXPECT_TRUE(log.has("queueOwedZips(), more than 10000 minutes are owed a zip: the rest wait for the next start"))
      << log.all();
  EXPECT_EQ(kMaxStartMinutes, worker.discardQueued());
  EXPECT_EQ(kMaxStartMinutes + 5, entries().size());
}

// A minute whose ".ms" and zip are not found (its folder taken away, as a
// disk unmounted under the archive's link hides it) is not zipped and keeps
// its entry: said once, looked for again on the worker's back-off and at
// the next start, and zipped with every record once when it is back.
TEST_F(ZipJournalTest, AMinuteNotFoundStaysOwedAndIsZippedWhenItIsBack) {
  OperatorNotices notices;
  const std::string path = minute(40);
  append(path, killRecords(0, 2));
  const std::string hour = tmp.file("archive/STA/2023/04/07/12");
  const std::string away = tmp.file("away");
  ZipWorker worker;
  worker.push(job(path, owe(path)), nullptr);
  ASSERT_EQ(0, std::rename(hour.c_str(), away.c_str()));  // the disk goes away
  EXPECT_EQ(1, worker.runQueued());
  const std::string line = "saveZip(), minute " + path + " not found: nothing zipped; it stays named as owed a zip "
                           "and is looked for again later and at the next start";
  EXPECT_EQ(std::vector<std::string>{line}, notices.hubLog.lines);
  EXPECT_EQ(1u, entries().size());
  EXPECT_EQ(1u, worker.retrying());
  clock.advance(60LL * 1000000);
  EXPECT_EQ(1, worker.runQueued());
  EXPECT_EQ(1u, notices.hubLog.lines.size()) << "a later try goes to the minute's Log only";
  EXPECT_EQ(1u, worker.retrying());

  // A start while it is away finds it named again.
  EXPECT_EQ(1u, worker.discardQueued());
  ZipWorker next;
  EXPECT_EQ(1, queueOwedZips(next, nullptr));
  EXPECT_EQ(1, next.runQueued());
  EXPECT_EQ(2u, notices.hubLog.lines.size()) << notices.hubLog.all();
  EXPECT_EQ(1u, entries().size());

  ASSERT_EQ(0, std::rename(away.c_str(), hour.c_str()));  // mounted again
  clock.advance(60LL * 1000000);
  EXPECT_EQ(1, next.runQueued());
  EXPECT_EQ(killRecords(0, 2), member(path));
  EXPECT_FALSE(tmp.exists(path.substr(tmp.path().size())));
  EXPECT_TRUE(entries().empty());
  EXPECT_EQ(0u, next.retrying());
}

// The entry of a minute not found goes, said, once it is 7 days old by its
// own time; one written under a clock since set back counts from now.
TEST_F(ZipJournalTest, AMinuteNotFoundIsDroppedAfterItsDays) {
  constexpr int64_t kDay = 86400;
  struct Row {
    const char* why;
    int64_t age;    // the entry's age by the clock: its time is now - age
    int64_t later;  // asked again this many seconds later (0: once)
    bool kept;
  };
  const Row rows[] = {
      {"a day old", kDay, 0, true},
      {"a second short of its days", kOwedZipKeepDays * kDay - 1, 0, true},
      {"its days are over", kOwedZipKeepDays * kDay, 0, false},
      {"ahead of the clock, which was set back", -365 * kDay, 0, true},
      {"ahead of the clock, its days counted from then", -365 * kDay, kOwedZipKeepDays * kDay, false},
      {"ahead of the clock, a day short of them", -365 * kDay, (kOwedZipKeepDays - 1) * kDay, true},
  };
  int mm = 41;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    OperatorNotices notices;
    const std::string path = minute(mm++);
    const std::string entry = owe(path);
    ASSERT_FALSE(entry.empty());
    const timespec times[2] = {{clockNowSeconds() - r.age, 0}, {clockNowSeconds() - r.age, 0}};
    ASSERT_EQ(0, utimensat(AT_FDCWD, entry.c_str(), times, 0));
    bool kept = keepMissingMinuteOwed(entry, path.c_str(), nullptr);
    if (r.later > 0) {
      EXPECT_TRUE(kept);
      clock.advance(r.later * 1000000);
      kept = keepMissingMinuteOwed(entry, path.c_str(), nullptr);
    }
    EXPECT_EQ(r.kept, kept);
    EXPECT_EQ(r.kept, tmp.exists(entry.substr(tmp.path().size())));
    const std::vector<std::string> said =
        r.kept ? std::vector<std::string>{}
               : std::vector<std::string>{"saveZip(), minute " + path + " not found for 7 days: no longer owed a zip"};
    EXPECT_EQ(said, notices.hubLog.lines);
    clearOwedZip(entry);
  }
}
