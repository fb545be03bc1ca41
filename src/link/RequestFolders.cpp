#include "link/RequestFolders.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>
#include <utility>

#include "link/RequestFile.h"
#include "shared/Clock.h"
#include "shared/Log.h"
#include "shared/ReplacementFile.h"
#include "shared/UniqueFd.h"
#include "shared/dueTime.h"
#include "shared/files.h"
#include "shared/fixedText.h"
#include "shared/folderWalk.h"
#include "shared/folders.h"
#include "shared/linkedPath.h"
#include "shared/milliseconds.h"
#include "shared/safeName.h"
#include "shared/userFolders.h"

namespace {

constexpr int kScanPauseMs = 1000;
constexpr int kMaxEntries = 9999;
constexpr std::size_t kShortName = 6;   // names this short are never for anyone
constexpr std::size_t kFileSize = 239;  // request file path: 238 characters
constexpr std::size_t kLineSize = 99;   // request line: 98 characters
// Claims are hidden (the folder walks skip them) and unique per claimer, so
// a second claim of a newer file of the same name never replaces one being read.
constexpr const char kClaimPrefix[] = ".claim.";
std::atomic<unsigned> claimCounter{0};

bool isPrintableText(const char* text) {
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p < 0x20 || *p > 0x7E) return false;
  }
  return true;
}

// The text with every byte outside 0x20..0x7E shown as '~', for log lines.
std::string printable(const char* text) {
  std::string shown(text != nullptr ? text : "");
  for (char& c : shown) {
    if (c < 0x20 || c > 0x7E) c = '~';
  }
  return shown;
}

// The newest of a file's access, modification and status-change times.
time_t newestTime(const struct stat& st) {
  time_t t = st.st_mtime > st.st_ctime ? st.st_mtime : st.st_ctime;
  return st.st_atime > t ? st.st_atime : t;
}

}  // namespace

void RequestFolders::init(const char* baseDir, Log* log) {
  _log = log;
  expandUserDir(_baseDir, baseDir);
  makeDirs(_baseDir, true);
  formatCut(_requestDir, sizeof _requestDir, "%srequest/", _baseDir);
  formatCut(_responseDir, sizeof _responseDir, "%sresponse/", _baseDir);
  // Mode 0777 whatever the umask, like every other folder the hub shares:
  // other programs drop their requests here and read the replies.
  makeDirs(_requestDir, true);
  makeDirs(_responseDir, true);
}

bool RequestFolders::writeRequest(const char* name, const char* path, uint32_t serial) {
  const char* safeName = name != nullptr ? name : "";
  const char* safePath = path != nullptr ? path : "";
  char file[kFileSize];
  char line[kLineSize];
  formatCut(file, sizeof file, "%s%s.%08x", _requestDir, safeName, serial);
  formatCut(line, sizeof line, safePath[0] == '/' ? "86-%s" : "86-/%s", safePath);
  // Recorder text becomes a path and a request line: nothing may leave the
  // request folder or add a second request line.
  const bool acceptable = _requestDir[0] != '\0' && safeName[0] != '\0' && isSafePathCode(safeName) &&
                          path != nullptr && isPrintableText(safePath);
  // The folder is open to every user and the name is easy to guess: a link
  // planted there would have the file it points to replaced.
  if (acceptable && isSymbolicLink(file)) {
    Log::logf(_log, "RequestFolders.writeRequest(), %s is a link: refused", file);
  } else if (acceptable) {
    Log::logf(_log, "Writing request file '%s', containing:'%s'", file, line);
    ReplacementFile out(file);
    if (out.open() && std::fputs(line, out.file()) >= 0 && out.commit()) return true;
  }
  Log::logf(_log, "FAILED to write request file '%s', containing:'%s'", printable(file).c_str(),
            printable(line).c_str());
  return false;
}

int RequestFolders::loadRequestPackets(uint32_t serial, const char* station,
                                       std::deque<std::unique_ptr<MorvathPacket>>& packets) {
  const int64_t now = nowMillis();
  // A pause further ahead than its own length means the clock went back.
  if (!isDueNow(now, _nextScanMs, kScanPauseMs)) return 0;
  std::vector<std::unique_ptr<RequestItem>> items;
  collect(serial, station, items);
  if (items.empty()) _nextScanMs = now + kScanPauseMs;
  for (const auto& item : items) {
    auto pkt = std::make_unique<MorvathPacket>();
    pkt->context = _log;
    item->toPacket(*pkt);
    packets.push_back(std::move(pkt));
  }
  return static_cast<int>(items.size());
}

void RequestFolders::collect(uint32_t serial, const char* station,
                             std::vector<std::unique_ptr<RequestItem>>& items) {
  if (_requestDir[0] == '\0') return;
  // Every look and removal goes through this one descriptor: a link put at
  // the folder's name is never followed, nor one swapped in during the scan.
  UniqueFd dir(openFolder(_requestDir, false));
  if (!dir.isOpen()) {
    if (errno != ENOENT && !_refusalLogged) {
      Log::logf(_log, "RequestFolders.collect(), request folder %s: %s, left alone", _requestDir,
                openErrorText(errno));
      _refusalLogged = true;
    }
    return;
  }
  _refusalLogged = false;
  const int listing = dup(dir.get());
  DIR* folder = listing >= 0 ? fdopendir(listing) : nullptr;
  if (folder == nullptr) {
    if (listing >= 0) close(listing);
    return;
  }
  char texts[7][40];
  formatCut(texts[0], sizeof texts[0], "_%08x.", serial);
  formatCut(texts[1], sizeof texts[1], "_%08x_", serial);
  copyCut(texts[2], "_00000000.");
  copyCut(texts[3], "_00000000_");
  copyCut(texts[4], "_0.");
  copyCut(texts[5], "_0_");
  // An unknown station must match nothing: "." alone would match nearly
  // every file.
  if (station == nullptr || station[0] == '\0' || !formatCut(texts[6], sizeof texts[6], "%s.", station)) {
    copyCut(texts[6], "xxxxxxxxxxxxxxx");
  }
  const time_t now = clockNowSeconds();
  int seen = 0;
  while (const dirent* entry = readdir(folder)) {
    if (++seen > kMaxEntries) break;
    const char* name = entry->d_name;
    if (name[0] == '\0') continue;
    struct stat st {};
    // The folder is open to everyone: take regular files only, never a link.
    if (fstatat(dir.get(), name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    const time_t age = now - newestTime(st);
    if (name[0] == '.') {
      // A claim left by a session that ended while reading it.
      if (std::strncmp(name, kClaimPrefix, sizeof kClaimPrefix - 1) == 0 && age > kStaleSeconds) {
        unlinkat(dir.get(), name, 0);
      }
      continue;
    }
    if (!formatCut(_workPath, sizeof _workPath - 1, "%s%s", _requestDir, name)) continue;
    const bool matches = std::strlen(name) > kShortName &&
                         std::any_of(std::begin(texts), std::end(texts), [name](const char* text) {
                           return std::strstr(name, text) != nullptr;
                         });
    if (!matches) {
      if (age > kStaleSeconds) unlinkat(dir.get(), name, 0);
      continue;
    }
    if (std::strstr(name, ".log") != nullptr) {
      unlinkat(dir.get(), name, 0);
      continue;
    }
    if (age <= 0) continue;  // may still be being written
    char claim[NAME_MAX + 1];
    if (!formatCut(claim, sizeof claim, "%s%d.%u.%s", kClaimPrefix, static_cast<int>(getpid()),
                   claimCounter.fetch_add(1), name)) {
      continue;
    }
    if (renameat(dir.get(), name, dir.get(), claim) != 0) continue;  // another session was first
    // The entry may have been swapped for a link or a FIFO between the look
    // and the claim: the claim is opened without following or waiting.
    const int fd = openat(dir.get(), claim, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    FILE* f = fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? fdopen(fd, "r") : nullptr;
    if (f == nullptr) {
      if (fd >= 0) close(fd);
      unlinkat(dir.get(), claim, 0);
      continue;
    }
    char claimPath[kWorkPathSize];
    formatCut(claimPath, sizeof claimPath, "%s%s", _requestDir, claim);
    RequestFile requests;
    if (requests.load(f, claimPath, _log)) {
      for (auto& item : requests.takeItems()) items.push_back(std::move(item));
    }
    unlinkat(dir.get(), claim, 0);
  }
  closedir(folder);
}
