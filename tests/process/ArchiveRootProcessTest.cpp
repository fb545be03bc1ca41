#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "server/HubGlobalsGuard.h"
#include "shared/UniqueFd.h"
#include "support/EnvScope.h"
#include "support/HubProcess.h"
#include "support/RecorderSim.h"
#include "support/TempDir.h"
#include "support/files.h"
#include "support/longTests.h"
#include "support/reachableTemp.h"
#include "support/simStation.h"
#include "support/storedRecords.h"
#include "support/waitFor.h"

// The real hub in the operator's own set-ups of the folders it writes: an
// archive folder renamed away or unmounted (and mounted again) while the
// hub runs, an archive disk that fills up, an archive on a mount that never
// answers, and a hub run as a service user in a base
// folder whose settings, log, download and time folders are root's links
// to another disk. Plain build only: they stream whole minutes, and the
// service user's backfill waits for the session's start-up requests.

namespace {

using recorderSim::Recorder;
using Record = std::vector<uint8_t>;

const SimStation kSim{0x01000d31, "SIMR", "XX", "", 20, {"BHZ", "BHN", "BHE"}};
constexpr uid_t kServiceUser = 65534;

// A recorder linked to the hub on port; null (with a failure) when none.
std::unique_ptr<Recorder> linkRecorder(int port, const std::string& output) {
  const int fd = connectWithin(port, 20);
  EXPECT_GE(fd, 0) << readWholeFile(output);
  if (fd < 0) return nullptr;
  auto recorder = std::make_unique<Recorder>(fd, kSim.serial);
  recorder->answerSettings(kSim.settings());
  EXPECT_TRUE(recorder->waitLinked(30)) << readWholeFile(output);
  return recorder;
}

// The records of minute m, as the recorder holds them.
std::vector<Record> minuteRecords(time_t m) {
  std::vector<Record> records;
  for (const TimedRecord& r : kSim.minuteRecords(m)) records.push_back(r.bytes);
  return records;
}

// Sends every record of minute m, the last one acknowledged; the records.
std::vector<Record> sendMinute(Recorder& recorder, time_t m) {
  const std::vector<Record> records = minuteRecords(m);
  uint8_t seq = 0;
  for (const Record& r : records) seq = recorder.send(recorderSim::kTypeMinSeed, r);
  EXPECT_TRUE(recorder.waitAck(seq, 20)) << utcText(m, "%H:%M") << " acknowledged";
  return records;
}

// Whether each of minutes is filed as a zip under the base folder work.
bool zipsFiled(const std::string& work, const std::vector<time_t>& minutes, double seconds) {
  return waitFor(
      [&] {
        for (time_t m : minutes) {
          if (!pathExists(kSim.minuteZipPath(work, m))) return false;
        }
        return true;
      },
      seconds, std::chrono::milliseconds(250));
}

// None of records stored under dir.
void expectNoneStored(const std::string& dir, const std::vector<Record>& records) {
  const std::map<Record, int> got = storedRecords(dir);
  int found = 0;
  for (const Record& rec : records) found += got.count(rec) ? got.at(rec) : 0;
  EXPECT_EQ(0, found) << "records stored under " << dir;
}

void append(std::vector<Record>& to, const std::vector<Record>& more) { to.insert(to.end(), more.begin(), more.end()); }

// A file system mounted at a folder for a scope, taken away lazily at its
// end whatever the test did (a mount left behind would outlive the run).
class ScopedMount {
 public:
  ScopedMount(const std::string& at, const char* type, const std::string& options) : _at(at) {
    _mounted = mount("qhtest", at.c_str(), type, MS_NOSUID | MS_NODEV, options.c_str()) == 0;
    _error = errno;
  }
  // The folder from shown at at too (a bind mount): unmounted at at, what
  // it holds stays at from, as a disk's files stay on the disk.
  ScopedMount(const std::string& at, const std::string& from) : _at(at) {
    _mounted = mount(from.c_str(), at.c_str(), nullptr, MS_BIND, nullptr) == 0;
    _error = errno;
  }
  ~ScopedMount() { detach(); }
  ScopedMount(const ScopedMount&) = delete;
  ScopedMount& operator=(const ScopedMount&) = delete;

  bool mounted() const { return _mounted; }
  const char* error() const { return std::strerror(_error); }
  // A plain unmount, as an operator runs it: false (errno set) when busy.
  bool unmount() {
    if (!_mounted) return true;
    if (umount2(_at.c_str(), 0) != 0) return false;
    _mounted = false;
    return true;
  }
  void detach() {
    if (_mounted) umount2(_at.c_str(), MNT_DETACH);
    _mounted = false;
  }

 private:
  std::string _at;
  bool _mounted = false;
  int _error = 0;
};

// The hub's threads that wait on a request to a user-space file system.
bool aThreadWaitsOnFuse(pid_t pid) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    if (readWholeFile(e.path().string() + "/wchan").find("fuse") != std::string::npos) return true;
  }
  return false;
}


}  // namespace

// A root hub on a free loopback port with the default archive template.
class ArchiveRootProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!longTestsEnabled()) GTEST_SKIP() << "long whole-process test: plain build only";
    if (geteuid() != 0) GTEST_SKIP() << "needs root, as the hub runs";
    port = HubProcess::freeLoopbackPort();
    ASSERT_GT(port, 0);
    tmp.write("work/settings/quarnelhub.props", portProps(port) + "settingcommands=0\n");
  }

  void stopHub(HubProcess& hub) {
    tmp.write("work/shutdown", "");
    EXPECT_EQ(1, hub.waitForExit(std::chrono::seconds(40))) << tmp.read("output.txt");
  }

  EnvScope tempBase{"TMPDIR", tempBaseOthersReach()};
  TempDir tmp;
  const std::string work = tmp.file("work");
  int port = 0;
  // Old enough minutes that each is filed as soon as its session ends.
  const time_t first = time(nullptr) / 60 * 60 - 600;
};

// The operator moves the archive away while records stream in: the next
// minutes land in a new "archive/", after a reconnect too, and nothing more
// goes into the moved one.
TEST_F(ArchiveRootProcess, AnArchiveRenamedAwayIsMadeAgainForLaterMinutes) {
  HubProcess hub(work, tmp.file("output.txt"));
  ASSERT_GT(hub.pid(), 0);
  {
    std::unique_ptr<Recorder> recorder = linkRecorder(port, tmp.file("output.txt"));
    ASSERT_NE(nullptr, recorder);
    sendMinute(*recorder, first);
    recorder->hangUp();  // its minutes are filed at once
  }
  ASSERT_TRUE(zipsFiled(work, {first}, 30)) << tmp.read("output.txt");
  ASSERT_EQ(0, std::rename((work + "/archive").c_str(), (work + "/archive.old").c_str()));

  std::vector<Record> later;
  {
    std::unique_ptr<Recorder> recorder = linkRecorder(port, tmp.file("output.txt"));
    ASSERT_NE(nullptr, recorder);
    append(later, sendMinute(*recorder, first + 60));
    append(later, sendMinute(*recorder, first + 120));
    recorder->hangUp();
  }
  EXPECT_TRUE(zipsFiled(work, {first + 60, first + 120}, 30)) << tmp.read("output.txt");
  stopHub(hub);

  expectStoredOnce(work + "/archive", later);
  expectNoneStored(work + "/archive.old", later);
  std::string moved = kSim.minuteZipPath(work, first);
  moved.replace(work.size(), std::strlen("/archive"), "/archive.old");
  EXPECT_TRUE(pathExists(moved)) << "the moved minute stays where it was moved";
}

// The archive is a disk of its own: the operator unmounts it while the hub
// runs (not "target is busy"), mounts the next one, and the next minutes go
// there.
TEST_F(ArchiveRootProcess, AnArchiveDiskUnmountsWhileTheHubRuns) {
  makeFolder(work + "/archive");
  ScopedMount disk(work + "/archive", "tmpfs", "size=16m");
  if (!disk.mounted()) GTEST_SKIP() << "mounting is refused here: " << disk.error();

  HubProcess hub(work, tmp.file("output.txt"));
  ASSERT_GT(hub.pid(), 0);
  {
    std::unique_ptr<Recorder> recorder = linkRecorder(port, tmp.file("output.txt"));
    ASSERT_NE(nullptr, recorder);
    sendMinute(*recorder, first);
    recorder->hangUp();
  }
  ASSERT_TRUE(zipsFiled(work, {first}, 30)) << tmp.read("output.txt");
  // A zip just filed may still be closing: a little while, never "busy" for good.
  int why = 0;
  const bool unmounted = waitFor([&] { return disk.unmount() || ((why = errno), false); }, 10,
                                 std::chrono::milliseconds(100));
  ASSERT_TRUE(unmounted) << "umount: " << std::strerror(why);

  ScopedMount next(work + "/archive", "tmpfs", "size=16m");
  ASSERT_TRUE(next.mounted()) << next.error();
  std::vector<Record> later;
  {
    std::unique_ptr<Recorder> recorder = linkRecorder(port, tmp.file("output.txt"));
    ASSERT_NE(nullptr, recorder);
    later = sendMinute(*recorder, first + 60);
    recorder->hangUp();
  }
  EXPECT_TRUE(zipsFiled(work, {first + 60}, 30)) << tmp.read("output.txt");
  stopHub(hub);
  expectStoredOnce(work + "/archive", later);
  EXPECT_TRUE(next.unmount()) << std::strerror(errno);
}

// The archive is root's link to a disk's mount point, or to a folder on
// the disk; the operator unmounts the disk while a recorder streams and
// mounts it again. Through a link to the mount point itself, the records
// that come while the disk is away go into the empty mount point; through
// a link to a folder on the disk, they cannot be written and are said and
// queued for backfill. Either way every minute left on the disk is zipped
// or still named as owed a zip when the hub stops, and the next start zips
// it there; every record stored is stored once, on the disk or in the
// mount point. The hub writes records in batches, so the minute before the
// unmount has its last ones written while the disk is away.
TEST_F(ArchiveRootProcess, AnArchiveDiskUnmountedAndMountedAgainUnderRootsLinkKeepsItsMinutesOwed) {
  struct Row {
    const char* why;
    const char* onDisk;  // the folder on the disk the link names ("": the mount point)
  };
  const Row rows[] = {
      {"the link names the mount point", ""},
      {"the link names a folder on the disk", "archive"},
  };
  const time_t minutes[3] = {first, first + 60, first + 120};  // before, while away, after
  const auto minutePath = [](time_t m) {
    return "archive/" + kSim.station + utcText(m, "/%Y/%m/%d/%H/%Y%m%d_%H%M_") + kSim.station + ".ms";
  };
  // Whether the record of owed zips of base names minute m.
  const auto named = [&](const std::string& base, time_t m) {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(base + "/zipowed", ec)) {
      if (readWholeFile(e.path().string()).find("\n" + minutePath(m) + "\n") != std::string::npos) return true;
    }
    return false;
  };
  int n = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    const bool onPoint = r.onDisk[0] == '\0';
    const std::string row = tmp.file("row" + std::to_string(n++));
    const std::string base = row + "/work";
    const std::string disk = row + "/disk";  // where the disk's files stay
    const std::string point = row + "/mnt";  // its mount point
    const std::string output = row + "/output.txt";
    for (const std::string& dir : {row, base, base + "/settings", disk, point}) makeFolder(dir);
    writeWholeFile(base + "/settings/quarnelhub.props", portProps(port) + "settingcommands=0\n");
    ScopedMount store(disk, "tmpfs", "size=16m");
    if (!store.mounted()) GTEST_SKIP() << "mounting is refused here: " << store.error();
    if (!onPoint) makeFolder(disk + "/" + r.onDisk);
    auto mounted = std::make_unique<ScopedMount>(point, disk);
    ASSERT_TRUE(mounted->mounted()) << mounted->error();
    makeOwnLink(onPoint ? point : point + "/" + r.onDisk, base + "/archive");  // root's, as the test runs
    // Minute m's file on the disk, past "archive/".
    const auto onTheDisk = [&](time_t m) { return disk + "/" + r.onDisk + "/" + minutePath(m).substr(8); };

    std::vector<Record> sent[3];
    {
      HubProcess hub(base, output);
      ASSERT_GT(hub.pid(), 0);
      std::unique_ptr<Recorder> recorder = linkRecorder(port, output);
      ASSERT_NE(nullptr, recorder);
      sent[0] = sendMinute(*recorder, minutes[0]);
      // A zip or a write in hand may hold the mount a moment, never for good.
      int why = 0;
      ASSERT_TRUE(waitFor([&] { return mounted->unmount() || ((why = errno), false); }, 10,
                          std::chrono::milliseconds(100)))
          << "umount: " << std::strerror(why);
      // The minute while away in two parts, the hold-off between: the
      // second finishes the minute before.
      sent[1] = minuteRecords(minutes[1]);
      const std::size_t half = sent[1].size() / 2;
      uint8_t seq = 0;
      for (std::size_t i = 0; i < sent[1].size(); ++i) {
        if (i == half) std::this_thread::sleep_for(std::chrono::milliseconds(11500));  // the hub's wall clock
        seq = recorder->send(recorderSim::kTypeMinSeed, sent[1][i]);
      }
      EXPECT_TRUE(recorder->waitAck(seq, 20));
      // Finished: its last records are zipped in the mount point, or, with
      // nowhere to write them, it is said not found.
      const std::string inPoint = point + "/" + minutePath(minutes[0]).substr(8) + ".zip";
      const std::string notFound = "saveZip(), minute " + minutePath(minutes[0]) + " not found: ";
      EXPECT_TRUE(waitFor([&] { return onPoint ? pathExists(inPoint) : readWholeFile(output).find(notFound) != std::string::npos; },
                          20, std::chrono::milliseconds(250)))
          << readWholeFile(output);

      mounted = std::make_unique<ScopedMount>(point, disk);
      ASSERT_TRUE(mounted->mounted()) << mounted->error();
      sent[2] = sendMinute(*recorder, minutes[2]);
      recorder->hangUp();  // the minutes left are finished
      EXPECT_TRUE(waitFor([&] { return pathExists(onTheDisk(minutes[2]) + ".zip"); }, 30,
                          std::chrono::milliseconds(250)))
          << readWholeFile(output);
      writeWholeFile(base + "/shutdown", "");
      EXPECT_EQ(1, hub.waitForExit(std::chrono::seconds(40))) << readWholeFile(output);
    }
    for (time_t m : minutes) {
      SCOPED_TRACE(utcText(m, "%H:%M"));
      EXPECT_TRUE(!pathExists(onTheDisk(m)) || named(base, m)) << "a minute on the disk is zipped or named";
    }
    if (!onPoint) {
      const std::string said = readWholeFile(output);
      EXPECT_NE(std::string::npos, said.find("PacketArchive.write(), minute file " + minutePath(minutes[1]) +
                                             " cannot be written: No such file or directory; "))
          << said;
    }

    // Started again with the disk there: the minutes on the disk are zipped.
    {
      const std::string again = row + "/output2.txt";
      HubProcess hub(base, again);
      ASSERT_GT(hub.pid(), 0);
      EXPECT_TRUE(waitFor(
          [&] {
            for (time_t m : minutes) {
              if (pathExists(onTheDisk(m))) return false;
            }
            return true;
          },
          30, std::chrono::milliseconds(250)))
          << readWholeFile(again);
      writeWholeFile(base + "/shutdown", "");
      EXPECT_EQ(1, hub.waitForExit(std::chrono::seconds(40))) << readWholeFile(again);
    }
    EXPECT_TRUE(pathExists(onTheDisk(minutes[0]) + ".zip"));
    EXPECT_FALSE(named(base, minutes[0]));

    // Every record stored once, on the disk or in the mount point below it;
    // those written while a folder on the disk was away (said and queued
    // above), at most once.
    ASSERT_TRUE(mounted->unmount()) << std::strerror(errno);
    std::map<Record, int> got = storedRecords(disk);
    for (const auto& kv : storedRecords(point)) got[kv.first] += kv.second;
    for (int i = 0; i < 3; ++i) {
      SCOPED_TRACE(utcText(minutes[i], "%H:%M"));
      const bool mayLack = i < 2 && !onPoint;
      int wrong = 0;
      for (const Record& rec : sent[i]) {
        const int times = got.count(rec) ? got.at(rec) : 0;
        wrong += times > 1 || (times == 0 && !mayLack);
      }
      EXPECT_EQ(0, wrong) << "records not stored once";
    }
  }
}

// The archive is root's link to a disk that fills up: the minute fits,
// its zip does not. The zip's line gives the reason of the step that
// failed, the disk being full, and the minute stays whole.
TEST_F(ArchiveRootProcess, AFullArchiveDiskThroughRootsLinkIsSaidAsFull) {
  const std::string disk = tmp.file("disk");
  makeFolder(disk);
  // Four pages: a minute's 28 records fit, a second copy of them does not.
  ScopedMount full(disk, "tmpfs", "size=16k");
  if (!full.mounted()) GTEST_SKIP() << "mounting is refused here: " << full.error();
  makeOwnLink(disk, work + "/archive");  // root's, as the test runs
  HubProcess hub(work, tmp.file("output.txt"));
  ASSERT_GT(hub.pid(), 0);
  std::vector<Record> sent;
  {
    std::unique_ptr<Recorder> recorder = linkRecorder(port, tmp.file("output.txt"));
    ASSERT_NE(nullptr, recorder);
    sent = sendMinute(*recorder, first);
    recorder->hangUp();  // the minute is finished
  }
  const std::string minute = "archive/" + kSim.station + utcText(first, "/%Y/%m/%d/%H/%Y%m%d_%H%M_") + kSim.station + ".ms";
  // The zip is made in the hub's own work folder and copied whole beside
  // the minute: that copy meets the full disk.
  const std::string line = "saveZip(), minute " + minute + " not zipped to " + minute +
                           ".zip: the zip could not be written to disk in ";
  EXPECT_TRUE(waitFor([&] { return tmp.read("output.txt").find(line) != std::string::npos; }, 30,
                      std::chrono::milliseconds(250)))
      << tmp.read("output.txt");
  stopHub(hub);
  const std::string said = tmp.read("output.txt");
  const std::size_t at = said.find(line);
  ASSERT_NE(std::string::npos, at) << said;
  EXPECT_NE(std::string::npos, said.find(": No space left on device; it stays to be zipped later\n", at)) << said;
  EXPECT_EQ(std::string::npos, said.find("Not a directory")) << said;
  expectStoredOnce(disk, sent);
}

// The archive on a mount whose server never answers: the walk that opens
// it waits, and only the session that asked waits with it; the shutdown
// file still stops the hub within its poll.
TEST_F(ArchiveRootProcess, TheShutdownFileStopsAHubWhoseArchiveNeverAnswers) {
  tmp.write("work/settings/quarnelhub.props",
            portProps(port) + "settingcommands=0\narchive1=dead/archive/%S/%Y/%M/%D/%H/%Y%M%D_%H%m_%S\n");
  makeFolder(work + "/dead");
  // A user-space file system no one serves: every request on it waits.
  // Torn down after the hub (killed, should it still run): the mount goes
  // lazily, then its connection is closed, which ends any wait left.
  UniqueFd server(::open("/dev/fuse", O_RDWR | O_CLOEXEC));
  if (!server.isOpen()) GTEST_SKIP() << "no /dev/fuse here: " << std::strerror(errno);
  std::unique_ptr<ScopedMount> dead;
  HubProcess hub(work, tmp.file("output.txt"));
  ASSERT_GT(hub.pid(), 0);
  std::unique_ptr<Recorder> recorder = linkRecorder(port, tmp.file("output.txt"));
  ASSERT_NE(nullptr, recorder);
  // The server goes away while the hub runs.
  dead = std::make_unique<ScopedMount>(work + "/dead", "fuse",
                                       "fd=" + std::to_string(server.get()) + ",rootmode=40000,user_id=0,group_id=0");
  if (!dead->mounted()) GTEST_SKIP() << "mounting is refused here: " << dead->error();

  for (const Record& r : minuteRecords(first)) recorder->send(recorderSim::kTypeMinSeed, r);
  ASSERT_TRUE(waitFor([&] { return aThreadWaitsOnFuse(hub.pid()); }, 30, std::chrono::milliseconds(100)))
      << "the archive's walk never reached the mount\n" << tmp.read("output.txt");

  tmp.write("work/shutdown", "");
  // One poll (10 s) and the stop's own bounded waits.
  EXPECT_EQ(1, hub.waitForExit(std::chrono::seconds(30))) << tmp.read("output.txt");
  EXPECT_NE(std::string::npos, readLogs(work + "/", "qh").find(" shutdown file found\n"));
  recorder->hangUp();
}

// A hub run as a service user whose base folder holds root's links to
// another disk for settings/, log/, download/ and time/: each is used
// through its link. Stopped, down for some minutes and started again, it
// fetches the minutes it missed: every record is stored once.
TEST_F(ArchiveRootProcess, AServiceUserUsesRootsLinksAndBackfillsItsDowntime) {
  // The hub runs from a copy beside its base folder (the build tree may be
  // closed to other users), so only the temporary folder must be reachable.
  if (!othersReach(tmp.path())) {
    GTEST_SKIP() << "the temporary folder " << tmp.path() << " lies in a folder other users may not pass "
                 << "through; set TMPDIR to one they may";
  }
  ASSERT_EQ(0, chmod(tmp.path().c_str(), 0755));
  std::filesystem::remove_all(work + "/settings");
  const std::string disk = tmp.file("disk/");
  tmp.write("disk/settings/quarnelhub.props", portProps(port) + "settingcommands=0\n");
  for (const char* name : {"", "settings", "settings/quarnelhub.props", "log", "download", "time"}) {
    if (!pathExists(disk + name)) makeFolder(disk + name);
    ASSERT_EQ(0, chown((disk + name).c_str(), kServiceUser, kServiceUser)) << name;
  }
  // The recorder's settings, mirrored by an earlier run: it sends and
  // stores its channel, so a restart asks it for what was missed.
  tmp.write("disk/download/" + kSim.id() + "/settings.ss", kSim.settingsMirror());
  for (const std::string& name : {kSim.id(), kSim.id() + "/settings.ss"}) {
    ASSERT_EQ(0, chown((disk + "download/" + name).c_str(), kServiceUser, kServiceUser)) << name;
  }
  ASSERT_EQ(0, chown(work.c_str(), kServiceUser, kServiceUser));
  for (const char* name : {"settings", "log", "download", "time"}) {
    makeLink(disk + name, work + "/" + name);
    ASSERT_EQ(0, lchown((work + "/" + name).c_str(), 0, 0)) << name;  // root's, not the service user's
  }

  // The last minute stored before the stop: its session ends at once.
  const time_t lastBeforeStop = time(nullptr) / 60 * 60 - 180;
  std::vector<Record> all;
  {
    HubProcess hub(work, tmp.file("output.txt"), {}, "", {}, RLIM_INFINITY, kServiceUser);
    ASSERT_GT(hub.pid(), 0) << hub.failure();
    std::unique_ptr<Recorder> recorder = linkRecorder(port, tmp.file("output.txt"));
    ASSERT_NE(nullptr, recorder);
    all = sendMinute(*recorder, lastBeforeStop);
    recorder->hangUp();
    ASSERT_TRUE(zipsFiled(work, {lastBeforeStop}, 30)) << tmp.read("output.txt");
    EXPECT_TRUE(waitFor([&] { return pathExists(disk + "time/" + kSim.id() + ".last"); }, 20));
    stopHub(hub);
  }
  EXPECT_EQ("127", readWholeFile(disk + "settings/qhversion"));
  EXPECT_NE(std::string::npos, readLogs(disk, "qh").find("backfill=1\n")) << "the hub Log on the disk";
  std::error_code ec;
  EXPECT_FALSE(std::filesystem::is_empty(disk + "download/" + kSim.id() + "/activity", ec))
      << "the recorder's activity texts on the disk";
  for (const char* name : {"settings", "log", "download", "time"}) {
    struct stat st {};
    EXPECT_TRUE(lstat((work + "/" + name).c_str(), &st) == 0 && S_ISLNK(st.st_mode)) << name << " is still the link";
  }

  // Started again minutes later: the recorder streams live and has the
  // minutes of the downtime on its card.
  const int64_t liveStart = wallMicros() - 2000000;
  const time_t liveMinute = static_cast<time_t>(liveStart / 1000000) / 60 * 60;
  std::vector<time_t> missed;
  for (time_t m = lastBeforeStop + 60; m < liveMinute; m += 60) missed.push_back(m);
  ASSERT_FALSE(missed.empty());
  HubProcess hub(work, tmp.file("output2.txt"), {}, "", {}, RLIM_INFINITY, kServiceUser);
  ASSERT_GT(hub.pid(), 0) << hub.failure();
  std::unique_ptr<Recorder> recorder = linkRecorder(port, tmp.file("output2.txt"));
  ASSERT_NE(nullptr, recorder);
  std::atomic<int> fetched{0};
  recorder->serveFiles([&](const std::string& name, std::vector<uint8_t>& bytes) {
    const time_t m = kSim.minuteOf(name);
    if (m == 0 || m + 60 > time(nullptr)) return false;  // its card holds the minutes that are over
    const std::string minute = kSim.minuteBytes(m);
    bytes.assign(minute.begin(), minute.end());
    ++fetched;
    return true;
  });
  {
    LiveStream stream(*recorder, kSim, liveStart);
    // The session fetches once its start-up requests are done (minutes).
    EXPECT_TRUE(zipsFiled(work, missed, 400)) << "fetched " << fetched.load() << " minute files\n"
                                              << tmp.read("output2.txt");
  }
  recorder->hangUp();
  tmp.write("work/shutdown", "");
  EXPECT_EQ(1, hub.waitForExit(std::chrono::seconds(40))) << tmp.read("output2.txt");

  for (time_t m : missed) append(all, minuteRecords(m));
  expectStoredOnce(work + "/archive", all);
  EXPECT_GE(std::atoll(readWholeFile(disk + "time/" + kSim.id() + ".last").c_str()), static_cast<long long>(liveMinute))
      << "\".last\" on the disk";
}

// A hub run as a service user in a working folder root owns (mode 0755) is
// told why it cannot write, once each, with the reason of the step that
// failed: the folders it may not make. A recorder's records that cannot be
// stored are said at the stop, and so is why their minute cannot be queued
// (its gaps file's folder cannot be made). With only its own five folders
// made for it, its start names the folders its settings use that it still
// cannot make, in the hub Log and on standard error. With every folder made
// for it beforehand the hub writes its Log and says nothing of the kind,
// and the Log ends with the stop's reason and status.
TEST_F(ArchiveRootProcess, AServiceUserIsToldWhatItCannotWriteAndWhy) {
  if (!othersReach(tmp.path())) GTEST_SKIP() << "no temporary folder here that other users may pass through";
  for (const std::string& dir : {tmp.path(), work, work + "/settings"}) {
    ASSERT_EQ(0, chmod(dir.c_str(), 0755)) << dir;
  }
  ASSERT_EQ(0, chmod((work + "/settings/quarnelhub.props").c_str(), 0644));
  char shown[PATH_MAX];
  ASSERT_NE(nullptr, realpath(work.c_str(), shown));
  const std::string today = utcText(time(nullptr), "%Y%m%d");
  const std::string settingsFolders =
      "QuarnelHub: the settings use folders this user cannot make or write: archive/ (Permission denied), "
      "transactions/ (Permission denied), zipowed/ (Permission denied); make them for the hub's user";
  struct Row {
    const char* why;
    std::vector<const char*> made;  // the hub's folders, the service user's (rows add to the last)
    std::vector<std::string> said;  // each once on standard output or error
    bool inHubLog;                  // the last of said, in the hub Log too
  };
  const Row rows[] = {
      {"nothing made for it", {},
       {"QuarnelHub: cannot write the folder " + std::string(shown) +
            " (Permission denied): settings/, log/, download/, upload/, time/ cannot be made or written "
            "there; make them for the hub's user\n",
        "cannot write the log ./log/log." + today + ".qh.txt: Permission denied\n",
        "records not stored, not queued: the gaps file ./time/" + kSim.id() +
            ".gaps cannot be written: Permission denied\n",
        settingsFolders + "\n"},
       false},
      {"its own five folders made for it", {"settings", "log", "download", "upload", "time", "C:"},
       {settingsFolders + "\n"}, true},
      {"every folder made for it", {"archive", "transactions", "zipowed"}, {}, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    for (const char* name : r.made) {
      const std::string dir = work + "/" + name;
      if (!pathExists(dir)) makeFolder(dir);
      ASSERT_EQ(0, chown(dir.c_str(), kServiceUser, kServiceUser)) << name;
    }
    HubProcess hub(work, tmp.file("output.txt"), {}, "", {}, RLIM_INFINITY, kServiceUser);
    ASSERT_GT(hub.pid(), 0);
    std::unique_ptr<Recorder> recorder = linkRecorder(port, tmp.file("output.txt"));
    ASSERT_NE(nullptr, recorder);
    // A minute of the last hour: within the backfill limit.
    sendMinute(*recorder, time(nullptr) / 60 * 60 - 120);
    stopHub(hub);
    recorder->hangUp();
    const std::string out = tmp.read("output.txt");
    for (const std::string& line : r.said) {
      const size_t at = out.find(line);
      EXPECT_NE(std::string::npos, at) << line << out;
      EXPECT_EQ(at, out.rfind(line)) << line << out;
    }
    if (r.inHubLog) {
      const std::string log = readLogs(work + "/", "qh");
      const size_t at = log.find(" " + settingsFolders + "\n");
      EXPECT_NE(std::string::npos, at) << log;
      EXPECT_EQ(at, log.rfind(" " + settingsFolders + "\n")) << log;
    }
    if (r.said.empty()) {
      EXPECT_EQ(std::string::npos, out.find("cannot write")) << out;
      EXPECT_EQ(std::string::npos, out.find("cannot make")) << out;
      EXPECT_EQ(std::string::npos, out.find("not stored")) << out;
      EXPECT_NE(std::string::npos, readLogs(work + "/", "qh").find(" QuarnelHub ends with status 1: shutdown file found\n"))
          << readLogs(work + "/", "qh");
    }
  }
}
