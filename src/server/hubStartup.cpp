#include "server/hubStartup.h"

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
#include "server/QhProps.h"
#include "server/hubMain.h"
#include "server/stopSignals.h"
#include "shared/Log.h"
#include "shared/ReplacementFile.h"
#include "shared/files.h"
#include "shared/fixedText.h"
#include "shared/folderGuard.h"
#include "shared/folders.h"
#include "shared/hubGlobals.h"
#include "shared/hubVersion.h"
#include "shared/milliseconds.h"
#include "shared/miniseedLog.h"
#include "shared/printing.h"
#include "shared/userFolders.h"

namespace {

constexpr std::size_t kVersionPathSize = 180;   // version file paths, 179 characters
constexpr std::size_t kMonitorDirSize = 256;    // monitor folder, 255 characters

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
  const int port = props.getInt("port", 58772);
  // Ports are 16-bit: a larger value keeps its low 16 bits.
  s.portLow = static_cast<uint16_t>(props.getInt("portlow", static_cast<uint16_t>(port)));
  s.portHigh = static_cast<uint16_t>(props.getInt("porthigh", s.portLow));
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
  if (mkdir(userDir, 0777) == 0) {
    chmod(userDir, 0777);  // whatever the umask: other programs write below it
    return true;
  }
  if (errno == EEXIST && isDirectory(userDir)) return true;
  char cwd[PATH_MAX];
  std::fprintf(err, "QuarnelHub: cannot make the folder %s in the working folder %s: %s\n", userDir,
               getcwd(cwd, sizeof cwd) != nullptr ? cwd : ".", std::strerror(errno));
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
  formatCut(uploadDir, sizeof(uploadDir), "%supload/", baseDir);
  makeDirs(uploadDir, true);
  chmod(uploadDir, 0777);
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

bool checkPortRange(uint16_t firstPort, int count, FILE* out) {
  if (count > 0) return true;
  const unsigned lastPort = static_cast<unsigned>(firstPort + count - 1);
  std::fprintf(out, "Bad port range. %u to %u.\n", static_cast<unsigned>(firstPort), lastPort);
  return false;
}

void waitForShutdownFile(const char* shutdownPath, Log* log) {
  int ticks = 0;  // signal looks since the file was last looked for
  bool refusedSeen = false;  // a link or FIFO at the name, logged once until it goes
  while (hubRunning.load() == 1) {
    sleepMicros(kStopSignalPollMicros);
    const int signal = stopSignalReceived();
    if (signal != 0) {
      log->println(signal == SIGINT ? "SIGINT received" : "SIGTERM received");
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
