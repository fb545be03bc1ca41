#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

class GapsTable;
class Log;
class QhProps;

// The steps of the hub's start-up and shutdown, in the order hubMain runs
// them. They read and set the process-wide values (baseDir, downloadDir,
// uploadDir, runMode, printFlag, rawDump, hubRunning).

constexpr int kPurgeAgeSeconds = 604800;        // download and upload files older than 7 days go
constexpr int kShutdownPollMicros = 10000000;      // the shutdown file is looked for every 10 s
constexpr int kStopSignalPollMicros = 1000000;     // a stop signal is looked for every second

// Fixes baseDir ("./", or "<lxsuiteRoot>/tavorin/" created with its parents
// in run modes 1 and 4, mode 0755: only the hub's user writes there; the
// folders below that other programs write into are 0777) and writes the
// properties path (cut at 198 characters) into propsPath. Registers the user folder, the base folder
// as followed roots (folderWalk.h) before the base folder is made.
void chooseBaseDir(char* propsPath, std::size_t size);

// The fixed leading folders of a path template: "%U" at its start put in,
// then everything from the first '%' code on dropped back to the last '/'
// before it ("" when nothing is left).
std::string fixedLeadingFolder(const char* text);

// Registers the folders the loaded properties name as followed roots: the
// request folder, each archive template's fixed leading folders, the
// monitor folder (when enabled), and "/mnt/ramdisk/" in run mode 2. Before
// the threads start.
void registerConfiguredRoots(QhProps& props);
// The archive templates' fixed leading folders alone, as above: also at
// each reload, so that a template changed while the hub runs is walked
// from its own root, as after a restart (the list is bounded, each root
// held once).
void registerTemplateRoots(QhProps& props);

// Removes "<lxsuiteRoot>/tmp/" with everything in it by descriptor. A link
// there is removed as a link, never followed, and anything else that is no
// folder is left alone; either gets one line on log. With no user folder
// set (lxsuiteRoot empty) nothing is emptied, with one line on log.
void emptyLxsuiteTmp(Log* log);

// A root hub started in a folder of another account follows that account's
// links and takes its files as root's own: said once on the hub Log and
// standard error (operatorNotice), "the start folder <path> belongs to uid
// N: its links and files are trusted as root's". Nothing for any other hub.
void sayStartFolderOwner(Log* log);

// One hub per base folder: the lock "<baseDir>settings/quarnelhub.lock"
// (flock; the settings folder made when missing, mode 0755, with its
// parents), holding the owner's pid.
// Returns the descriptor that holds it, to be kept open for the whole run:
// the kernel releases the lock at any exit. kAnotherHub when another process
// holds it, after "another QuarnelHub runs in <folder> (pid N)" on err, or
// when a folder stands at the lock's name or a link or non-folder on the way
// to it (one line on err; the start stops, as a second hub must not run).
// A link, dangling link, FIFO or other entry at the lock's name is replaced
// by a fresh plain file (one line on err) that is then locked;
// -1 when the file cannot be made or locked, after one line on err unless
// quietWhenUnavailable (the base folder was named unwritable already); the
// hub then runs without the guard.
constexpr int kAnotherHub = -2;
constexpr int kAnotherHubStatus = 2;  // the exit status of a second hub
int lockBaseFolder(FILE* err, bool quietWhenUnavailable = false);

// Writes "<baseDir>settings/qhversion" ("127", no line end) and
// "<baseDir>settings/qhhistory.html" afresh. A file that cannot be written,
// for instance without a settings folder, is skipped silently; nothing is
// created for it.
void writeVersionFiles();

// The settings the start-up reads once.
struct HubSettings {
  bool print = false;       // "print" != 0
  bool portsValid = false;  // QhProps::getPortRange: no listener at all when false
  uint16_t portLow = 0;     // "portlow", default "port" (default 58772); 0 when refused
  uint16_t portHigh = 0;    // "porthigh", default portLow; 0 when refused
  std::vector<std::string> portRefusals;  // one line per refused port key
  std::string timeoutNote;  // QhProps::getTimeout's line, empty when none
  std::vector<std::string> keyNotes;  // QhProps::checkKeys's lines
  int sourceId = 1;         // "sourceid", hexadecimal
  bool rawDump = false;     // "dumpin" != 0
};

// Reads the start-up keys (storing their defaults in the map, never in the
// file) and sets printFlag and rawDump from them.
HubSettings readHubSettings(QhProps& props);

// The start-up's lines on bad settings: each port refusal and each line of
// QhProps::checkKeys on out (whatever the print switch says) and on log,
// the timeout note on log.
void reportSettingFaults(const HubSettings& settings, Log* log, FILE* out);

// Once every serial thread has tried its port once (waited for at most 5 s
// through the clock): when no listener runs and no serial port is open, one
// line on log and on err says the hub serves nothing. True when it said so.
bool reportServingNothing(int listeners, int serialThreads, Log* log, FILE* err);

// The five configuration lines of the hub Log, written at once.
void logHubConfiguration(Log* log, QhProps& props, const HubSettings& settings);

// Empties the connected-station markers of the previous run. When the
// request folder is too long for its sites folder the markers stay off for
// the run, which is logged on log (may be null).
void clearStationMarkers(QhProps& props, Log* log);

// When userDir is a drive ("C:", as without a user profile), makes that
// folder in the working folder, mode 0777, so that everything below it
// (lxsuitefiles, the work folders of the zips) can be made. True when
// there is nothing to make or it is there; false after one line on err.
bool makeUserDriveFolder(FILE* err);

// True when the base folder can be written, or else each of the hub's own
// folders in it (settings/, log/, download/, upload/, time/) is there and
// can be written, as when they were made for a service user beforehand.
// Otherwise one line on err names the base folder, the reason, and those of
// its folders that cannot be made or written (the hub keeps running
// without them).
bool reportUnwritableBaseDir(FILE* err);
// The folders the loaded settings use that this user (with the rights it
// writes with) can neither write nor make: the archive templates' fixed
// leading folders, the request folder, "<baseDir>zipowed/" when zipping and
// the monitor folder when it is enabled. Each is named as the settings give
// it (a leading "./" dropped) with the reason of the step that fails,
// "archive/ (Permission denied), zipowed/ (Permission denied)"; a folder
// below one named is not named again. "" when there is none.
std::string unmakeableFolders(QhProps& props);
// One line (operatorNotice) naming unmakeableFolders, so that a service
// user's start says what to make for it before a record is lost; true when
// there is none.
bool reportUnmakeableFolders(QhProps& props);
// Makes the log folder "<baseDir>log/" when it is missing. When it cannot
// be used (a link of another user at its name, say, which is never
// followed) one line on err names it and false comes back: the hub runs
// on without logs.
bool reportUnusableLogFolder(FILE* err);

// Says each link the folder walks refused since the last call, once, in the
// hub Log and on standard error (operatorNotice): "<link>: a link of uid N,
// not followed". Called by the main thread, which holds no lock of a walk:
// at start, once the base folder's own folders were walked, and every
// second while the hub runs.
void sayRefusedLinks();

// downloadDir and uploadDir (0777) under baseDir, created, and their files
// older than 7 days deleted; the time folder created.
void prepareHubFolders();

// True when emptying dir cannot touch the base folder: dir must exist and be
// neither the base folder nor a folder above it (so never ".", "..", "/").
bool isSafeToEmpty(const char* dir);

// With "monitorenabled" = 1: creates the monitor folder ("monitordir",
// default "monitor"; one trailing separator dropped, then a leading "%U" is
// the user directory), gives it mode 0777 and deletes the files in it. A
// folder that monitorFolderAllowed refuses, before or after it is made, is
// left wholly alone (its mode too), which is logged on log.
void clearMonitorFolder(QhProps& props, Log* log);

// How many listening ports the range portLow..portHigh holds: 0 when
// portHigh is below portLow.
int listenerPortCount(uint16_t portLow, uint16_t portHigh);

// False, after printing "Bad port range. %u to %u.\n" (first port, first port
// + count - 1) on out whatever the print switch says, and the same line on
// log (may be null), when count is 0 or less.
bool checkPortRange(uint16_t firstPort, int count, FILE* out, Log* log = nullptr);

// Looks every second (through the clock) while hubRunning is set for a stop
// signal (stopSignals.h), and every 10 s for the file shutdownPath; writes
// log's pending lines every second. When the file can be opened: "shutdown
// file found" on log and the file deleted (one that cannot be deleted is
// said through operatorNotice); on a signal: "SIGTERM received",
// "SIGINT received" or "SIGHUP received" on log. Either way then "Closing
// QuarnelHub" on a second Log "qh" that writes through log, and hubRunning
// 0. Returns the stop's line ("shutdown file found", "SIGTERM received", ...)
// for the end line.
const char* waitForShutdownFile(const char* shutdownPath, Log* log);

// The saves before the process ends: the zip worker stopped between two
// jobs, every used gap list (under the table's lock; gaps may be null), then
// every Log's pending text. The objects stay
// alive for threads that may still use them.
void saveBeforeExit(Log* hubLog, GapsTable* gaps);
