#include "server/hubStartup.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <initializer_list>
#include <string>
#include <sys/stat.h>

#include "archive/GapsTable.h"
#include "archive/MonitorBuffer.h"
#include "archive/SiteFolder.h"
#include "archive/ZipWorker.h"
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
#include "shared/hubKeys.h"
#include "shared/hubVersion.h"
#include "shared/milliseconds.h"
#include "shared/miniseedLog.h"
#include "shared/operatorNotice.h"
#include "shared/printing.h"
#include "shared/sharedFolder.h"
#include "shared/randomNumbers.h"
#include "shared/userFolders.h"
#include "shared/walkedEntries.h"

namespace {

constexpr std::size_t kVersionPathSize = 180;   // version file paths, 179 characters
constexpr std::size_t kMonitorDirSize = 256;    // monitor folder, 255 characters
constexpr int kSerialTryWaits = 50;             // the serial threads' first tries: 50 x 100 ms
constexpr int kSerialTryWaitMicros = 100000;

const char* kindOf(const struct stat& st) {
  return S_ISLNK(st.st_mode) ? "a link" : S_ISDIR(st.st_mode) ? "a folder" : "not a regular file";
}

// Writes text as the whole new content of path; silent on any failure.
void writeWholeFileQuietly(const char* path, const char* text) {
  ReplacementFile file(path);
  if (!file.open()) return;
  std::fputs(text, file.file());
  file.commit();
}

}  // namespace

namespace {

// Registers a folder the operator named as a root (where a mount that does
// not answer may hold a walk; its links are judged like any other). Without
// a user profile the drive folder "C:" is one the hub makes itself in the
// base folder: no root.
void addOperatorRoot(const char* path) {
  const bool driveFolder = std::strcmp(userDir, "C:") == 0;
  if (driveFolder && (std::strcmp(path, "C:") == 0 || std::strncmp(path, "C:/", 3) == 0)) return;
  // Full, the folder is walked as any other. Said once: each reload would
  // repeat it.
  static std::atomic<bool> fullSaid{false};
  if (!addFollowedRoot(path) && !fullSaid.exchange(true)) {
    operatorNotice(nullptr, "hubMain(), too many folders named: %s and later ones are no roots", path);
  }
}

// A ".." element leads out of what the text names: the template is refused
// and its text is no root.
bool leavesItsFolder(const std::string& text) {
  return text == ".." || text.compare(0, 3, "../") == 0 || text.find("/../") != std::string::npos ||
         (text.size() >= 3 && text.compare(text.size() - 3, 3, "/..") == 0);
}

// Makes the missing folders of path (a first element of one or two
// characters is never made, as makeDirs) with mode, set through each new
// folder's descriptor whatever the umask. The hub's own folders are its
// user's alone to write: another user could otherwise put a settings
// folder of its own in place of one of them.
void makeOwnFolders(const char* path, mode_t mode) {
  const std::string text(path);
  for (std::size_t slash = text.find('/', 1); slash != std::string::npos;
       slash = text.find('/', slash + 1)) {
    if (slash > 2) makeFolderWalked(text.substr(0, slash).c_str(), mode);
  }
  if (!text.empty() && text.back() != '/' && text.size() > 2) makeFolderWalked(text.c_str(), mode);
}

}  // namespace

void chooseBaseDir(char* propsPath, std::size_t size) {
  // The operator's folders may be links, followed by the rule of
  // folderWalk.h. Before the first folder is made.
  addOperatorRoot(userDir);
  if (runMode == kRunModeTavorin || runMode == kRunModeWinService) {
    formatCut(baseDir, sizeof(baseDir), "%s/tavorin/", lxsuiteRoot);
    formatCut(propsPath, size < 199 ? size : 199, "%ssettings/quarnelhub.props", baseDir);
    addOperatorRoot(baseDir);
    makeOwnFolders(baseDir, 0755);
  } else {
    copyCut(baseDir, "./");
    copyCutTo(propsPath, size, "./settings/quarnelhub.props");
    addOperatorRoot(baseDir);
  }
}

std::string fixedLeadingFolder(const char* text) {
  char expanded[PropertyFile::kValueSize];
  expandUserDir(expanded, text);
  std::string fixed(expanded);
  const std::size_t code = fixed.find('%');
  if (code != std::string::npos) fixed.erase(code);
  const std::size_t slash = fixed.rfind('/');
  if (slash == std::string::npos) return std::string();
  fixed.erase(slash + 1);
  return fixed;
}

namespace {

// The fixed leading folders of the archive templates the properties give.
std::vector<std::string> templateFolders(QhProps& props) {
  std::vector<std::string> texts = {props.getArchivePath(0), props.getArchivePath(1),
                                    props.getTrigWaveArchivePath(0), props.getTrigWaveArchivePath(1),
                                    props.getTrigXmlArchivePath()};
  // Read here only when the operator set them; their defaults lie in the
  // base folder.
  for (const char* key : {hubKey::kExtractArchive, hubKey::kHistogramArchive}) {
    char value[PropertyFile::kValueSize];
    props.getPath(key, value, "");
    texts.emplace_back(value);
  }
  std::vector<std::string> folders;
  for (const std::string& text : texts) {
    const std::string fixed = fixedLeadingFolder(text.c_str());
    if (!fixed.empty() && !leavesItsFolder(fixed)) folders.push_back(fixed);
  }
  return folders;
}

// Why this user (with the rights it writes with) could neither write the
// folder dir nor make it; 0 when it can. A missing folder can be made when
// the nearest folder above it that is there can be written.
int folderFault(std::string dir) {
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  if (dir.empty()) dir = ".";
  struct stat st {};
  if (stat(dir.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) return ENOTDIR;
    return faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) == 0 ? 0 : errno;
  }
  if (errno != ENOENT) return errno;
  const std::size_t slash = dir.rfind('/');
  if (slash == std::string::npos) return folderFault(".");
  return folderFault(slash == 0 ? "/" : dir.substr(0, slash));
}

}  // namespace

void registerTemplateRoots(QhProps& props) {
  for (const std::string& fixed : templateFolders(props)) addOperatorRoot(fixed.c_str());
}

std::string unmakeableFolders(QhProps& props) {
  std::vector<std::string> used = templateFolders(props);
  char folder[PropertyFile::kValueSize];
  const std::string requestDir = props.getRequestDir();
  userFolderPath(folder, requestDir.c_str());
  used.emplace_back(folder);
  if (props.getZipArchive()) used.push_back(std::string(baseDir) + "zipowed/");
  if (props.getInt(hubKey::kMonitorEnabled, 0) == 1) {
    char value[PropertyFile::kValueSize];
    props.getPath(hubKey::kMonitorDir, value, "monitor");
    expandUserDir(folder, value);
    used.emplace_back(folder);
  }
  // The root is no folder the hub makes or writes into itself ("/%USB/..."
  // names a drive below it).
  used.erase(std::remove_if(used.begin(), used.end(), [](const std::string& d) { return d.empty() || d == "/"; }),
             used.end());
  for (std::string& dir : used) {
    if (dir.compare(0, 2, "./") == 0 && dir.size() > 2) dir.erase(0, 2);
    if (dir.back() != '/') dir += '/';
  }
  std::sort(used.begin(), used.end());
  used.erase(std::unique(used.begin(), used.end()), used.end());
  std::string named;
  std::vector<std::string> faulty;
  for (const std::string& dir : used) {
    // One made for the hub's user lets it make those below.
    const auto above = [&dir](const std::string& f) { return dir.compare(0, f.size(), f) == 0; };
    if (std::any_of(faulty.begin(), faulty.end(), above)) continue;
    const int fault = folderFault(dir);
    if (fault == 0) continue;
    faulty.push_back(dir);
    named += (named.empty() ? "" : ", ") + dir + " (" + std::strerror(fault) + ")";
  }
  return named;
}

bool reportUnmakeableFolders(QhProps& props) {
  const std::string named = unmakeableFolders(props);
  if (named.empty()) return true;
  operatorNotice(nullptr,
                 "QuarnelHub: the settings use folders this user cannot make or write: %s; make them for "
                 "the hub's user",
                 named.c_str());
  return false;
}

void registerConfiguredRoots(QhProps& props) {
  if (runMode == kRunModePi) addOperatorRoot(ramDiskDir);
  char folder[PropertyFile::kValueSize];
  const std::string requestDir = props.getRequestDir();
  userFolderPath(folder, requestDir.c_str());
  addOperatorRoot(folder);
  registerTemplateRoots(props);
  if (props.getInt(hubKey::kMonitorEnabled, 0) == 1) {
    char value[PropertyFile::kValueSize];
    props.getPath(hubKey::kMonitorDir, value, "monitor");
    if (std::strlen(value) > 1) {
      userFolderPath(folder, value);
      addOperatorRoot(folder);
    }
  }
}

void emptyLxsuiteTmp(Log* log) {
  if (lxsuiteRoot[0] == '\0') {
    // "/tmp/" would be the system's own folder.
    Log::logf(log, "hubMain(), no user folder is set: no tmp/ folder emptied");
    return;
  }
  char tmpDir[119];
  formatCut(tmpDir, sizeof(tmpDir), "%s/tmp/", lxsuiteRoot);
  char entry[119];
  formatCut(entry, sizeof(entry), "%s/tmp", lxsuiteRoot);  // the entry itself, not what it leads to
  struct stat st;
  if (statWalked(entry, &st) && !S_ISDIR(st.st_mode)) {
    // Never emptied through: what a link there points to is not the hub's.
    Log::logf(log, "hubMain(), %s is %s, not the hub's folder: %s", tmpDir, kindOf(st),
                S_ISLNK(st.st_mode) ? "the link removed, not followed" : "left alone");
  }
  removeTree(tmpDir);
}

namespace {

constexpr int kLockTries = 10;  // rounds of replacing the lock's entry before giving up

// A fresh plain file renamed over name in the folder: whatever stood there
// (a link, a FIFO ...) goes itself, never what it points to. The open
// descriptor, or -1.
int replaceWithPlainFile(int folder, const char* name) {
  for (int i = 0; i < kLockTries; ++i) {
    const std::string fresh = std::string(".") + name + "." + unguessableName(6);
    const int fd = openat(folder, fresh.c_str(),
                          O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return -1;
    }
    fchmod(fd, 0666);
    if (renameat(folder, fresh.c_str(), folder, name) == 0) return fd;
    const int saved = errno;
    unlinkat(folder, fresh.c_str(), 0);
    close(fd);
    errno = saved;
    return -1;
  }
  errno = EEXIST;
  return -1;
}

// Opens the plain file name in folder for the lock; anything else at the
// name but a folder is replaced by one first (said on err). -1 with errno
// (EISDIR for a folder, which cannot be replaced).
int openLockFile(int folder, const char* name, const char* path, FILE* err) {
  for (int i = 0; i < kLockTries; ++i) {
    struct stat st;
    int fd = -1;
    if (fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) return -1;
      fd = openat(folder, name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
      if (fd < 0 && errno == EEXIST) continue;  // made by another start just now
      if (fd >= 0) fchmod(fd, 0666);
    } else if (S_ISREG(st.st_mode)) {
      fd = openat(folder, name, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
      // A settings folder this user may not write still takes a lock.
      if (fd < 0 && errno == EACCES) fd = openat(folder, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    } else if (S_ISDIR(st.st_mode)) {
      errno = EISDIR;
      return -1;
    } else {
      fd = replaceWithPlainFile(folder, name);
      if (fd >= 0) std::fprintf(err, "QuarnelHub: the lock %s was %s: replaced by a plain file\n", path, kindOf(st));
    }
    if (fd < 0) {
      if (errno == ENOENT || errno == ELOOP || errno == ENXIO) continue;  // swapped since: again
      return -1;
    }
    struct stat opened;
    if (fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode)) return fd;
    close(fd);
  }
  errno = ELOOP;
  return -1;
}

}  // namespace

int lockBaseFolder(FILE* err, bool quietWhenUnavailable) {
  char settingsDir[kVersionPathSize];
  char path[kVersionPathSize];
  formatCut(settingsDir, sizeof(settingsDir), "%ssettings/", baseDir);
  formatCut(path, sizeof(path), "%squarnelhub.lock", settingsDir);
  char shown[PATH_MAX];
  if (realpath(baseDir, shown) == nullptr) copyCut(shown, baseDir);
  makeOwnFolders(settingsDir, 0755);
  const char* name = nullptr;
  const int folder = openHoldingFolder(path, false, &name);
  for (int round = 0; folder >= 0 && round < kLockTries; ++round) {
    const int fd = openLockFile(folder, name, path, err);
    if (fd < 0) break;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int saved = errno;
      if (saved == EWOULDBLOCK) {
        char text[32] = "";
        const ssize_t n = pread(fd, text, sizeof(text) - 1, 0);
        text[n > 0 ? n : 0] = '\0';
        const long pid = std::strtol(text, nullptr, 10);
        close(fd);
        close(folder);
        // The holder writes its pid just after locking; a start in between sees none.
        if (pid > 0) {
          std::fprintf(err, "another QuarnelHub runs in %s (pid %ld)\n", shown, pid);
        } else {
          std::fprintf(err, "another QuarnelHub runs in %s (pid unknown)\n", shown);
        }
        return kAnotherHub;
      }
      close(fd);
      close(folder);
      if (quietWhenUnavailable) return -1;
      std::fprintf(err, "QuarnelHub: cannot lock %s (%s): a second hub in %s is not kept out\n", path,
                   std::strerror(saved), shown);
      return -1;
    }
    // The name must still lead to the file locked: one replaced meanwhile
    // would let a second hub lock another file under the same name.
    struct stat locked;
    struct stat named;
    if (fstat(fd, &locked) != 0 || fstatat(folder, name, &named, AT_SYMLINK_NOFOLLOW) != 0 ||
        locked.st_dev != named.st_dev || locked.st_ino != named.st_ino) {
      close(fd);
      continue;
    }
    close(folder);
    char pid[24];
    formatCut(pid, sizeof(pid), "%ld\n", static_cast<long>(getpid()));
    const std::size_t length = std::strlen(pid);
    if (ftruncate(fd, 0) != 0 || pwrite(fd, pid, length, 0) != static_cast<ssize_t>(length)) {
      // The lock holds all the same; a second hub cannot name this one's pid.
      std::fprintf(err, "QuarnelHub: cannot write the pid into %s: %s\n", path, std::strerror(errno));
    }
    return fd;
  }
  const int saved = errno;
  if (folder >= 0) close(folder);
  if (saved == EISDIR || saved == ELOOP || saved == ENOTDIR) {
    // Something planted at the lock or on the way to it (nothing can be
    // renamed over a folder): without the lock a second hub could run
    // beside this one.
    std::fprintf(err, "QuarnelHub: cannot take the lock %s (%s): not started, so that no second hub runs in %s\n",
                 path, saved == EISDIR ? "a folder" : openErrorText(saved), shown);
    return kAnotherHub;
  }
  if (quietWhenUnavailable) return -1;
  std::fprintf(err, "QuarnelHub: cannot open the lock %s (%s): a second hub in %s is not kept out\n",
               path, openErrorText(saved), shown);
  return -1;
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
  s.keyNotes = props.checkKeys();  // before the getters store their defaults
  s.print = props.getInt(hubKey::kPrint, 0) != 0;
  printFlag.store(s.print ? 1 : 0);
  QhProps::PortRange ports = props.getPortRange();
  s.portsValid = ports.valid;
  s.portLow = ports.low;
  s.portHigh = ports.high;
  s.portRefusals = std::move(ports.refusals);
  props.getTimeout(&s.timeoutNote);
  s.sourceId = props.getHex(hubKey::kSourceId, 1);
  s.rawDump = props.getInt(hubKey::kDumpIn, 0) != 0;
  rawDump.store(s.rawDump ? 1 : 0);
  // A change of these while the hub runs waits for the next start: said then.
  props.rememberStartOnly();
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
  props.getPath(hubKey::kExtractArchive, extract, "");
  Log::logNow(log, "trigxmlarchive=%s\nextractarchive=%s\n", trigXml.c_str(), extract);
  const int settings = props.getSettings() ? 1 : 0;
  const int settingCommands = props.getSettingCommands() ? 1 : 0;
  Log::logNow(log, "settings=%d\nsettingcommands=%d\n", settings, settingCommands);
  const int verbose = props.getVerbose();
  const int backfill = props.getInt(hubKey::kBackfill, 1) == 1 ? 1 : 0;
  Log::logNow(log, "verbose=%d\nbackfill=%d\n", verbose, backfill);
}

void reportSettingFaults(const HubSettings& settings, Log* log, FILE* out) {
  for (const auto* lines : {&settings.keyNotes, &settings.portRefusals}) {
    for (const std::string& line : *lines) {
      std::fprintf(out, "%s.\n", line.c_str());
      Log::logNow(log, "%s.", line.c_str());
    }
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
  // With the rights the hub writes with (the effective ones), as its opens do.
  const auto writable = [](const char* dir) { return faccessat(AT_FDCWD, dir, W_OK | X_OK, AT_EACCESS) == 0; };
  if (writable(baseDir)) return true;
  const int saved = errno;
  // The hub writes into its own folders only: made beforehand for its user
  // (a service's), they are enough, and nothing is said.
  std::string lacking;
  for (const char* name : {"settings", "log", "download", "upload", "time"}) {
    char dir[sizeof baseDir + 16];
    formatCut(dir, sizeof dir, "%s%s", baseDir, name);
    if (writable(dir)) continue;
    lacking += (lacking.empty() ? "" : ", ") + std::string(name) + "/";
  }
  if (lacking.empty()) return true;
  char shown[PATH_MAX];
  if (realpath(baseDir, shown) == nullptr) copyCut(shown, baseDir);
  std::fprintf(err,
               "QuarnelHub: cannot write the folder %s (%s): %s cannot be made or written there; "
               "make them for the hub's user\n",
               shown, std::strerror(saved), lacking.c_str());
  return false;
}

void sayStartFolderOwner(Log* log) {
  const long owner = operatorUid();
  if (geteuid() != 0 || owner <= 0) return;
  char cwd[PATH_MAX];
  if (getcwd(cwd, sizeof cwd) == nullptr) copyCut(cwd, ".");
  operatorNotice(log, "the start folder %s belongs to uid %ld: its links and files are trusted as root's",
                 cwd, owner);
}

void sayRefusedLinks() {
  std::string text;
  while (takeRefusedLink(&text)) operatorNotice(nullptr, "%s", text.c_str());
}

void prepareHubFolders() {
  formatCut(downloadDir, sizeof(downloadDir), "%sdownload/", baseDir);
  makeDirs(downloadDir, true);
  deleteTreeOlderThan(downloadDir, kPurgeAgeSeconds);
  purgeWaveZips(downloadDir, clockNowSeconds() - kWaveZipKeepSeconds, true);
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
  if (props.getInt(hubKey::kMonitorEnabled, 0) != 1) return;
  char value[PropertyFile::kValueSize];
  props.getPath(hubKey::kMonitorDir, value, "monitor");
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

const char* waitForShutdownFile(const char* shutdownPath, Log* log) {
  int ticks = 0;  // signal looks since the file was last looked for
  bool refusedSeen = false;  // a link or FIFO at the name, logged once until it goes
  const char* stop = "hubRunning cleared";
  while (hubRunning.load() == 1) {
    sleepMicros(kStopSignalPollMicros);
    // The hub Log's buffered lines (a recorder connecting) reach the file
    // within a second at every verbosity.
    log->println(nullptr);
    sayRefusedLinks();
    const int signal = stopSignalReceived();
    if (signal != 0) {
      stop = signal == SIGINT ? "SIGINT received" : signal == SIGHUP ? "SIGHUP received" : "SIGTERM received";
      log->println(stop);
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
      stop = "shutdown file found";
      log->println(stop);
      std::fclose(f);
      if (std::remove(shutdownPath) != 0) {
        // Left there, it stops the next start after its first poll.
        operatorNotice(log,
                       "waitForShutdownFile(), cannot delete %s: %s; remove it before the next "
                       "start",
                       shutdownPath, std::strerror(errno));
      }
    }
    {
      Log closing("qh");
      // Through the hub Log: one file, and a log that cannot be written is
      // said once, not again by this second Log.
      closing.shareFileOf(log);
      closing.print("Closing QuarnelHub", false);
    }
    hubRunning.store(0);
  }
  return stop;
}

void saveBeforeExit(Log* hubLog, GapsTable* gaps) {
  // The zip in hand is finished; minutes still queued stay unzipped ".ms".
  minuteZipWorker.stop();
  if (gaps != nullptr) gaps->saveAll();
  hubLog->println(nullptr);
  miniseedLog.println(nullptr);
}
