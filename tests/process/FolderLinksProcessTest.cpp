#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/HubProcess.h"
#include "support/RecorderSim.h"
#include "support/TempDir.h"
#include "support/files.h"
#include "support/longTests.h"
#include "support/plantedEntries.h"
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
std::vector<Record> streamRecords(Recorder& recorder, const SimStation& sim, int count) {
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  recorderSim::RecordFeed feed = sim.feed(((now / 60) * 60 - 180 + 5) * 1000000);
  std::vector<Record> sent;
  for (int i = 0; i < count; ++i) {
    Record rec = feed.take(0);
    const uint8_t seq = recorder.send(recorderSim::kTypeMinSeed, rec);
    EXPECT_TRUE(recorder.waitAck(seq, 10)) << sim.id() << ", record " << i;
    sent.push_back(rec);
  }
  return sent;
}

void stopHub(HubProcess& hub, const TempDir& tmp) {
  tmp.write("work/shutdown", "");
  EXPECT_EQ(1, hub.waitForExit(std::chrono::seconds(40))) << tmp.read("output.txt");
}

const SimStation kPlanted{0x01000c01, "SIMC", "YY", "00", 100, {"HHZ"}};
const SimStation kClean{0x01000c02, "SIMQ", "XX", "00", 100, {"HHZ"}};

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
    const int plantedFd = connectWithin(port, 20);
    const int cleanFd = connectWithin(port, 20);
    ASSERT_GE(plantedFd, 0) << tmp.read("output.txt");
    ASSERT_GE(cleanFd, 0) << tmp.read("output.txt");
    Recorder planted(plantedFd, kPlanted.serial);
    Recorder clean(cleanFd, kClean.serial);
    ASSERT_TRUE(planted.waitLinked(20)) << tmp.read("output.txt");
    ASSERT_TRUE(clean.waitLinked(20)) << tmp.read("output.txt");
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

// Another user's link in place of the log folder: the hub logs nowhere
// through it, says so, and stores the records.
TEST_F(FolderLinksProcess, AnotherUsersLinkAtTheLogFolderIsNeverFollowed) {
  const Planted log(tmp, work, "log", "log");

  std::vector<Record> sent;
  {
    HubProcess hub(work, tmp.file("output.txt"));
    ASSERT_GT(hub.pid(), 0);
    const int fd = connectWithin(port, 20);
    ASSERT_GE(fd, 0) << tmp.read("output.txt");
    Recorder recorder(fd, kClean.serial);
    ASSERT_TRUE(recorder.waitLinked(20)) << tmp.read("output.txt");
    sent = streamRecords(recorder, kClean, 12);
    stopHub(hub, tmp);
    recorder.hangUp();
  }

  expectStoredOnce(work + "/archive", sent);
  expectRefused(tmp.read("output.txt"), {&log}, 3);
}
