#include "server/hubMain.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <string>
#include <libmseed.h>
#include <unistd.h>

#include "archive/GapsTable.h"
#include "archive/ZipWorker.h"
#include "archive/minuteJournal.h"
#include "archive/zipJournal.h"
#include "server/QhProps.h"
#include "server/hubStartup.h"
#include "server/serverThreads.h"
#include "server/sessionRegistry.h"
#include "server/stopSignals.h"
#include "shared/Log.h"
#include "shared/Serial.h"
#include "shared/Socket.h"
#include "shared/fixedText.h"
#include "shared/folderWalk.h"
#include "shared/folders.h"
#include "shared/hubGlobals.h"
#include "shared/hubVersion.h"
#include "shared/miniseedLog.h"
#include "shared/operatorNotice.h"
#include "shared/userFolders.h"

const char versionHistoryHtml[] =
    "<!DOCTYPE html>\n"
    "<html>\n"
    "<head><meta charset=\"utf-8\"><title>QuarnelHub version history</title></head>\n"
    "<body>\n"
    "<h1>QuarnelHub version history</h1>\n"
    "<dl>\n"
    "<dt>127</dt>\n"
    "<dd>Headless hub for field seismic recorders: recorders on TCP ports and serial lines, "
    "MiniSEED minute archive, markers of the connected stations, configuration from "
    "settings/quarnelhub.props, stopped by the shutdown file.</dd>\n"
    "</dl>\n"
    "</body>\n"
    "</html>\n";

const char usageText[] =
    "Usage: quarnelhub [--pi | --tavorin | --winservice]\n"
    "       quarnelhub -v | --version | --history | -h | --help\n"
    "\n"
    "Serves field seismic recorders on TCP ports and serial lines until stopped.\n"
    "\n"
    "Run modes (the last one given wins):\n"
    "  (none)        console: the base folder is the working folder; the settings\n"
    "                are read from ./settings/quarnelhub.props\n"
    "  --pi          base folder ./ as in the console mode; the archive on the first\n"
    "                removable drive, the request folder, monitor and .last files\n"
    "                under /mnt/ramdisk/\n"
    "  --tavorin     base folder <user folder>/lxsuitefiles/tavorin/ (./settings is\n"
    "                not read), archive under <user folder>/lxsuitefiles/DataArchive/;\n"
    "                ends when its supervisor's alive file is 20 s old\n"
    "  --winservice  base folder and archive as --tavorin; otherwise as the console\n"
    "                mode\n"
    "  The user folder is USERPROFILE when it holds \"User\", else ./C:.\n"
    "\n"
    "  -v, --version print the version and exit\n"
    "  --history     print the version history page and exit\n"
    "  -h, --help    print this text and exit\n"
    "  Other words are ignored.\n"
    "\n"
    "Stop: create the file \"shutdown\" in the base folder (looked for every 10 s),\n"
    "or send SIGTERM, SIGINT or SIGHUP.\n"
    "\n"
    "Exit status:\n"
    "  0  after -v, --version, --history, -h or --help; under --tavorin when the\n"
    "     supervisor's alive file is missing or 20 s old\n"
    "  1  a normal stop (the shutdown file or a signal), or no memory at start\n"
    "  2  another hub runs in the same base folder, or a path template of the\n"
    "     properties was refused\n";

namespace {

// The objects that the hub's threads share from start-up until the process
// ends. They are never destroyed: the threads are not stopped, so freeing
// anything they may use would pull it from under them.
struct HubShared {
  Log log{"qh"};   // the hub Log
  QhProps props;   // the one properties object
  GapsTable gaps;  // the gap lists of every recorder; saved by saveBeforeExit
  Socket* sockets = nullptr;  // one per port of portlow..porthigh
  Serial* serials = nullptr;  // COM1..COM12
};

// The hub Log once it exists; it lives until the process ends (HubShared).
std::atomic<Log*> endLog{nullptr};

// One line for every end the hub makes itself, so the hub Log tells why it
// stopped; written at once, with the Log's pending lines before it.
void sayHubEnd(int status, const char* why) {
  Log* log = endLog.load();
  if (log != nullptr && why != nullptr) Log::logNow(log, "QuarnelHub ends with status %d: %s", status, why);
}

// Whole-process tests only: the root named by QH_TEST_STUCK_ROOT is never
// opened, its walks held for good as by a mount that does not answer.
void holdStuckRoot(const char* rootText) {
  static const char* const stuck = std::getenv("QH_TEST_STUCK_ROOT");
  if (stuck == nullptr || std::strcmp(stuck, rootText) != 0) return;
  for (;;) pause();
}

// The MiniSEED library hands its messages over as char*.
void msLogPrintForLibrary(char* message) {
  msLogPrint(message);
}

void logStartBanner(Log* log) {
  switch (runMode) {
    case kRunModeTavorin:
      Log::logNow(log, "Start QuarnelHub for Tavorin v%d.\n", kQhVersion);
      break;
    case kRunModePi:
      Log::logNow(log, "Start QuarnelHub for Pi v%d.\n", kQhVersion);
      break;
    case kRunModeWinService:
      Log::logNow(log, "Start QuarnelHub Windows Service v%d.\n", kQhVersion);
      break;
    default:
      break;
  }
}

// The listener threads (one per bound port of the range) and the serial
// threads (one per COM port). The transports stay alive with the threads.
// Then says so when the hub serves nothing at all.
void startServerThreads(HubShared* shared, const HubSettings& settings) {
  int listeners = 0;
  // A refused range was reported already: no listener, no second line.
  const int count = settings.portsValid ? listenerPortCount(settings.portLow, settings.portHigh) : -1;
  // No range, no sockets: startSocketThreads then only reports the range.
  if (count > 0) shared->sockets = new (std::nothrow) Socket[count];
  if (count > 0 && shared->sockets == nullptr) {
    Log::logNow(&shared->log, "hubMain(), no memory for %d listening sockets", count);
  } else if (count >= 0) {
    listeners = startSocketThreads(shared->sockets, settings.portLow, count, &shared->props,
                                   &shared->log, &shared->gaps);
  }
  if (listeners < 0) listeners = 0;
  Serial::startup();
  shared->serials = new (std::nothrow) Serial[Serial::kMaxPorts];
  int serialThreads = 0;
  if (shared->serials == nullptr) {
    Log::logNow(&shared->log, "hubMain(), no memory for the serial transports");
  } else {
    serialThreads = startSerialTasks(shared->serials, Serial::maxPorts(), &shared->props,
                                     &shared->log, &shared->gaps);
  }
  reportServingNothing(listeners, serialThreads, &shared->log, stderr);
}

}  // namespace

void prepareProcess() {
  struct sigaction ignore;
  std::memset(&ignore, 0, sizeof(ignore));
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, nullptr);
  // A file size limit (ulimit -f) then makes a write fail with EFBIG,
  // handled as a full disk is, instead of ending the process.
  sigaction(SIGXFSZ, &ignore, nullptr);
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lower descriptors are open by now, so open() takes exactly fd.
    const int null = open("/dev/null", O_RDWR);
    if (null >= 0 && null != fd) {
      dup2(null, fd);
      close(null);
    }
  }
}

bool readCommandLine(int argc, const char* const* argv, int* mode, FILE* out) {
  *mode = kRunModeConsole;
  for (int i = 1; i < argc; ++i) {
    const char* word = argv[i];
    if (std::strcmp(word, "-v") == 0 || std::strcmp(word, "--version") == 0) {
      std::fprintf(out, "quarnelHub version %d\n", kQhVersion);
      return false;
    }
    if (std::strcmp(word, "--history") == 0) {
      std::fprintf(out, "%s", versionHistoryHtml);
      return false;
    }
    if (std::strcmp(word, "-h") == 0 || std::strcmp(word, "--help") == 0) {
      std::fprintf(out, "%s", usageText);
      return false;
    }
    if (std::strcmp(word, "--tavorin") == 0) {
      *mode = kRunModeTavorin;
    } else if (std::strcmp(word, "--pi") == 0) {
      std::fprintf(out, "QuarnelHub for Pi\n");
      *mode = kRunModePi;
    } else if (std::strcmp(word, "--winservice") == 0) {
      std::fprintf(out, "QuarnelHub Windows Service\n");
      *mode = kRunModeWinService;
    }
  }
  return true;
}

int hubMain() {
  // Before any thread starts, so that every thread keeps the stop signals
  // blocked and only the shutdown poll below takes them.
  installStopSignals();
  if (std::getenv("QH_TEST_STUCK_ROOT") != nullptr) setRootOpenHook(holdStuckRoot);
  // Whose links are followed besides root's and the hub's own: the
  // account that owns the folder the hub was started in. Before any walk.
  rememberOperator();
  // Before anything below lxsuiteRoot is made. Where the base folder lies
  // below it, that is now; else only once the base folder is this hub's,
  // so that a second hub makes nothing in a running hub's folder.
  const bool baseBelowUserDir = runMode == kRunModeTavorin || runMode == kRunModeWinService;
  if (baseBelowUserDir) makeUserDriveFolder(stderr);
  char propsPath[199];
  chooseBaseDir(propsPath, sizeof(propsPath));
  const bool writable = reportUnwritableBaseDir(stderr);
  // Before any file is touched: a second hub must leave the first one's
  // markers, logs and shutdown file alone. The descriptor stays open for
  // the whole run; the kernel drops the lock at any exit.
  if (lockBaseFolder(stderr, !writable) == kAnotherHub) return kAnotherHubStatus;
  if (!baseBelowUserDir) makeUserDriveFolder(stderr);
  if (writable) reportUnusableLogFolder(stderr);
  miniseedLog.init("miniseed");  // takes its folder from the base folder just fixed
  writeVersionFiles();

  HubShared* shared = new (std::nothrow) HubShared();  // never freed: see HubShared
  if (shared == nullptr) {
    std::printf("hubMain(), no memory for the hub's shared objects\n");
    return 1;
  }
  Log* log = &shared->log;
  endLog.store(log);
  logStartBanner(log);
  ms_loginit(msLogPrintForLibrary, "ms", msLogPrintForLibrary, "ms err");

  emptyLxsuiteTmp(log);
  Socket::startup();

  char loadPath[170];
  copyCut(loadPath, propsPath);
  setOperatorNotices(log, stderr);  // a refused template below is said through it
  shared->props.loadForStart(loadPath);  // a missing file leaves every key at its default
  sayStartFolderOwner(log);
  // Settings another account wrote could send the archive anywhere.
  const std::string untrusted = shared->props.untrustedSource();
  if (!untrusted.empty()) {
    operatorNotice(log, "QuarnelHub: %s: not read, the hub does not start", untrusted.c_str());
    sayHubEnd(kRefusedSettingsStatus, "the properties were not read");
    return kRefusedSettingsStatus;
  }
  const HubSettings settings = readHubSettings(shared->props);  // sets the print switch
  // A refused template would leave records acknowledged and stored nowhere.
  if (shared->props.reportRefusedTemplates("the hub does not start") > 0) {
    sayHubEnd(kRefusedSettingsStatus, "a path template of the properties was refused");
    return kRefusedSettingsStatus;
  }
  registerConfiguredRoots(shared->props);  // before any of their folders is made
  clearStationMarkers(shared->props, log);
  logHubConfiguration(log, shared->props, settings);
  reportSettingFaults(settings, log, stdout);
  reportUnmakeableFolders(shared->props);

  prepareHubFolders();
  // The settings, log, download and time folders are walked by now: a
  // link of another user at one of them is said here.
  sayRefusedLinks();
  recoverMinuteFiles(log);  // minutes a killed run left half zipped, before any session
  clearMonitorFolder(shared->props, log);
  // Only the minutes the hub's own record names; with zipping off they stay
  // named, and ".ms", until a start that zips.
  if (shared->props.getZipArchive()) queueOwedZips(minuteZipWorker, log);
  // Finished minutes of every session wait for this one worker.
  if (!minuteZipWorker.start()) {
    log->println("hubMain(), the zip worker did not start: minutes stay unzipped");
  }
  startServerThreads(shared, settings);

  hubRunning.store(1);
  char shutdownPath[160];
  formatCut(shutdownPath, sizeof(shutdownPath), "%s/shutdown", baseDir);
  acceptStopSignals();
  const char* stop = waitForShutdownFile(shutdownPath, log);
  // Every live session writes its buffered records on its own thread.
  const int late = flushLiveSessions(kShutdownFlushMicros);
  if (late > 0) Log::logNow(log, "hubMain(), %d sessions did not write their records in time", late);
  saveBeforeExit(log, &shared->gaps);
  sayHubEnd(1, stop);
  return 1;
}

void endProcess(int status, const char* why) {
  sayHubEnd(status, why);
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(status);
}
