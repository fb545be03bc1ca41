#include "server/hubStartup.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>

#include "archive/GapsTable.h"
#include "archive/MonitorBuffer.h"
#include "archive/SiteFolder.h"
#include "archive/ZipWorker.h"
#include "naming/ArchiveFile.h"
#include "products/Histogram.h"
#include "server/QhProps.h"
#include "server/WaveZipJob.h"
#include "server/hubMain.h"
#include "server/serverThreads.h"
#include "server/stopSignals.h"
#include "shared/Clock.h"
#include "shared/Log.h"
#include "shared/ReplacementFile.h"
#include "shared/files.h"
#include "shared/fixedText.h"
#include "shared/folderGuard.h"
#include "shared/folderWalk.h"
#include "shared/folders.h"
#include "shared/hubGlobals.h"
#include "shared/hubVersion.h"
#include "shared/milliseconds.h"
#include "shared/miniseedLog.h"
#include "shared/printing.h"
#include "shared/sharedFolder.h"
#include "shared/userFolders.h"
#include "shared/walkedEntries.h"

namespace {

constexpr std::size_t kVersionPathSize = 180;   // version file paths, 179 characters
constexpr std::size_t kMonitorDirSize = 256;    // monitor folder, 255 characters
constexpr int kSerialTryWaits = 50;             // the serial threads' first tries: 50 x 100 ms
constexpr int kSerialTryWaitMicros = 100000;

// Writes text as the whole new content of path; silent on any failure.
void writeWholeFileQuietly(const char* path, const char* text) {
  ReplacementFile file(path);
  if (!file.open()) return;
  std::fputs(text, file.file());
  file.commit();
}

}  // namespace

void chooseBaseDir(char* propsPath, std::size_t size) {
  if (runMode == kRunModeTavorin || runMode == kRunModeWinService) {
    formatCut(baseDir, sizeof(baseDir), "%s/tavorin/", lxsuiteRoot);
    formatCut(propsPath, size < 199 ? size : 199, "%ssettings/quarnelhub.props", baseDir);
    makeDirs(baseDir, true);
  } else {
    copyCut(baseDir, "./");
    copyCutTo(propsPath, size, "./settings/quarnelhub.props");
  }
}

int lockBaseFolder(FILE* err, bool quietWhenUnavailable) {
  char settingsDir[kVersionPathSize];
  char path[kVersionPathSize];
  formatCut(settingsDir, sizeof(settingsDir), "%ssettings/", baseDir);
  formatCut(path, sizeof(path), "%squarnelhub.lock", settingsDir);
  char shown[PATH_MAX];
  if (realpath(baseDir, shown) == nullptr) copyCut(shown, baseDir);
  makeDirs(settingsDir, true);
  int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
  // A settings folder this user may not write still takes a lock.
  if (fd < 0) fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (quietWhenUnavailable) return -1;
    std::fprintf(err, "QuarnelHub: cannot open the lock %s (%s): a second hub in %s is not kept out\n",
                 path, std::strerror(errno), shown);
    return -1;
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int saved = errno;
    if (saved == EWOULDBLOCK) {
      char text[32] = "";
      const ssize_t n = pread(fd, text, sizeof(text) - 1, 0);
      text[n > 0 ? n : 0] = '\0';
      const long pid = std::strtol(text, nullptr, 10);
      close(fd);
      // The holder writes its pid just after locking; a start in between sees none.
      if (pid > 0) {
        std::fprintf(err, "another QuarnelHub runs in %s (pid %ld)\n", shown, pid);
      } else {
        std::fprintf(err, "another QuarnelHub runs in %s (pid unknown)\n", shown);
      }
      return kAnotherHub;
    }
    close(fd);
    if (quietWhenUnavailable) return -1;
    std::fprintf(err, "QuarnelHub: cannot lock %s (%s): a second hub in %s is not kept out\n", path,
                 std::strerror(saved), shown);
    return -1;
  }
  char pid[24];
  formatCut(pid, sizeof(pid), "%ld\n", static_cast<long>(getpid()));
  const std::size_t length = std::strlen(pid);
  if (ftruncate(fd, 0) != 0 || pwrite(fd, pid, length, 0) != static_cast<ssize_t>(length)) {
    // The lock holds all the same; a second hub cannot name this one's pid.
    std::fprintf(err, "QuarnelHub: cannot write the pid into %s: %s\n", path, std::strerror(errno));
  }
  return fd;
}

void writeVersionFiles() {
  char path[kVersionPathSize];
  char version[16];
  formatCut(version, sizeof(version), "%d", kQhVersion);
  formatCut(path, sizeof(path), "%ssettings/qhversion", baseDir);
  writeWholeFileQuietly(path, version);
  formatCut(path, sizeof(path), "%ssettings/qhhistory.html", baseDir);
  writeWholeFileQuietly(path, versionHistoryHtml);
}

HubSettings readHubSettings(QhProps& props) {
  HubSettings s;
  s.print = props.getInt("print", 0) != 0;
  printFlag.store(s.print ? 1 : 0);
  QhProps::PortRange ports = props.getPortRange();
  s.portsValid = ports.valid;
  s.portLow = ports.low;
  s.portHigh = ports.high;
  s.portRefusals = std::move(ports.refusals);
  props.getTimeout(&s.timeoutNote);
  s.sourceId = props.getHex("sourceid", 1);
  s.rawDump = props.getInt("dumpin", 0) != 0;
  rawDump.store(s.rawDump ? 1 : 0);
  return s;
}

void logHubConfiguration(Log* log, QhProps& props, const HubSettings& s) {
  const std::string requestDir = props.getRequestDir();
  Log::logNow(log, "quarnelhub\nportlow=%hu\nporthigh=%hu\nsourceId=%d\nrequestDir=%s\n",
              s.portLow, s.portHigh, s.sourceId, requestDir.c_str());
  const std::string archive1 = props.getArchivePath(0);
  const std::string archive2 = props.getArchivePath(1);
  Log::logNow(log, "archive1=%s\narchive2=%s\n", archive1.c_str(), archive2.c_str());
  const std::string trigXml = props.getTrigXmlArchivePath();
  char extract[PropertyFile::kValueSize];
  props.getPath("extractarchive", extract, "");
  Log::logNow(log, "trigxmlarchive=%s\nextractarchive=%s\n", trigXml.c_str(), extract);
  const int settings = props.getSettings() ? 1 : 0;
  const int settingCommands = props.getSettingCommands() ? 1 : 0;
  Log::logNow(log, "settings=%d\nsettingcommands=%d\n", settings, settingCommands);
  const int verbose = props.getVerbose();
  const int backfill = props.getInt("backfill", 1) == 1 ? 1 : 0;
  Log::logNow(log, "verbose=%d\nbackfill=%d\n", verbose, backfill);
}

void reportSettingFaults(const HubSettings& settings, Log* log, FILE* out) {
  for (const std::string& line : settings.portRefusals) {
    std::fprintf(out, "%s.\n", line.c_str());
    Log::logNow(log, "%s.", line.c_str());
  }
  std::fflush(out);
  if (!settings.timeoutNote.empty()) Log::logNow(log, "%s", settings.timeoutNote.c_str());
}

bool reportServingNothing(int listeners, int serialThreads, Log* log, FILE* err) {
  if (listeners > 0) return false;
  // A serial thread tries its port as soon as it starts.
  for (int i = 0; i < kSerialTryWaits && serialThreadsTried() < serialThreads; ++i) {
    sleepMicros(kSerialTryWaitMicros);
  }
  if (serialPortsOpen() > 0) return false;
  const char* text = "QuarnelHub serves nothing: no TCP port listens and no serial port is open";
  Log::logNow(log, "%s", text);
  std::fprintf(err, "%s\n", text);
  std::fflush(err);
  return true;
}

void registerBaseRoots() {
  addFollowedRoot(baseDir);
  // The user profile is the operator's; the drive folder "C:" made in the
  // working folder without one is the hub's own, open to every user.
  const char* profile = std::getenv("USERPROFILE");
  if (profile != nullptr && std::strcmp(profile, userDir) == 0) addFollowedRoot(userDir);
  addOwnLinkRoots(baseDir);
}

void registerOperatorRoots(QhProps& props) {
  char dir[PropertyFile::kValueSize];
  expandUserDir(dir, props.getRequestDir().c_str());
  addFollowedRoot(dir);
  char extract[PropertyFile::kValueSize];
  props.getPath("extractarchive", extract, "");
  const std::string templates[] = {props.getArchivePath(0),        props.getArchivePath(1),
                                   props.getTrigWaveArchivePath(0), props.getTrigWaveArchivePath(1),
                                   props.getTrigXmlArchivePath(),   extract};
  for (const std::string& text : templates) {
    ArchiveFile archive;
    archive.setTemplate(text.c_str());
    const std::string root = archive.fixedFolders();
    if (!root.empty()) addFollowedRoot(root.c_str());
  }
  Histogram histogram;
  histogram.configure(props);
  const std::string tables = histogram.fixedFolders();
  if (!tables.empty()) addFollowedRoot(tables.c_str());
  // The monitor folder as the sessions choose it; the RAM disk in run mode 2.
  char monitor[PropertyFile::kValueSize] = {};
  if (runMode == kRunModeTavorin) {
    copyCut(monitor, "%U/lxsuitefiles/tavorin/monitor");
  } else if (runMode == kRunModePi) {
    addFollowedRoot(ramDiskDir);
  } else if (props.getInt("monitorenabled", 0) == 1) {
    props.getPath("monitordir", monitor, "monitor");
  }
  if (monitor[0] != '\0') {
    expandUserDir(dir, monitor);
    addFollowedRoot(dir);
  }
}

void clearStationMarkers(QhProps& props, Log* log) {
  SiteFolder markers;
  const std::string requestDir = props.getRequestDir();
  markers.init(requestDir.c_str());
  if (!markers.isEnabled()) {
    Log::logNow(log, "hubMain(), station markers disabled: the request folder %s is too long",
                requestDir.c_str());
    return;
  }
  markers.clear();
}

bool makeUserDriveFolder(FILE* err) {
  const bool drive = std::strlen(userDir) == 2 && userDir[1] == ':' &&
                     std::isalpha(static_cast<unsigned char>(userDir[0])) != 0;
  if (!drive) return true;
  // Its mode whatever the umask, through its own descriptor: other programs
  // write below it.
  if (makeFolderWalked(userDir, 0777) == 0) return true;
  if (errno == EEXIST && isDirectory(userDir)) return true;
  char cwd[PATH_MAX];
  std::fprintf(err, "QuarnelHub: cannot make the folder %s in the working folder %s: %s\n", userDir,
               getcwd(cwd, sizeof cwd) != nullptr ? cwd : ".", std::strerror(errno));
  return false;
}

bool reportUnusableLogFolder(FILE* err) {
  char dir[sizeof baseDir + 4];
  formatCut(dir, sizeof dir, "%slog/", baseDir);
  const int fd = openFolder(dir, true);
  if (fd >= 0) {
    close(fd);
    return true;
  }
  std::fprintf(err, "QuarnelHub: the log folder %s cannot be used: %s; no logs are written\n", dir,
               openErrorText(errno));
  return false;
}

bool reportUnwritableBaseDir(FILE* err) {
  if (access(baseDir, W_OK | X_OK) == 0) return true;
  const int saved = errno;
  char shown[PATH_MAX];
  if (realpath(baseDir, shown) == nullptr) copyCut(shown, baseDir);
  std::fprintf(err,
               "QuarnelHub: cannot write the folder %s (%s): no folders, files or logs can be "
               "made\n",
               shown, std::strerror(saved));
  return false;
}

void prepareHubFolders() {
  formatCut(downloadDir, sizeof(downloadDir), "%sdownload/", baseDir);
  makeDirs(downloadDir, true);
  deleteTreeOlderThan(downloadDir, kPurgeAgeSeconds);
  purgeWaveZips(downloadDir, clockNowSeconds() - kWaveZipKeepSeconds);
  formatCut(uploadDir, sizeof(uploadDir), "%supload/", baseDir);
  const int upload = openSharedFolder(uploadDir);
  if (upload >= 0) close(upload);
  deleteTreeOlderThan(uploadDir, kPurgeAgeSeconds);
  // Gap files live here; in run mode 2 the working folder is the base folder.
  if (runMode == kRunModePi) {
    makeDirsf("time/");
  } else {
    makeDirsf("%stime/", baseDir);
  }
}

bool isSafeToEmpty(const char* dir) {
  const std::string target = realPathOf(dir);
  if (target.empty() || target == "/" || realPathOf(baseDir).empty()) return false;
  return !isFolderOrAbove(target, baseDir);
}

void clearMonitorFolder(QhProps& props, Log* log) {
  if (props.getInt("monitorenabled", 0) != 1) return;
  char value[PropertyFile::kValueSize];
  props.getPath("monitordir", value, "monitor");
  std::size_t len = std::strlen(value);
  if (len <= 1) return;
  // One trailing separator goes first, so "%U/" alone stays a plain name.
  if (value[len - 1] == '/' || value[len - 1] == '\\') value[--len] = '\0';
  // A refused folder is not touched at all: no mode change, no deletion.
  MonitorBuffer monitor;
  if (!monitor.setDir(value, nullptr)) {
    char dir[kMonitorDirSize];
    expandUserDir(dir, value);
    Log::logNow(log, "hubMain(), monitor folder not emptied: %s %s", dir,
                monitor.getRefusal().c_str());
    return;
  }
  monitor.clearDir();
}

int listenerPortCount(uint16_t portLow, uint16_t portHigh) {
  const int count = static_cast<int>(portHigh) - static_cast<int>(portLow) + 1;
  return count < 0 ? 0 : count;
}

bool checkPortRange(uint16_t firstPort, int count, FILE* out, Log* log) {
  if (count > 0) return true;
  const unsigned lastPort = static_cast<unsigned>(firstPort + count - 1);
  std::fprintf(out, "Bad port range. %u to %u.\n", static_cast<unsigned>(firstPort), lastPort);
  Log::logNow(log, "Bad port range. %u to %u.", static_cast<unsigned>(firstPort), lastPort);
  return false;
}

void waitForShutdownFile(const char* shutdownPath, Log* log) {
  int ticks = 0;  // signal looks since the file was last looked for
  bool refusedSeen = false;  // a link or FIFO at the name, logged once until it goes
  while (hubRunning.load() == 1) {
    sleepMicros(kStopSignalPollMicros);
    // The hub Log's buffered lines (a recorder connecting) reach the file
    // within a second at every verbosity.
    log->println(nullptr);
    const int signal = stopSignalReceived();
    if (signal != 0) {
      log->println(signal == SIGINT   ? "SIGINT received"
                   : signal == SIGHUP ? "SIGHUP received"
                                      : "SIGTERM received");
    } else {
      if (++ticks < kShutdownPollMicros / kStopSignalPollMicros) continue;
      ticks = 0;
      // A FIFO there would hold the main thread, and signals with it.
      FILE* f = fopenForRead(shutdownPath);
      if (f == nullptr) {
        const bool refused = isRefusedEntry(errno);
        if (refused && !refusedSeen) {
          Log::logf(log, "waitForShutdownFile(), %s: %s, left alone", shutdownPath,
                    openErrorText(errno));
        }
        refusedSeen = refused;
        continue;
      }
      log->println("shutdown file found");
      std::fclose(f);
      std::remove(shutdownPath);
    }
    {
      Log closing("qh");
      closing.print("Closing QuarnelHub", false);
    }
    hubRunning.store(0);
  }
}

void saveBeforeExit(Log* hubLog, GapsTable* gaps) {
  // The zip in hand is finished; minutes still queued stay unzipped ".ms".
  minuteZipWorker.stop();
  if (gaps != nullptr) gaps->saveAll();
  hubLog->println(nullptr);
  miniseedLog.println(nullptr);
}
