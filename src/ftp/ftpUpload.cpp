// The folder upload of FtpClient: one pass over a local tree, the periodic
// loop on its own thread, the URL form and the start from the properties.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "ftp/FtpClient.h"
#include "shared/PropertyFile.h"
#include "shared/files.h"
#include "shared/fixedText.h"
#include "shared/hubGlobals.h"
#include "shared/milliseconds.h"
#include "shared/printing.h"

namespace {

constexpr int kMinPeriod = 1;
constexpr int kMaxPeriod = 2147;              // seconds; keeps the pause in 32-bit microseconds
constexpr int kSliceMicros = 100000;          // the pause is slept in slices so stop() ends it at once
// With 100000 µs slices this is 10, so a period of 10 s is slept as 100 slices and stop() is seen
// within a tenth of a second.
constexpr int kSlicesPerSecond = 1000000 / kSliceMicros;
constexpr int kUrlPrefixLength = 6;           // "ftp://"
// startFtpFromProps caps each folder pass at this many files.
constexpr int kPropsMaxFiles = 100;

int clampedPeriod(int period) {
  return std::clamp(period, kMinPeriod, kMaxPeriod);
}

}  // namespace

// Sends the named files of localDir to remoteDir over one session: open, login, enter the local
// folder, create and enter the remote folder, then one passive transfer per name. The result is
// false when any file failed or a passive setup failed. A passive failure stops the remaining
// names. Every exit after cmd_open closes the control link, through closeControl before login and
// finishSession after it.
bool FtpClient::uploadFiles(const char* host, const char* user, const char* password,
                            const char* localDir, const char* remoteDir,
                            const char names[][kFtpNameSize], int count, bool deleteAfter) {
  if (_connected) {
    setState("Already connected.");
    closeControl();
    return false;
  }
  if (remoteDir == nullptr) remoteDir = "";
  if (!cmd_open(host)) {
    closeControl();
    return false;
  }
  if (!login(user, password)) {
    finishSession();
    return false;
  }
  // The same folder text opens and deletes every file: never a cut copy.
  if (!useLocalDir(localDir)) {
    finishSession();
    return false;
  }
  if (remoteDir[0] != '\0') {
    // An empty remote folder means the login folder.
    mkdirs(remoteDir);
    if (!cwd(remoteDir)) {
      finishSession();
      return false;
    }
  }
  bool result = true;
  for (int i = 0; i < count; ++i) {
    const char* name = names[i];
    // Cancellation is checked before each file, so files already sent keep their result and the
    // rest wait for a later pass.
    if (cancelled()) {
      setState("FTP Canceled. %s %s to %s", host, remoteDir, localDir);
      finishSession();
      return result;
    }
    // Each file needs its own passive data connection; when one cannot be set up the loop stops
    // with false.
    if (!enterPassive()) {
      result = false;
      break;
    }
    if (putFile(name)) {
      printMsg("FTP %s\n", name);
      setState("FTP Success. %s %s/%s to %s", host, remoteDir, name, localDir);
      char path[kFtpPathSize];
      // A file is removed only after a successful send, with deleteAfter set and a local path that
      // fits kFtpPathSize.
      if (deleteAfter && localPath(path, sizeof path, name)) {
        // Bytes appended while it was sent are on no server yet.
        if (!unchangedSinceSent(path)) {
          printMsg("FTP %s changed during its upload, kept for the next pass\n", path);
        } else if (std::remove(path) != 0) {
          printMsg("FTP cannot delete %s\n", path);
        }
      }
    } else {
      setState("FTP FAILURE. %s %s/%s to %s", host, remoteDir, name, localDir);
      result = false;
    }
  }
  if (cancelled()) setState("FTP Canceled. %s %s to %s", host, remoteDir, localDir);
  finishSession();
  return result;
}

// Sends one local folder tree. Regular files of localDir that pass the length, line-break, age and
// keyword tests are collected, up to maxFiles, and sent in one uploadFiles session. Each subfolder
// is handled by a recursive call as soon as it is listed, with its own session and its own
// maxFiles limit. True only when this folder's send and every subfolder's succeed, or when nothing
// was to be sent.
bool FtpClient::uploadFolder(const char* host, const char* user, const char* password,
                             const char* localDir, const char* remoteDir, int minAge, int maxFiles,
                             bool deleteAfter, const char* keyword) {
  if (localDir == nullptr) localDir = "";
  if (remoteDir == nullptr) remoteDir = "";
  if (std::strlen(localDir) >= kFtpLocalDirSize) {
    setState("FTP local folder too long: %s", localDir);
    return false;
  }
  DIR* dir = opendir(localDir);
  if (dir == nullptr) {
    setState("Directory \"%s\" does not exist", localDir);
    return false;
  }
  if (maxFiles <= 9) printMsg("FTP maxnum=%d\n", maxFiles);
  // A cancel before listing counts as success with nothing sent.
  if (cancelled()) {
    printMsg("FTP looping==false\n");
    closedir(dir);
    setState("No files in %s", localDir);
    return true;
  }
  std::vector<std::array<char, kFtpNameSize>> names;
  bool subfoldersOk = true;
  // Only collected files count towards maxFiles; once it is reached, the entries not yet read,
  // subfolders included, wait for the next pass.
  while (static_cast<int>(names.size()) < maxFiles) {
    const dirent* entry = readdir(dir);
    if (entry == nullptr) break;
    const char* name = entry->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    char path[kFtpPathSize];
    const bool pathFits = joinFolder(path, sizeof path, localDir, name);
    struct stat st;
    // With AT_SYMLINK_NOFOLLOW a link is described as itself, so it is neither S_ISREG nor S_ISDIR
    // and is skipped below.
    if (fstatat(dirfd(dir), name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // Gone since the listing: nothing to send.
    } else if (S_ISREG(st.st_mode)) {
      // A name too long to send is reported as such, however long it is.
      if (std::strlen(name) >= kFtpNameSize || !pathFits) {
        printMsg("LONG name for FTP: [%s]\n", name);
      } else if (hasLineBreak(name)) {
        printMsg("Line break in a name for FTP, in %s\n", localDir);
      } else if (const int age = fileAgeSeconds(path); age <= minAge) {
        printMsg("Too Young to FTP: [%s] age=%dsecs\n", name, age);
      } else if (keyword == nullptr || keyword[0] == '\0' || std::strstr(name, keyword) != nullptr) {
        names.emplace_back();
        copyCutTo(names.back().data(), kFtpNameSize, name);
      }
    } else if (S_ISDIR(st.st_mode) && name[0] != '.') {
      // An empty remote folder gives the subfolder "/name" under the top
      // folder, not "name" under the login folder.
      char subRemote[kFtpPathSize];
      if (hasLineBreak(name)) {
        printMsg("Line break in a name for FTP, in %s\n", localDir);
      } else if (!pathFits || std::strlen(path) >= kFtpLocalDirSize ||
                 !joinFolder(subRemote, sizeof subRemote, remoteDir[0] != '\0' ? remoteDir : "/",
                             name)) {
        printMsg("Path too long for FTP: [%s/%s]\n", localDir, name);
        subfoldersOk = false;
      } else if (!uploadFolder(host, user, password, path, subRemote, minAge, maxFiles,
                               deleteAfter, keyword)) {
        subfoldersOk = false;
      }
    }
    // Symbolic links and other entries are never followed or sent.
    if (cancelled()) break;
  }
  if (cancelled()) printMsg("FTP looping==false\n");
  closedir(dir);
  if (!names.empty()) {
    // Each element of names is one fixed-width name row, passed as the name array uploadFiles
    // takes, with count as the number collected.
    const bool sent = uploadFiles(host, user, password, localDir, remoteDir,
                                  reinterpret_cast<const char(*)[kFtpNameSize]>(names.data()),
                                  static_cast<int>(names.size()), deleteAfter);
    return sent && subfoldersOk;
  }
  // With nothing collected, the state is set only when no subfolder failed, so a subfolder's
  // failure state is kept.
  if (subfoldersOk) setState("No files in %s", localDir);
  return subfoldersOk;
}

// Sleeps one period first and then makes one folder pass with deleteAfter set, until stop() clears
// _running. The result is that of the last pass, or false when stopped before the first. _looping
// is true while the loop runs.
bool FtpClient::runPasses(const char* host, const char* user, const char* password,
                          const char* localDir, const char* remoteDir, int period, int minAge,
                          int maxFiles, const char* keyword) {
  const int slices = clampedPeriod(period) * kSlicesPerSecond;
  bool result = false;
  _looping = true;
  while (_running) {
    for (int i = 0; i < slices && _running; ++i) sleepMicros(kSliceMicros);
    if (!_running) break;
    result = uploadFolder(host, user, password, localDir, remoteDir, minAge, maxFiles, true,
                          keyword);
  }
  _looping = false;
  return result;
}

// Runs the loop on the calling thread, which stays in it until another thread calls stop().
bool FtpClient::periodicUpload(const char* host, const char* user, const char* password,
                               const char* localDir, const char* remoteDir, int period,
                               int minAge, int maxFiles, const char* keyword) {
  _running = true;
  return runPasses(host, user, password, localDir, remoteDir, period, minAge, maxFiles, keyword);
}

// Thread body for start(). The unique_ptr frees the job on every exit, and the handler keeps an
// exception from leaving the thread. The password copy is zeroed before the job goes.
// _threadActive is cleared last, so a new start() proceeds only after this job is no longer used.
void ftpUploadThread(FtpJob* raw) {
  std::unique_ptr<FtpJob> job(raw);
  FtpClient* owner = job->owner;
  try {
    // running was set by start(), before this thread existed, so that a
    // stop() coming first is not undone here.
    owner->runPasses(job->host, job->user, job->password, job->localDir, job->remoteDir,
                     job->period, job->minAge, job->maxFiles, job->keyword);
  } catch (...) {
    printMsg("ftpUploadThread(), the upload ended on an exception\n");
  }
  std::memset(job->password, 0, sizeof job->password);
  owner->_threadActive = false;
}

bool FtpClient::start(const char* host, const char* user, const char* password,
                      const char* localDir, const char* remoteDir, int period, int minAge,
                      int maxFiles, const char* keyword) {
  // The mutex makes the _threadActive check and the launch one step, so two start() calls cannot
  // both launch a thread.
  std::lock_guard<std::mutex> lock(_startMutex);
  if (_threadActive) return false;
  // A thread that cleared _threadActive may not have returned yet. Joining it lets _thread be
  // replaced, since assigning to a joinable std::thread calls std::terminate.
  if (_thread.joinable()) _thread.join();  // the previous thread has ended
  auto job = std::make_unique<FtpJob>();
  // copyCut gives false when a text does not fit its field. Any such field refuses the whole job
  // rather than starting with a cut host, user, password or folder.
  const bool fits = copyCut(job->host, host) && copyCut(job->user, user) &&
                    copyCut(job->password, password) && copyCut(job->localDir, localDir) &&
                    copyCut(job->remoteDir, remoteDir) && copyCut(job->keyword, keyword);
  if (!fits) {
    std::memset(job->password, 0, sizeof job->password);
    setState("FTP settings too long: nothing started.");
    return false;
  }
  job->period = clampedPeriod(period);
  job->minAge = minAge;
  job->maxFiles = maxFiles;
  job->owner = this;
  // Both flags are set before the thread exists: a stop() right after start()
  // must find them set, and the thread must not set them again.
  _running = true;
  _threadActive = true;
  try {
    _thread = std::thread(ftpUploadThread, job.get());
  } catch (const std::system_error&) {
    _running = false;
    _threadActive = false;
    setState("FTP upload thread not started.");
    return false;  // the job is still ours and freed here
  }
  // Ownership passes only once the thread exists, which is why release() comes after the
  // construction that can throw.
  job.release();  // ftpUploadThread owns it now
  return true;
}

// Only clears the flag: the loop sees it within one pause slice or after the current folder pass,
// and the thread is joined by the next start().
void FtpClient::stop() {
  _running = false;
}

bool isFtpUrl(const char* text) {
  return text != nullptr && std::strncmp(text, "ftp://", kUrlPrefixLength) == 0 &&
         std::strchr(text, '@') != nullptr;
}

bool parseFtpUrl(const char* url, FtpUrl* out) {
  *out = FtpUrl{};
  if (url == nullptr || std::strlen(url) < static_cast<std::size_t>(kUrlPrefixLength)) return false;
  const char* rest = url + kUrlPrefixLength;
  const char* at = std::strchr(rest, '@');
  if (at == nullptr) return false;
  const char* colon = static_cast<const char*>(std::memchr(rest, ':', static_cast<std::size_t>(at - rest)));
  if (colon == nullptr) return false;
  const char* hostStart = at + 1;
  const char* slash = std::strchr(hostStart, '/');
  const std::size_t hostLength = slash != nullptr ? static_cast<std::size_t>(slash - hostStart)
                                                  : std::strlen(hostStart);
  const std::size_t userLength = static_cast<std::size_t>(colon - rest);
  const std::size_t passwordLength = static_cast<std::size_t>(at - colon - 1);
  std::size_t dirLength = slash != nullptr ? std::strlen(slash) : 0;
  if (dirLength > 0 && slash[dirLength - 1] == '/') --dirLength;
  if (hostLength == 0 || hostLength >= sizeof out->host || userLength >= sizeof out->user ||
      passwordLength >= sizeof out->password || dirLength >= sizeof out->remoteDir) {
    return false;
  }
  std::memcpy(out->host, hostStart, hostLength);
  std::memcpy(out->user, rest, userLength);
  std::memcpy(out->password, colon + 1, passwordLength);
  if (dirLength > 0) std::memcpy(out->remoteDir, slash, dirLength);
  return true;
}

// Sends localDir once to the URL's server, taking files older than 2 s with no keyword; the
// password copy is zeroed before returning.
bool FtpClient::uploadUrl(const char* url, const char* localDir, int maxFiles, bool deleteAfter) {
  FtpUrl parts;
  if (!parseFtpUrl(url, &parts)) {
    setState("FTP url not understood: nothing uploaded.");
    return false;
  }
  const bool ok = uploadFolder(parts.host, parts.user, parts.password, localDir, parts.remoteDir,
                               2, maxFiles, deleteAfter, nullptr);
  std::memset(parts.password, 0, sizeof parts.password);
  return ok;
}

bool FtpClient::uploadUrlChecked(const char* url, const char* localDir, int maxFiles,
                                 bool deleteAfter) {
  if (!isFtpUrl(url)) return false;
  return uploadUrl(url, localDir, maxFiles, deleteAfter);
}

// Starts the periodic thread on the folder "ftp" under baseDir, with at most 100 files a folder
// pass, when ftpenabled is nonzero. False when disabled or when start() refused. The password
// string is zeroed on both paths, after start() has copied it into its job.
bool startFtpFromProps(FtpClient& client, PropertyFile& props) {
  // Every key is asked for, also when the upload is off, so that the next
  // save of the properties shows the operator each one with its default.
  const bool enabled = props.getInt("ftpenabled", 0) != 0;
  const std::string host = props.get("ftpaddress", "localhost");
  const std::string user = props.get("ftpuser", "");
  std::string password = props.get("ftppassword", "");
  const std::string remoteDir = props.get("ftppath", "/");
  const int period = props.getInt("ftpsleep", 10);
  const int minAge = props.getInt("ftpwait", 15);
  if (!enabled) {
    std::fill(password.begin(), password.end(), '\0');
    return false;
  }
  char localDir[199];
  formatCut(localDir, sizeof localDir, "%sftp", baseDir);
  const bool started = client.start(host.c_str(), user.c_str(), password.c_str(), localDir,
                                    remoteDir.c_str(), period, minAge, kPropsMaxFiles, nullptr);
  std::fill(password.begin(), password.end(), '\0');
  return started;
}
