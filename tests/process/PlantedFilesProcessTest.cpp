#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/HubGlobalsGuard.h"
#include "support/HubProcess.h"
#include "support/RecorderSim.h"
#include "support/TempDir.h"
#include "support/files.h"
#include "support/longTests.h"
#include "support/storedRecords.h"
#include "support/waitFor.h"

// The real hub with a link, a FIFO or a hard link planted, before it
// starts, at three names it will use for one recorder: its minute file, its
// gaps file and its station marker. That recorder and a second one must
// keep being acknowledged, the second one's records must be stored, what a
// link points to must stay as it was (its bytes and mode), the operator's
// properties file must stay as closed to others as it was, and the hub must
// stop cleanly. Plain build only.

namespace {

using recorderSim::Recorder;
using recorderSim::RecordFeed;
using Record = std::vector<uint8_t>;

constexpr std::chrono::milliseconds kPoll{100};
constexpr uint32_t kPlantedSerial = 0x01000abc;  // station SIMP
constexpr uint32_t kCleanSerial = 0x01000abd;    // station SIMQ
constexpr const char* kTargetText = "not the hub's\n";

// A time three minutes back, at second 5 of its minute: the records reach
// the archive at once and stay within one minute.
int64_t pastStart() {
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  return ((now / 60) * 60 - 180 + 5) * 1000000;
}

// The archive-1 minute file of a station for t (µs), under the default template.
std::string minuteFile(const std::string& work, const char* station, int64_t micros) {
  const time_t t = static_cast<time_t>(micros / 1000000);
  tm parts{};
  gmtime_r(&t, &parts);
  char rel[128];
  std::strftime(rel, sizeof rel, "%Y/%m/%d/%H/%Y%m%d_%H%M_", &parts);
  return work + "/archive/" + station + "/" + rel + station + ".ms";
}

enum class Plant { kLink, kFifo, kHardLink };

void plant(Plant kind, const std::string& path, const std::string& target) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  switch (kind) {
    case Plant::kFifo:
      ASSERT_EQ(0, mkfifo(path.c_str(), 0666)) << path;
      break;
    case Plant::kLink:
      ASSERT_EQ(0, plantLink(target.c_str(), path.c_str())) << path;
      break;
    case Plant::kHardLink:
      ASSERT_EQ(0, link(target.c_str(), path.c_str())) << path;
      break;
  }
}

// Whether another user (kOtherUid) may open path for writing, tried from
// inside its folder: the folders above may be closed to others.
bool otherUserMayWrite(const std::string& path) {
  const std::filesystem::path p(path);
  const pid_t child = fork();
  if (child < 0) return true;
  if (child == 0) {
    if (chdir(p.parent_path().c_str()) != 0 || setresgid(kOtherUid, kOtherUid, kOtherUid) != 0 ||
        setresuid(kOtherUid, kOtherUid, kOtherUid) != 0) {
      _exit(2);
    }
    const int fd = open(p.filename().c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW);
    _exit(fd >= 0 ? 1 : 0);
  }
  int status = 0;
  return waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0;
}

// Entries named ".minute.*" anywhere below dir: work folders left behind.
std::vector<std::string> leftWorkFolders(const std::string& dir) {
  std::vector<std::string> left;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->path().filename().string().rfind(".minute.", 0) == 0) left.push_back(it->path().string());
  }
  return left;
}

}  // namespace

TEST(PlantedFilesProcess, ALinkOrFifoAtARecordersFilesHoldsNoOne) {
  if (!longTestsEnabled()) GTEST_SKIP() << "long whole-process test: plain build only";
  struct Row {
    const char* why;
    Plant kind;
    bool bySignal;  // stopped by SIGTERM, else by the shutdown file
  };
  const Row rows[] = {{"links, stopped by the shutdown file", Plant::kLink, false},
                      {"FIFOs, stopped by SIGTERM", Plant::kFifo, true},
                      {"hard links to a group file, stopped by the shutdown file", Plant::kHardLink, false}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    TempDir tmp;
    const std::string work = tmp.file("work");
    const int port = HubProcess::freeLoopbackPort();
    // The operator's properties file, root's and closed to other users.
    const std::string props = work + "/settings/quarnelhub.props";
    const std::string propsText = "portlow=" + std::to_string(port) + "\nporthigh=" + std::to_string(port) + "\n";
    tmp.write("work/settings/quarnelhub.props", propsText);
    ASSERT_EQ(0, chmod(props.c_str(), 0644));
    // A link's target is root's own; a hard link's, a group file another
    // user may write, so it could make the link.
    const bool hard = r.kind == Plant::kHardLink;
    const std::string target = tmp.file("outside/target");
    const mode_t targetMode = hard ? 0660 : 0600;
    writeWholeFile(target, kTargetText);
    ASSERT_EQ(0, chmod(target.c_str(), targetMode));
    if (hard) {
      ASSERT_EQ(0, chown(target.c_str(), 0, kOtherUid));
    }

    const int64_t start = pastStart();
    const std::string minute = minuteFile(work, "SIMP", start);
    const std::string gaps = work + "/time/SIMP.01000abc.gaps";
    const std::string marker = work + "/transactions/sites/XX/SIMP.01000abc";
    plant(r.kind, minute, target);
    plant(r.kind, gaps, target);
    plant(r.kind, marker, target);

    HubProcess hub(work, tmp.file("output.txt"));
    ASSERT_GT(hub.pid(), 0);
    int fds[2] = {-1, -1};
    for (int& fd : fds) {
      waitFor([&] { return (fd = Recorder::connectTcp(port)) >= 0; }, 20, kPoll);
      ASSERT_GE(fd, 0) << tmp.read("output.txt");
    }
    Recorder planted(fds[0], kPlantedSerial);
    Recorder clean(fds[1], kCleanSerial);
    ASSERT_TRUE(planted.waitLinked(20)) << tmp.read("output.txt");
    ASSERT_TRUE(clean.waitLinked(20)) << tmp.read("output.txt");
    const std::string data = sharedDataDir() + "mseed/IU.COLA.00.LH123.steim2.512.mseed";
    RecordFeed plantedFeed(data, 100, start, {"HHZ"}, "XX", "SIMP");
    RecordFeed cleanFeed(data, 100, start, {"HHZ"}, "XX", "SIMQ");
    ASSERT_TRUE(plantedFeed.ok());
    std::vector<Record> stored;
    // Turn about, each record acknowledged before the next: the planted
    // recorder's first batch meets the planted minute file (its first
    // record, the gaps file and the marker come before).
    for (int i = 0; i < 12; ++i) {
      const uint8_t seqP = planted.send(recorderSim::kTypeMinSeed, plantedFeed.take(0));
      ASSERT_TRUE(planted.waitAck(seqP, 10)) << "planted recorder, record " << i;
      Record rec = cleanFeed.take(0);
      const uint8_t seqC = clean.send(recorderSim::kTypeMinSeed, rec);
      ASSERT_TRUE(clean.waitAck(seqC, 10)) << "clean recorder, record " << i;
      stored.push_back(rec);
    }
    if (r.bySignal) {
      ASSERT_EQ(0, ::kill(hub.pid(), SIGTERM));
    } else {
      tmp.write("work/shutdown", "");
    }
    // The poll period (10 s) plus the flush bound (5 s), with room for a slow start.
    EXPECT_EQ(1, hub.waitForExit(std::chrono::seconds(40))) << tmp.read("output.txt");
    planted.hangUp();
    clean.hangUp();

    expectStoredOnce(work + "/archive", stored);
    EXPECT_EQ(kTargetText, readWholeFile(target));
    EXPECT_EQ(targetMode, modeOf(target));
    // The minute file was never the hub's: it is still what was planted.
    struct stat st {};
    ASSERT_EQ(0, lstat(minute.c_str(), &st));
    EXPECT_EQ(r.kind == Plant::kFifo, S_ISFIFO(st.st_mode));
    EXPECT_EQ(r.kind == Plant::kLink, S_ISLNK(st.st_mode));
    EXPECT_EQ(hard, S_ISREG(st.st_mode));
    const std::string sessionLog = readLogs(work + "/", "SIMP.01000abc");
    const std::string relative = minute.substr(work.size() + 1);  // the hub names it from its base folder
    const std::string said = r.kind == Plant::kFifo   ? "not a regular file"
                             : r.kind == Plant::kLink ? relative + ": a link of uid 65534, not followed"
                                                      : "a file with ";  // the count: the hub's gaps file replaced one
    EXPECT_NE(std::string::npos, sessionLog.find(relative + ": " + said)) << sessionLog;
    EXPECT_NE(std::string::npos, sessionLog.find("minute file " + relative + " cannot be written"))
        << "said and queued\n" << sessionLog;
    // The session's write-back kept the operator's file as it was made: no
    // other user may edit it.
    EXPECT_NE(propsText, readWholeFile(props)) << "the session wrote nothing back";
    ASSERT_EQ(0, stat(props.c_str(), &st));
    EXPECT_EQ(0644u, st.st_mode & 07777);
    EXPECT_EQ(0u, st.st_uid);
    EXPECT_FALSE(otherUserMayWrite(props));
    EXPECT_EQ(std::vector<std::string>{}, leftWorkFolders(work + "/archive"));
    const std::string hubLog = readLogs(work + "/", "qh");
    EXPECT_NE(std::string::npos, hubLog.find(" Closing QuarnelHub\n")) << hubLog;
  }
}
