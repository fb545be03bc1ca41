#include "shared/ReplacementFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

#include "shared/Log.h"
#include "shared/files.h"
#include "shared/folderWalk.h"
#include "shared/operatorNotice.h"
#include "shared/printing.h"
#include "shared/randomNumbers.h"

namespace {

constexpr int kNameTries = 100;  // fresh names drawn before giving up
constexpr std::size_t kKeptRefusals = 64;  // files remembered as said; forgotten when full

// Files already said to be left alone because their owner could not be
// kept, each with what made it so: said again once that changes.
std::mutex refusalMutex;  // guards saidRefusals
std::set<std::string> saidRefusals;

// True the first time this refusal of path (for this file and owner) is met.
bool firstRefusal(const std::string& path, const struct stat& st) {
  char key[128];  // five numbers of at most 20 digits and their separators
  std::snprintf(key, sizeof key, "%lu.%lu.%lu.%lu.%lld:", static_cast<unsigned long>(st.st_dev),
                static_cast<unsigned long>(st.st_ino), static_cast<unsigned long>(st.st_uid),
                static_cast<unsigned long>(st.st_gid), static_cast<long long>(st.st_mtime));
  std::lock_guard<std::mutex> lock(refusalMutex);
  if (saidRefusals.size() >= kKeptRefusals) saidRefusals.clear();
  return saidRefusals.insert(key + path).second;
}

}  // namespace

ReplacementFile::ReplacementFile(const std::string& path, Log* log) : _path(path), _log(log) {}

ReplacementFile::~ReplacementFile() { discard(); }

bool ReplacementFile::open() {
  discard();
  // A link at the target that the walk follows (the operator's) stays: the
  // file it names is the one rewritten. Any other link is left alone.
  char target[PATH_MAX];
  if (!followedFilePath(_path.c_str(), target, sizeof target)) {
    const int saved = errno;
    // The reason names the refused link; the target itself is named once.
    const std::string reason = openErrorText(saved);
    const bool named = reason.compare(0, _path.size() + 1, _path + ":") == 0;
    const char* shown = named ? "" : _path.c_str();
    const char* separator = named ? "" : ": ";
    if (_log != nullptr) {
      Log::logf(_log, "ReplacementFile.open(), %s%s%s, left alone", shown, separator, reason.c_str());
    } else {
      printMsg("ReplacementFile.open(), %s%s%s, left alone\n", shown, separator, reason.c_str());
    }
    errno = saved;
    return false;
  }
  const char* name = nullptr;
  _folder = UniqueFd(openHoldingFolder(target, false, &name));
  if (!_folder.isOpen()) return false;
  _name = name;
  // The file replaced keeps its mode and owner: a rewrite never opens a
  // file to other users, nor hands it to another account. A second name of
  // a file that lives elsewhere too is no file of the hub's to copy them from.
  struct stat old;
  const bool replacing = fstatat(_folder.get(), _name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 &&
                         S_ISREG(old.st_mode) && old.st_nlink == 1;
  int fd = -1;
  for (int i = 0; i < kNameTries && fd < 0; ++i) {
    _tempName = "." + _name + "." + unguessableName(6);
    // A new file made in the folder's own descriptor: never through a link.
    fd = openat(_folder.get(), _tempName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    _tempName.clear();
    return false;
  }
  // A new file of the hub's is readable and writable by every program.
  struct stat made;
  const bool owned = !replacing || (fstat(fd, &made) == 0 &&
                                    ((made.st_uid == old.st_uid && made.st_gid == old.st_gid) ||
                                     fchown(fd, old.st_uid, old.st_gid) == 0));
  if (!owned) {
    // The hub as a service user over another account's file: leaving it
    // as it is beats giving it away.
    const int saved = errno;
    ::close(fd);
    unlinkat(_folder.get(), _tempName.c_str(), 0);
    _tempName.clear();
    if (firstRefusal(_path, old)) {
      const unsigned long uid = static_cast<unsigned long>(old.st_uid);
      const unsigned long gid = static_cast<unsigned long>(old.st_gid);
      // A file the hub no longer writes (the properties, a mirror): the
      // operator must see it whatever the print switch says.
      operatorNotice(_log, "ReplacementFile.open(), %s: owner %lu:%lu cannot be kept (%s), left alone",
                     _path.c_str(), uid, gid, std::strerror(saved));
    }
    errno = saved;
    return false;
  }
  const mode_t mode = replacing ? (old.st_mode & 0777) : 0666;
  if (fchmod(fd, mode) != 0 || (_file = fdopen(fd, "wb")) == nullptr) {
    const int saved = errno;
    ::close(fd);
    unlinkat(_folder.get(), _tempName.c_str(), 0);
    _tempName.clear();
    errno = saved;
    return false;
  }
  return true;
}

bool ReplacementFile::commit() {
  if (_file == nullptr) {
    errno = EBADF;
    return false;
  }
  bool ok = std::fflush(_file) == 0 && std::ferror(_file) == 0;
  int saved = ok ? 0 : errno;
  const bool closed = std::fclose(_file) == 0;  // close even after a failed write
  _file = nullptr;
  if (ok && !closed) {
    ok = false;
    saved = errno;
  }
  struct stat st;
  if (ok && fstatat(_folder.get(), _name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    // Not the hub's own file: replaced by the new one, never written through.
    const char* what = S_ISLNK(st.st_mode) ? "a link" : "not a regular file";
    if (_log != nullptr) {
      Log::logf(_log, "ReplacementFile.commit(), %s was %s: replaced", _path.c_str(), what);
    } else {
      printMsg("ReplacementFile.commit(), %s was %s: replaced\n", _path.c_str(), what);
    }
  }
  if (ok && renameat(_folder.get(), _tempName.c_str(), _folder.get(), _name.c_str()) != 0) {
    ok = false;
    saved = errno;
  }
  if (!ok) {
    unlinkat(_folder.get(), _tempName.c_str(), 0);
    _tempName.clear();
    _folder.reset();
    errno = saved != 0 ? saved : EIO;
    return false;
  }
  _tempName.clear();
  _folder.reset();
  return true;
}

void ReplacementFile::discard() {
  if (_file != nullptr) {
    std::fclose(_file);
    _file = nullptr;
  }
  if (!_tempName.empty() && _folder.isOpen()) unlinkat(_folder.get(), _tempName.c_str(), 0);
  _tempName.clear();
  _folder.reset();
}
