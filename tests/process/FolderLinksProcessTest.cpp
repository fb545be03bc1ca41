#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <initializer_list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "server/HubGlobalsGuard.h"
#include "support/EnvScope.h"
#include "support/HubProcess.h"
#include "support/LeaseHolder.h"
#include "support/RecorderSim.h"
#include "support/TempDir.h"
#include "support/files.h"
#include "support/longTests.h"
#include "support/plantedEntries.h"
#include "support/reachableTemp.h"
#include "support/simStation.h"
#include "support/storedRecords.h"
#include "support/victimTree.h"
#include "support/waitFor.h"

// The real hub, run as root, with a link to a victim tree planted where it
// expects one of its own folders: the start-up's tmp/, the request folder, a
// recorder's download, activity, archive and upload folders, a network's
// marker folder and the log folder. Each victim is root's 0600 files outside
// the hub's folders, with times old enough for every purge: it must stay as
// it was, byte for byte and mode for mode, nothing made inside it, the link
// named in one line, and the recorders' other records stored. Plain build
// only.

namespace {

using recorderSim::Recorder;
using Record = std::vector<uint8_t>;

constexpr std::chrono::milliseconds kPoll{250};

// A link at work/site to a fresh victim tree beside the work folder. A site
// directly in the base folder is made another user's link: only the hub's
// own user may move such a folder elsewhere.
struct Planted {
  std::string site;  // relative to the base folder, as the hub names it
  VictimTree victim;
  Planted(const TempDir& tmp, const std::string& work, const std::string& site, const std::string& victimName)
      : site(site), victim(tmp.file("victims/" + victimName)) {
    const std::string link = work + "/" + site;
    std::filesystem::create_directories(std::filesystem::path(link).parent_path());
    makeLink(victim.root(), link);
    if (site.find('/') == std::string::npos) {
      EXPECT_EQ(0, lchown(link.c_str(), 65534, 65534)) << link;
    }
  }
};

// What the hub said: its Logs and standard output.
std::string everythingSaid(const TempDir& tmp, const std::string& work) {
  std::string text = tmp.read("output.txt");
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(work + "/log", ec)) {
    if (!e.is_symlink() && e.is_regular_file()) text += readWholeFile(e.path().string());
  }
  return text;
}

// The planted link is named with the walk's reason for refusing it, but
// not on every pass of a loop.
void expectNamed(const std::string& said, const std::string& site, int atMost) {
  std::vector<std::string> links;
  for (const std::string& line : splitLines(said)) {
    if (line.find("a link") != std::string::npos || line.find("not a folder") != std::string::npos) {
      links.push_back(line);
    }
  }
  const int n = linesMentioning(links, site);
  EXPECT_GE(n, 1) << site << " is not named as a link:\n" << said;
  EXPECT_LE(n, atMost) << site << " is named " << n << " times";
}

// Records a recorder sends, each acknowledged before the next; the records
// start three minutes back so that they reach the archive at once.
// The first record's start: three minutes back, 5 s into the minute.
int64_t pastStartSeconds() {
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  return (now / 60) * 60 - 180 + 5;
}

// Sends count records of feed, each acknowledged before the next.
std::vector<Record> sendRecords(Recorder& recorder, const SimStation& sim, recorderSim::RecordFeed& feed, int count) {
  std::vector<Record> sent;
  for (int i = 0; i < count; ++i) {
    Record rec = feed.take(0);
    const uint8_t seq = recorder.send(recorderSim::kTypeMinSeed, rec);
    EXPECT_TRUE(recorder.waitAck(seq, 10)) << sim.id() << ", record " << i;
    sent.push_back(rec);
  }
  return sent;
}

std::vector<Record> streamRecords(Recorder& recorder, const SimStation& sim, int count) {
  recorderSim::RecordFeed feed = sim.feed(pastStartSeconds() * 1000000);
  return sendRecords(recorder, sim, feed, count);
}

void stopHub(HubProcess& hub, const TempDir& tmp) {
  tmp.write("work/shutdown", "");
  EXPECT_EQ(1, hub.waitForExit(std::chrono::seconds(40))) << tmp.read("output.txt");
}

const SimStation kPlanted{0x01000c01, "SIMC", "YY", "00", 100, {"HHZ"}};
const SimStation kClean{0x01000c02, "SIMQ", "XX", "00", 100, {"HHZ"}};

// Connects the planted and the clean recorder to the hub on port and waits
// until both are linked.
void connectBoth(int port, const TempDir& tmp, std::unique_ptr<Recorder>* planted, std::unique_ptr<Recorder>* clean) {
  const int plantedFd = connectWithin(port, 20);
  const int cleanFd = connectWithin(port, 20);
  ASSERT_GE(plantedFd, 0) << tmp.read("output.txt");
  ASSERT_GE(cleanFd, 0) << tmp.read("output.txt");
  *planted = std::make_unique<Recorder>(plantedFd, kPlanted.serial);
  *clean = std::make_unique<Recorder>(cleanFd, kClean.serial);
  ASSERT_TRUE((*planted)->waitLinked(20)) << tmp.read("output.txt");
  ASSERT_TRUE((*clean)->waitLinked(20)) << tmp.read("output.txt");
}

}  // namespace

// A base folder for a hub run as root on a free loopback port, without
// setting commands, and an empty folder beside it for the victims.
class FolderLinksProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!longTestsEnabled()) GTEST_SKIP() << "long whole-process test: plain build only";
    if (geteuid() != 0) GTEST_SKIP() << "needs root, as the hub runs";
    std::filesystem::create_directories(tmp.file("victims"));
    port = HubProcess::freeLoopbackPort();
    tmp.write("work/settings/quarnelhub.props", portProps(port) + "settingcommands=0\n");
  }

  // Each victim as it was, and its link named in said at most atMost times.
  static void expectRefused(const std::string& said, std::initializer_list<const Planted*> planted, int atMost) {
    for (const Planted* p : planted) {
      SCOPED_TRACE(p->site);
      p->victim.expectUnchanged();
      expectNamed(said, p->site, atMost);
    }
  }

  TempDir tmp;
  const std::string work = tmp.file("work");
  int port = 0;
};

// Links at tmp/ (emptied at start), the request folder (scanned and purged
// every second), a recorder's archive and upload folders and its network's
// marker folder: the clean recorder's records are all stored.
TEST_F(FolderLinksProcess, LinksAtTheStartupSessionAndArchiveFoldersAreNeverFollowed) {
  std::filesystem::create_directories(work + "/C:/lxsuitefiles");
  std::filesystem::create_directories(work + "/transactions");
  const Planted tmpLink(tmp, work, "C:/lxsuitefiles/tmp", "tmp");
  const Planted request(tmp, work, "transactions/request", "request");
  const Planted archive(tmp, work, "archive/" + kPlanted.station, "archive");
  const Planted upload(tmp, work, "upload/" + kPlanted.id(), "upload");
  const Planted sites(tmp, work, "transactions/sites/" + kPlanted.network, "sites");

  std::vector<Record> cleanRecords;
  {
    HubProcess hub(work, tmp.file("output.txt"));
    ASSERT_GT(hub.pid(), 0);
    std::unique_ptr<Recorder> plantedRec;
    std::unique_ptr<Recorder> cleanRec;
    connectBoth(port, tmp, &plantedRec, &cleanRec);
    if (HasFatalFailure()) return;
    Recorder& planted = *plantedRec;
    Recorder& clean = *cleanRec;
    streamRecords(planted, kPlanted, 12);
    cleanRecords = streamRecords(clean, kClean, 12);
    // The sessions look at request folders and touch markers once their
    // first 10 s have passed: a few such passes, then the hub stops.
    waitFor([&] { return linesMentioning(splitLines(everythingSaid(tmp, work)), request.site) > 0; }, 30,
            std::chrono::seconds(1));
    std::this_thread::sleep_for(std::chrono::seconds(3));
    stopHub(hub, tmp);
    planted.hangUp();
    clean.hangUp();
  }

  expectStoredOnce(work + "/archive", cleanRecords);
  expectRefused(everythingSaid(tmp, work), {&tmpLink, &request, &archive, &upload, &sites}, 6);
}

// Links at one recorder's download folder and at another's activity folder
// while each asks for a named file: the download, its activity texts and
// the purges of both folders stay out of the victims.
TEST_F(FolderLinksProcess, LinksAtDownloadAndActivityFoldersAreNeverFollowed) {
  std::filesystem::create_directories(work + "/transactions/request");
  const SimStation sims[] = {kPlanted, kClean};
  const Planted download(tmp, work, "download/" + sims[0].id(), "download");
  const Planted activity(tmp, work, "download/" + sims[1].id() + "/activity", "activity");

  std::vector<Record> records[2];
  {
    HubProcess hub(work, tmp.file("output.txt"));
    ASSERT_GT(hub.pid(), 0);
    std::vector<std::unique_ptr<Recorder>> recorders;
    for (const SimStation& sim : sims) {
      const int fd = connectWithin(port, 20);
      ASSERT_GE(fd, 0) << tmp.read("output.txt");
      recorders.push_back(std::make_unique<Recorder>(fd, sim.serial));
      recorders.back()->serveFiles([](const std::string& name, std::vector<uint8_t>& bytes) {
        if (name != "/notes.txt") return false;
        const std::string notes = "field notes\n";
        bytes.assign(notes.begin(), notes.end());
        return true;
      });
      ASSERT_TRUE(recorders.back()->waitLinked(20)) << tmp.read("output.txt");
    }
    for (int i = 0; i < 2; ++i) {
      records[i] = streamRecords(*recorders[static_cast<std::size_t>(i)], sims[i], 12);
      tmp.write("work/transactions/request/get_" + sims[i].id().substr(5) + ".txt", "86-/notes.txt");
    }
    // Both are asked for at once; a download is taken on only after 120
    // calm seconds of the link, and its purges and activity texts with it:
    // the second recorder's file may land (its download folder is the
    // hub's own), the first one's lands nowhere.
    auto asked = [](Recorder& r) {
      for (const recorderSim::Frame& f : r.received()) {
        if (f.type == recorderSim::kTypeReqFile && std::string(f.payload.begin(), f.payload.end()) == "/notes.txt") {
          return true;
        }
      }
      return false;
    };
    EXPECT_TRUE(waitFor([&] { return asked(*recorders[0]) && asked(*recorders[1]); }, 60, kPoll));
    const std::string stored = work + "/download/" + sims[1].id() + "/notes.txt";
    waitFor([&] { return pathExists(stored); }, 140, kPoll);
    stopHub(hub, tmp);
    for (auto& r : recorders) r->hangUp();
  }

  for (const auto& sent : records) expectStoredOnce(work + "/archive", sent);
  expectRefused(everythingSaid(tmp, work), {&download, &activity}, 20);
}

// A link in place of the log folder. Another user's: the hub logs nowhere
// through it, says so, and stores the records. The operator's own, in a base
// folder the operator's account owns, with the hub run as root: followed.
TEST_F(FolderLinksProcess, OnlyTheOperatorsLinkAtTheLogFolderIsFollowed) {
  struct Row {
    const char* why;
    uid_t baseOwner;
    uid_t linkOwner;
    bool followed;
  };
  const Row rows[] = {{"another user's link", 0, 65534, false},
                      {"the operator's own link in the operator's base folder", 1000, 1000, true}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    TempDir rowTmp;
    const std::string rowWork = rowTmp.file("work");
    rowTmp.write("work/settings/quarnelhub.props", portProps(port) + "settingcommands=0\n");
    ASSERT_EQ(0, chown(rowWork.c_str(), r.baseOwner, r.baseOwner));
    const std::string logDisk = rowTmp.file("disk");
    makeFolder(logDisk);
    ASSERT_EQ(0, symlink(logDisk.c_str(), (rowWork + "/log").c_str()));
    ASSERT_EQ(0, lchown((rowWork + "/log").c_str(), r.linkOwner, r.linkOwner));

    std::vector<Record> sent;
    {
      HubProcess hub(rowWork, rowTmp.file("output.txt"));
      ASSERT_GT(hub.pid(), 0);
      const int fd = connectWithin(port, 20);
      ASSERT_GE(fd, 0) << rowTmp.read("output.txt");
      Recorder recorder(fd, kClean.serial);
      ASSERT_TRUE(recorder.waitLinked(20)) << rowTmp.read("output.txt");
      sent = streamRecords(recorder, kClean, 12);
      stopHub(hub, rowTmp);
      recorder.hangUp();
    }

    expectStoredOnce(rowWork + "/archive", sent);
    const std::string said = rowTmp.read("output.txt");
    std::error_code ec;
    const bool logged = std::filesystem::directory_iterator(logDisk, ec) != std::filesystem::directory_iterator();
    EXPECT_EQ(r.followed, logged);
    if (r.followed) {
      EXPECT_EQ(std::string::npos, said.find("not followed")) << said;
    } else {
      expectNamed(said, "log", 3);
    }
  }
}

namespace {

constexpr uid_t kHostile = 65534;  // the other local user who plants
constexpr uid_t kService = 4321;   // a service user the hub may run as
constexpr int kRefusedStatus = 2;  // the hub's status when it refuses its settings

// Makes path and its missing parents as the hub would have (root's, 0777),
// then path itself the hostile user's own folder.
void makeUsersFolder(const std::string& path) {
  std::filesystem::create_directories(path);
  EXPECT_EQ(0, chown(path.c_str(), kHostile, kHostile)) << path;
  EXPECT_EQ(0, chmod(path.c_str(), 0755)) << path;
}

// The hostile user's link at path, to target.
void makeUsersLink(const std::string& target, const std::string& path) {
  EXPECT_EQ(0, symlink(target.c_str(), path.c_str())) << path;
  EXPECT_EQ(0, lchown(path.c_str(), kHostile, kHostile)) << path;
}

// Every `.minute.*` work folder left anywhere below dir.
std::vector<std::string> workFoldersLeft(const std::string& dir) {
  std::vector<std::string> left;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (it->path().filename().string().rfind(".minute.", 0) == 0) left.push_back(it->path().string());
  }
  return left;
}

// User and system CPU time the process has used, in seconds.
double cpuSecondsOf(pid_t pid) {
  const std::string stat = readWholeFile("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  unsigned long long utime = 0;
  unsigned long long stime = 0;
  // After the name: state, then fields 4..13, then utime and stime.
  if (std::sscanf(stat.c_str() + close + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime,
                  &stime) != 2) {
    return 0;
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

void chownTree(const std::string& dir, uid_t uid) {
  lchown(dir.c_str(), uid, uid);
  std::error_code ec;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir, ec)) {
    lchown(e.path().c_str(), uid, uid);
  }
}

// Another user who watches an hour folder (inotify) and, as soon as the
// hub makes a zip work folder there, exchanges it for its own folder
// (renameat2 RENAME_EXCHANGE), once. The watch is set before the hub
// starts; the watcher ends with the object.
class WorkFolderExchanger {
 public:
  WorkFolderExchanger(const std::string& hour, const std::string& ownName) {
    const int folder = open(hour.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const int watch = inotify_init1(IN_CLOEXEC);
    EXPECT_GE(folder, 0) << hour;
    EXPECT_GE(watch, 0);
    EXPECT_GE(inotify_add_watch(watch, hour.c_str(), IN_CREATE | IN_ONLYDIR), 0) << hour;
    char own[256];
    std::snprintf(own, sizeof own, "%s", ownName.c_str());
    std::fflush(nullptr);
    _pid = fork();
    if (_pid == 0) {
      if (setresgid(kHostile, kHostile, kHostile) != 0 || setresuid(kHostile, kHostile, kHostile) != 0) _exit(2);
      alignas(inotify_event) char events[4096];
      for (;;) {
        const ssize_t n = read(watch, events, sizeof events);
        if (n <= 0) _exit(3);
        for (ssize_t at = 0; at < n;) {
          const auto* e = reinterpret_cast<const inotify_event*>(events + at);
          at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
          if (e->len == 0 || std::strncmp(e->name, ".minute.", 8) != 0) continue;
          _exit(renameat2(folder, e->name, folder, own, RENAME_EXCHANGE) == 0 ? 0 : 4);
        }
      }
    }
    close(folder);
    close(watch);
  }
  ~WorkFolderExchanger() {
    if (_pid <= 0) return;
    kill(_pid, SIGKILL);
    waitpid(_pid, nullptr, 0);
  }
  WorkFolderExchanger(const WorkFolderExchanger&) = delete;
  WorkFolderExchanger& operator=(const WorkFolderExchanger&) = delete;

 private:
  pid_t _pid = -1;
};

constexpr const char* kNoServiceTemp =
    "no temporary folder here that a service user may pass into: "
    "run with TMPDIR in a folder others may pass through";

// The users a table runs the hub as: root, and the service user where the
// temporary folder probe lies lets it pass (else serviceSkipped is set).
// The hub runs from a copy beside its base folder (the build tree may be
// closed to other users), so only the temporary folder must be reachable.
std::vector<uid_t> hubUsersHere(const std::string& probe, bool& serviceSkipped) {
  std::vector<uid_t> users{HubProcess::kSameUser};
  if (othersReach(probe)) {
    users.push_back(kService);
  } else {
    serviceSkipped = true;
  }
  return users;
}

}  // namespace

// Another local user plants, in the hub's open folders, a folder of its own
// holding its own links at the names the hub writes in this run, or swaps
// the hub's folder for its own while a recorder streams. Whoever runs the
// hub (root, or a service user whose own files stand for the victims),
// nothing outside changes, the planted links are named, every record of the
// clean recorder is stored once, none of the planted one's twice, and no
// zip work folder is left.
TEST_F(FolderLinksProcess, AnotherUsersOwnFoldersAndTheirLinksLeadNowhere) {
  enum When { kBeforeStart, kWhileStreaming };
  struct Row {
    const char* why;
    When when;
    // Plants below work for records from start on; returns the link's path
    // relative to work, as the hub names it.
    std::function<std::string(const std::string& work, const std::string& victim, int64_t start)> plant;
    bool leased = false;  // the planted path is a file held under a lease: said, never waited for
  };
  const auto hourOf = [](int64_t t) {
    return utcText(static_cast<time_t>(t), "%Y/%m/%d/%H");
  };
  const auto minuteName = [](int64_t t) {
    return utcText(static_cast<time_t>(t), "%Y%m%d_%H%M_") + kPlanted.station + ".ms";
  };
  const Row rows[] = {
      {"its own hour folder holding links at the coming minutes' names", kBeforeStart,
       [&](const std::string& work, const std::string& victim, int64_t start) {
         std::string first;
         for (int64_t m = start - start % 60; m < start + 240; m += 60) {
           const std::string hour = "archive/" + kPlanted.station + "/" + hourOf(m);
           if (!pathExists(work + "/" + hour)) makeUsersFolder(work + "/" + hour);
           makeUsersLink(victim + "/data.ms", work + "/" + hour + "/" + minuteName(m));
           if (first.empty()) first = hour + "/" + minuteName(m);
         }
         return first;
       }},
      {"its own day folder holding the hour as a link to a folder", kBeforeStart,
       [&](const std::string& work, const std::string& victim, int64_t start) {
         const std::string hour = "archive/" + kPlanted.station + "/" + hourOf(start);
         const std::string day = hour.substr(0, hour.rfind('/'));
         makeUsersFolder(work + "/" + day);
         makeUsersLink(victim, work + "/" + hour);
         return hour;
       }},
      {"the station folder renamed away while streaming and its own put in", kWhileStreaming,
       [&](const std::string& work, const std::string& victim, int64_t start) {
         const std::string station = work + "/archive/" + kPlanted.station;
         EXPECT_EQ(0, rename(station.c_str(), (station + ".moved").c_str()));
         makeUsersFolder(station);
         const std::string year = "archive/" + kPlanted.station + "/" + utcText(static_cast<time_t>(start), "%Y");
         makeUsersLink(victim, work + "/" + year);
         return year;
       }},
      {"its own network folder holding the station marker's name as a link", kBeforeStart,
       [&](const std::string& work, const std::string& victim, int64_t) {
         const std::string marker = "transactions/sites/" + kPlanted.network + "/" + kPlanted.id();
         makeUsersFolder(work + "/transactions/sites/" + kPlanted.network);
         makeUsersLink(victim + "/precious.txt", work + "/" + marker);
         return marker;
       }},
      {"its own download folder holding settings.ss as a link", kBeforeStart,
       [&](const std::string& work, const std::string& victim, int64_t) {
         const std::string mirror = "download/" + kPlanted.id() + "/settings.ss";
         makeUsersFolder(work + "/download/" + kPlanted.id());
         makeUsersLink(victim + "/settings.ss", work + "/" + mirror);
         return mirror;
       }},
      {"links in the trigger folders", kBeforeStart,
       [&](const std::string& work, const std::string& victim, int64_t start) {
         makeUsersLink(victim, work + "/archive/trigxml");
         std::filesystem::create_directories(work + "/archive/triggers");
         makeUsersLink(victim, work + "/archive/triggers/" + utcText(static_cast<time_t>(start), "%Y"));
         return std::string("archive/trigxml");
       }},
      {"a file of its own at the first minute's name held under a lease", kBeforeStart,
       [&](const std::string& work, const std::string&, int64_t start) {
         const std::string hour = "archive/" + kPlanted.station + "/" + hourOf(start);
         std::filesystem::create_directories(work + "/" + hour);
         // As the hub makes them, open to every user: a service user's hub writes there too.
         for (std::string folder = hour; folder.find('/') != std::string::npos; folder.erase(folder.rfind('/'))) {
           chmod((work + "/" + folder).c_str(), 0777);
         }
         const std::string minute = hour + "/" + minuteName(start);
         writeWholeFile(work + "/" + minute, "");
         EXPECT_EQ(0, chown((work + "/" + minute).c_str(), kHostile, kHostile));
         EXPECT_EQ(0, chmod((work + "/" + minute).c_str(), 0666));
         return minute;
       },
       true},
  };
  // Every row's folders lie where a service user may pass (a 0700 /tmp is not).
  EnvScope tempBase{"TMPDIR", tempBaseOthersReach()};
  TempDir probe;
  bool serviceSkipped = false;
  for (const uid_t hubUser : hubUsersHere(probe.path(), serviceSkipped)) {
    for (const Row& r : rows) {
      SCOPED_TRACE(std::string(r.why) + (hubUser == kService ? ", hub as a service user" : ", hub as root"));
      TempDir rowTmp;
      const std::string rowWork = rowTmp.file("work");
      rowTmp.write("work/settings/quarnelhub.props", portProps(port) + "\n");
      std::filesystem::create_directories(rowWork + "/archive");
      chmod((rowWork + "/archive").c_str(), 0777);
      VictimTree victim(rowTmp.file("victim"));
      if (hubUser == kService) {
        chownTree(rowWork, kService);
        chownTree(victim.root(), kService);
        chmod(rowTmp.path().c_str(), 0755);
      }
      const int64_t start = pastStartSeconds();
      std::string link;
      if (r.when == kBeforeStart) link = r.plant(rowWork, victim.root(), start);
      std::unique_ptr<LeaseHolder> lease;
      if (r.leased) {
        lease = std::make_unique<LeaseHolder>(rowWork + "/" + link);
        if (!lease->held()) continue;  // this file system takes no lease: nothing to try
      }
      double hubCpuSeconds = 0;

      std::vector<Record> clean;
      std::vector<Record> planted;
      {
        HubProcess hub(rowWork, rowTmp.file("output.txt"), {}, "", {}, RLIM_INFINITY, hubUser);
        ASSERT_GT(hub.pid(), 0);
        std::unique_ptr<Recorder> plantedOne;
        std::unique_ptr<Recorder> cleanOne;
        connectBoth(port, rowTmp, &plantedOne, &cleanOne);
        if (HasFatalFailure()) return;
        Recorder& plantedRec = *plantedOne;
        Recorder& cleanRec = *cleanOne;
        // Its settings mirror is written once it has answered.
        plantedRec.answerSettings(kPlanted.settings());
        recorderSim::RecordFeed plantedFeed = kPlanted.feed(start * 1000000);
        recorderSim::RecordFeed cleanFeed = kClean.feed(start * 1000000);
        planted = sendRecords(plantedRec, kPlanted, plantedFeed, 6);
        clean = sendRecords(cleanRec, kClean, cleanFeed, 6);
        if (r.when == kWhileStreaming) link = r.plant(rowWork, victim.root(), start);
        plantedRec.send(recorderSim::kTypeTrigger,
                        recorderSim::triggerPayload(static_cast<uint32_t>(start + 30 - kEpoch2000),
                                                    250000, 3));
        const std::vector<Record> more = sendRecords(plantedRec, kPlanted, plantedFeed, 18);
        planted.insert(planted.end(), more.begin(), more.end());
        const std::vector<Record> moreClean = sendRecords(cleanRec, kClean, cleanFeed, 18);
        clean.insert(clean.end(), moreClean.begin(), moreClean.end());
        waitFor([&] { return everythingSaid(rowTmp, rowWork).find(link) != std::string::npos; }, 40, kPoll);
        hubCpuSeconds = cpuSecondsOf(hub.pid());
        rowTmp.write("work/shutdown", "");
        EXPECT_EQ(1, hub.waitForExit(std::chrono::seconds(40))) << rowTmp.read("output.txt");
        plantedRec.hangUp();
        cleanRec.hangUp();
      }

      victim.expectUnchanged();
      const std::string said = everythingSaid(rowTmp, rowWork);
      if (r.leased) {
        // Each open fails at once: a session that retried would spin through
        // the lease's break time (45 s) and stall the acknowledgements.
        EXPECT_NE(std::string::npos, said.find(link)) << said;
        EXPECT_LT(hubCpuSeconds, 5.0);
      } else {
        expectNamed(said, link, 40);
      }
      expectStoredOnce(rowWork + "/archive", clean);
      const std::map<std::vector<uint8_t>, int> stored = storedRecords(rowWork + "/archive");
      for (const Record& rec : planted) {
        const auto found = stored.find(rec);
        EXPECT_LE(found == stored.end() ? 0 : found->second, 1) << "a planted recorder's record stored twice";
      }
      EXPECT_EQ(std::vector<std::string>{}, workFoldersLeft(rowWork));
    }
  }
  if (serviceSkipped) GTEST_SKIP() << kNoServiceTemp;
}

namespace {

// A file of the hostile user's at path.
void writeUsersFile(const std::string& path, const std::string& text) {
  writeWholeFile(path, text);
  EXPECT_EQ(0, chown(path.c_str(), kHostile, kHostile)) << path;
}

uid_t ownerOf(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
}

}  // namespace

// Folders the hub did not make keep their mode and owner, and what another
// account keeps there stays: the monitor folder named by the operator (a
// web folder, a shared sticky one, another account's), the operator's own
// upload folder. Settings another account could have written are not read:
// the start stops. A root hub started in another account's folder says
// whose files it then trusts.
TEST_F(FolderLinksProcess, FoldersAndSettingsTheHubDidNotMakeAreLeftAsTheyWere) {
  const char* const kTheirs = "2023-04-07_1234_56.000000.XX.00.SIMQ.HHZ.ms";  // a name the hub writes
  const char* const kOlder = "2020-01-01_0000_00.000000.XX.00.SIMQ.HHZ.ms";   // the hub's own, from before
  struct Row {
    const char* why;
    std::string props;  // besides the port
    std::function<void(const std::string& tmp, const std::string& work)> prepare;
    int status;        // the hub's exit status
    std::string said;  // a line it must say once, "" for none; "<work>" stands for the start folder
    std::function<void(const std::string& tmp, const std::string& work)> check;
  };
  // A monitor folder the operator made with mode, holding another account's
  // file and an older one of the hub's own; the hub writes its new files.
  const auto monitorAt = [&](const char* name, mode_t mode, uid_t owner) {
    return [=](const std::string& tmp, const std::string&) {
      const std::string dir = tmp + name;
      makeFolder(dir);
      ASSERT_EQ(0, chown(dir.c_str(), owner, owner));
      ASSERT_EQ(0, chmod(dir.c_str(), mode));
      writeUsersFile(dir + "/" + kTheirs, "theirs");
      writeWholeFile(dir + "/" + kOlder, "older");
      writeWholeFile(dir + "/index.html", "the operator's");
    };
  };
  const auto monitorKept = [&](const char* name, mode_t mode, uid_t owner, bool fed) {
    return [=](const std::string& tmp, const std::string&) {
      const std::string dir = tmp + name;
      EXPECT_EQ(mode, entryModeOf(dir));
      EXPECT_EQ(owner, ownerOf(dir));
      EXPECT_EQ("theirs", readWholeFile(dir + "/" + kTheirs));
      EXPECT_EQ(kHostile, ownerOf(dir + "/" + kTheirs));
      EXPECT_EQ("the operator's", readWholeFile(dir + "/index.html"));
      // (Unfed, a station change may still take it: it is the hub's own.)
      if (fed) {
        EXPECT_FALSE(entryExists(dir + "/" + kOlder)) << "the hub's older file";
      }
      int written = 0;
      std::error_code ec;
      for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
        const std::string n = e.path().filename().string();
        if (n != kTheirs && n != kOlder && n.find(".SIMQ.HHZ.ms") != std::string::npos) ++written;
      }
      EXPECT_EQ(fed, written > 0) << "the hub's new monitor files";
    };
  };
  const Row rows[] = {
      {"monitordir naming the operator's 0755 folder", "monitorenabled=1\nmonitordir=%TMP%web\n",
       monitorAt("web", 0755, 0), 1, "", monitorKept("web", 0755, 0, true)},
      {"monitordir naming a shared 1777 folder", "monitorenabled=1\nmonitordir=%TMP%shared\n",
       monitorAt("shared", 01777, 0), 1, "", monitorKept("shared", 01777, 0, true)},
      {"monitordir naming another account's folder", "monitorenabled=1\nmonitordir=%TMP%theirs\n",
       monitorAt("theirs", 0755, kHostile), 1, "", monitorKept("theirs", 0755, kHostile, true)},
      {"monitordir naming the operator's folder with the monitor off",
       "monitorenabled=0\nmonitordir=%TMP%web\n", monitorAt("web", 0755, 0), 1, "",
       monitorKept("web", 0755, 0, false)},
      {"the operator's own 0755 upload folder", "",
       [](const std::string&, const std::string& work) {
         makeFolder(work + "/upload");
         ASSERT_EQ(0, chmod((work + "/upload").c_str(), 0755));
       },
       1, "",
       [](const std::string&, const std::string& work) {
         EXPECT_EQ(0755u, entryModeOf(work + "/upload"));
         EXPECT_EQ(0777u, entryModeOf(work + "/download")) << "one the hub made";
       }},
      {"a properties file of another account", "",
       [](const std::string&, const std::string& work) {
         ASSERT_EQ(0, chown((work + "/settings/quarnelhub.props").c_str(), kHostile, kHostile));
       },
       kRefusedStatus,
       "QuarnelHub: the properties file ./settings/quarnelhub.props belongs to uid 65534, not root, "
       "the hub's user or the operator: not read, the hub does not start",
       [](const std::string&, const std::string& work) {
         EXPECT_FALSE(entryExists(work + "/archive")) << "nothing started";
       }},
      {"a settings folder of another account", "",
       [](const std::string&, const std::string& work) {
         ASSERT_EQ(0, chown((work + "/settings").c_str(), kHostile, kHostile));
       },
       kRefusedStatus,
       "QuarnelHub: the settings folder ./settings/ belongs to uid 65534, not root, the hub's user or "
       "the operator: not read, the hub does not start",
       [](const std::string&, const std::string& work) {
         EXPECT_EQ(kHostile, ownerOf(work + "/settings"));
       }},
      {"a root hub started in another account's folder", "",
       [](const std::string&, const std::string& work) { ASSERT_EQ(0, chown(work.c_str(), 1000, 1000)); },
       1, "the start folder <work> belongs to uid 1000: its links and files are trusted as root's",
       [](const std::string&, const std::string& work) { EXPECT_EQ(1000u, ownerOf(work)); }},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    TempDir rowTmp;
    const std::string rowWork = rowTmp.file("work");
    std::string props = r.props;
    for (std::size_t at = props.find("%TMP%"); at != std::string::npos; at = props.find("%TMP%")) {
      props.replace(at, 5, rowTmp.path());
    }
    rowTmp.write("work/settings/quarnelhub.props", portProps(port) + "settingcommands=0\n" + props);
    r.prepare(rowTmp.path(), rowWork);
    if (HasFatalFailure()) return;

    std::vector<Record> sent;
    {
      HubProcess hub(rowWork, rowTmp.file("output.txt"));
      ASSERT_GT(hub.pid(), 0);
      if (r.status == 1) {
        const int fd = connectWithin(port, 20);
        ASSERT_GE(fd, 0) << rowTmp.read("output.txt");
        Recorder recorder(fd, kClean.serial);
        ASSERT_TRUE(recorder.waitLinked(20)) << rowTmp.read("output.txt");
        sent = streamRecords(recorder, kClean, 24);
        stopHub(hub, rowTmp);
        recorder.hangUp();
      } else {
        EXPECT_EQ(r.status, hub.waitForExit(std::chrono::seconds(20))) << rowTmp.read("output.txt");
      }
    }

    if (r.status == 1) expectStoredOnce(rowWork + "/archive", sent);
    if (!r.said.empty()) {
      std::string line = r.said;
      const std::size_t at = line.find("<work>");
      if (at != std::string::npos) line.replace(at, 6, std::filesystem::canonical(rowWork).string());
      const std::vector<std::string> out = splitLines(rowTmp.read("output.txt"));
      EXPECT_EQ(1, std::count(out.begin(), out.end(), line)) << rowTmp.read("output.txt");
      const std::string hubLog = readLogs(rowWork + "/", "qh");
      EXPECT_NE(std::string::npos, hubLog.find(line)) << hubLog;
    }
    r.check(rowTmp.path(), rowWork);
  }
}

// Another user who watches the hour folder exchanges the zip's work folder,
// as soon as the hub makes it, for a folder of its own whose "built" is a
// hard link, or a link, to a file of the hub's account. Whoever runs the
// hub (root, or a service user whose own file is the victim), that file
// keeps its bytes and mode, the other user's folder stays, one line says
// so, and every record of the finished minute is stored once.
TEST_F(FolderLinksProcess, AZipWorkFolderExchangedByAnotherUserChangesNothingOfItsOwn) {
  struct Row {
    const char* why;
    bool hardLink;
  };
  const Row rows[] = {{"a hard link to the hub's file", true}, {"a link to the hub's file", false}};
  EnvScope tempBase{"TMPDIR", tempBaseOthersReach()};
  TempDir probe;
  bool serviceSkipped = false;
  for (const uid_t hubUser : hubUsersHere(probe.path(), serviceSkipped)) {
    for (const Row& r : rows) {
      SCOPED_TRACE(std::string(r.why) + (hubUser == kService ? ", hub as a service user" : ", hub as root"));
      TempDir rowTmp;
      const std::string rowWork = rowTmp.file("work");
      rowTmp.write("work/settings/quarnelhub.props", portProps(port) + "\n");
      VictimTree victim(rowTmp.file("victim"));
      if (hubUser == kService) {
        chownTree(rowWork, kService);
        chownTree(victim.root(), kService);
        chmod(rowTmp.path().c_str(), 0755);
      }
      // A finished minute of the planted recorder, in an hour folder made as
      // the hub makes it (open to every user), beside the other user's own.
      const time_t m = time(nullptr) / 60 * 60 - 300;
      const std::string hour = "archive/" + kPlanted.station + utcText(m, "/%Y/%m/%d/%H");
      std::filesystem::create_directories(rowWork + "/" + hour);
      chmod((rowWork + "/archive").c_str(), 0777);
      for (std::string folder = hour; folder.find('/') != std::string::npos; folder.erase(folder.rfind('/'))) {
        chmod((rowWork + "/" + folder).c_str(), 0777);
      }
      const std::string own = rowWork + "/" + hour + "/.own";
      ASSERT_EQ(0, mkdir(own.c_str(), 0755));
      const std::string built = own + "/built";
      ASSERT_EQ(0, r.hardLink ? link((victim.root() + "/data.ms").c_str(), built.c_str())
                              : symlink((victim.root() + "/data.ms").c_str(), built.c_str()));
      ASSERT_EQ(0, lchown(built.c_str(), kHostile, kHostile));
      ASSERT_EQ(0, chown(own.c_str(), kHostile, kHostile));
      struct stat planted {};
      ASSERT_EQ(0, lstat(own.c_str(), &planted));
      std::vector<Record> sent;
      {
        WorkFolderExchanger exchanger(rowWork + "/" + hour, ".own");
        HubProcess hub(rowWork, rowTmp.file("output.txt"), {}, "", {}, RLIM_INFINITY, hubUser);
        ASSERT_GT(hub.pid(), 0);
        const int fd = connectWithin(port, 20);
        ASSERT_GE(fd, 0) << rowTmp.read("output.txt");
        Recorder recorder(fd, kPlanted.serial);
        ASSERT_TRUE(recorder.waitLinked(30)) << rowTmp.read("output.txt");
        uint8_t last = 0;
        for (const TimedRecord& t : kPlanted.minuteRecords(m)) {
          last = recorder.send(recorderSim::kTypeMinSeed, t.bytes);
          sent.push_back(t.bytes);
        }
        ASSERT_TRUE(recorder.waitAck(last, 20)) << "every record is acknowledged";
        recorder.hangUp();  // the session's end finishes the minute
        // Met when the work ends, or (rarely) right as it begins.
        EXPECT_TRUE(waitFor(
            [&] {
              const std::string said = everythingSaid(rowTmp, rowWork);
              return said.find("no longer names the work folder of " + hour + "/") != std::string::npos ||
                     said.find("was exchanged for a folder of uid 65534: left alone") != std::string::npos;
            },
            60, kPoll))
            << everythingSaid(rowTmp, rowWork);
        stopHub(hub, rowTmp);
      }

      victim.expectUnchanged();
      expectStoredOnce(rowWork + "/archive", sent);
      // The other user's folder, now at a work folder's name, holds what it put there.
      std::vector<std::string> left;
      for (const std::string& path : workFoldersLeft(rowWork)) {
        struct stat st {};
        if (lstat(path.c_str(), &st) == 0 && st.st_ino == planted.st_ino) {
          EXPECT_EQ(0, lstat((path + "/built").c_str(), &st));
          EXPECT_EQ(r.hardLink, S_ISREG(st.st_mode));
          continue;
        }
        left.push_back(path);
      }
      EXPECT_EQ(std::vector<std::string>{}, left) << "a work folder of the hub's at a work folder's name";
    }
  }
  if (serviceSkipped) GTEST_SKIP() << kNoServiceTemp;
}
