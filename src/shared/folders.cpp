#include "shared/folders.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "shared/Clock.h"
#include "shared/fixedText.h"
#include "shared/folderWalk.h"
#include "shared/printing.h"
#include "shared/randomNumbers.h"
#include "shared/textHelpers.h"
#include "shared/userFolders.h"

namespace {

constexpr int kMaxEntries = 9999;         // entries looked at per folder and call
constexpr int kMaxRemoveEntries = 1000;   // the same for removeTree
constexpr int kMaxTreeDepth = 64;         // folder levels below deleteTreeOlderThan's root

time_t newestTime(const struct stat& st, bool withAccess) {
  time_t t = st.st_mtime > st.st_ctime ? st.st_mtime : st.st_ctime;
  if (withAccess && st.st_atime > t) t = st.st_atime;
  return t;
}

// Type of a folder entry without following symbolic links.
enum class EntryType { kOther, kFile, kFolder };

EntryType typeOf(const struct stat& st) {
  if (S_ISREG(st.st_mode)) return EntryType::kFile;
  if (S_ISDIR(st.st_mode)) return EntryType::kFolder;
  return EntryType::kOther;
}

// Type of an entry of the folder open on folderFd, never following a link.
EntryType entryType(const dirent* entry, int folderFd) {
  switch (entry->d_type) {
    case DT_REG:
      return EntryType::kFile;
    case DT_DIR:
      return EntryType::kFolder;
    case DT_UNKNOWN:
      break;
    default:
      return EntryType::kOther;
  }
  struct stat st;
  if (fstatat(folderFd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return EntryType::kOther;
  return typeOf(st);
}

constexpr int kSubfolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;

// A listing of a folder held by descriptor; a listing that could not be
// opened yields nothing.
class Listing {
 public:
  explicit Listing(int fd) : _dir(fd >= 0 ? fdopendir(fd) : nullptr) {
    if (fd >= 0 && _dir == nullptr) close(fd);
  }
  ~Listing() {
    if (_dir != nullptr) closedir(_dir);
  }
  Listing(const Listing&) = delete;
  Listing& operator=(const Listing&) = delete;

  bool isOpen() const { return _dir != nullptr; }
  int fd() const { return dirfd(_dir); }
  const dirent* next() { return _dir != nullptr ? readdir(_dir) : nullptr; }

 private:
  DIR* _dir;
};

bool isDotOrDotDot(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// Deletes the entries of the folder at folderPath as pick(entry, folderFd)
// types them: a file is removed, a folder removed only when empty, kOther
// kept. Hidden entries are never offered; at most kMaxEntries are looked at.
// Every act is relative to the folder's descriptor. The number of deletions
// tried, or -1 when the folder cannot be opened.
template <typename Pick>
int deleteEntries(const char* folderPath, Pick pick) {
  Listing folder(openFolder(folderPath, false));
  if (!folder.isOpen()) return -1;
  int count = 0;
  int seen = 0;
  while (const dirent* entry = folder.next()) {
    if (++seen > kMaxEntries) break;
    if (entry->d_name[0] == '.') continue;
    switch (pick(entry, folder.fd())) {
      case EntryType::kFile:
        unlinkat(folder.fd(), entry->d_name, 0);
        ++count;
        break;
      case EntryType::kFolder:
        unlinkat(folder.fd(), entry->d_name, AT_REMOVEDIR);
        ++count;
        break;
      case EntryType::kOther:
        break;
    }
  }
  return count;
}

// Copies dir (cut at 219 characters) into folder with one trailing '/'.
// False when folder does not name dir: a cut text names some other folder
// (a parent, or a sibling with a shorter name) and an empty dir would name
// the root; the files there are not ours to purge.
bool folderWithSlash(char (&folder)[221], const char* dir) {
  if (dir == nullptr || dir[0] == '\0') {
    folder[0] = '\0';
    return false;
  }
  char cut[220];
  const bool whole = copyCut(cut, dir);
  const std::size_t len = std::strlen(cut);
  formatCut(folder, sizeof folder, "%s%s", cut, len > 0 && cut[len - 1] == '/' ? "" : "/");
  // A 220-character dir that ends in '/' loses only that '/', which comes back.
  return whole || (std::strlen(dir) == sizeof cut && dir[sizeof cut - 1] == '/');
}

std::atomic<RemovalLookHook> removalLookHook{nullptr};

constexpr std::size_t kWorkNameTailLength = 6;  // random letters after a work folder's number

char* makeTempDirNamed(char* buf, std::size_t size, const char* suffix) {
  if (buf == nullptr || size == 0) return buf;
  const std::size_t cut = size < kTempDirSize ? size : kTempDirSize;
  if (lxsuiteRoot[0] == '\0') {
    // "<empty>/tmp" is the system's own /tmp, never the hub's to re-mode.
    printTimed("makeTempDir cannot create a work folder: no user folder is set");
    buf[0] = '\0';
    return nullptr;
  }
  char parent[kTempDirSize];
  formatCut(parent, sizeof parent, "%s/tmp", lxsuiteRoot);
  // tmp/ is the hub's alone (0700; it is emptied at every start, so no other
  // program keeps anything there), and each work folder in it (0700) has a
  // name no one can take in advance.
  int failure = 0;
  const int tmp = openFolder(parent, true);
  struct stat st;
  if (tmp < 0) {
    failure = errno;
  } else if (fstat(tmp, &st) != 0 || st.st_uid != geteuid()) {
    failure = EPERM;
  } else if ((st.st_mode & 07777) != 0700) {
    fchmod(tmp, 0700);
  }
  for (int attempt = 0; failure == 0 && attempt < 1000; ++attempt) {
    char name[kTempDirSize];
    formatCut(name, sizeof name, "zzz%d%s.%s", randomInt(32767), suffix,
              unguessableName(kWorkNameTailLength).c_str());
    if (!formatCut(buf, cut, "%s/%s/", parent, name)) {
      failure = ENAMETOOLONG;
      break;
    }
    if (mkdirat(tmp, name, 0700) == 0) {
      close(tmp);
      return buf;
    }
    if (errno != EEXIST) failure = errno;
  }
  if (tmp >= 0) close(tmp);
  printTimed("makeTempDir cannot create [%s]: %s", buf, std::strerror(failure != 0 ? failure : EEXIST));
  buf[0] = '\0';  // no caller may work in a folder that is not there
  return nullptr;
}

// Removes the entries of the folder open on folderFd, and each subfolder
// with its own, never following a link (a link goes itself). pathLength is
// the length of the folder's path text: an entry whose path would pass 298
// characters stays, as it always has.
void removeEntries(int folderFd, std::size_t pathLength) {
  Listing folder(openat(folderFd, ".", kSubfolderFlags));
  int seen = 0;
  while (const dirent* entry = folder.next()) {
    if (++seen > kMaxRemoveEntries) break;
    const char* name = entry->d_name;
    if (name[0] == '.') continue;
    const std::size_t length = pathLength + 1 + std::strlen(name);
    if (length > 298) continue;
    struct stat st;
    if (fstatat(folder.fd(), name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      const RemovalLookHook hook = removalLookHook.load();
      if (hook != nullptr) hook(folder.fd(), name);
      const int sub = openat(folder.fd(), name, kSubfolderFlags);
      if (sub < 0) continue;  // swapped for something else since: left alone
      removeEntries(sub, length);
      close(sub);
      unlinkat(folder.fd(), name, AT_REMOVEDIR);
    } else if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) {
      // A link goes itself; what it points to is not ours to remove.
      unlinkat(folder.fd(), name, 0);
    }
  }
}

// One folder of deleteTreeOlderThan, open on folderFd: every entry is
// looked at, hidden ones too; a folder is tried for removal before what
// it holds is looked at.
void removeOldEntries(int folderFd, time_t cutoff, int depth) {
  Listing folder(openat(folderFd, ".", kSubfolderFlags));
  while (const dirent* entry = folder.next()) {
    const char* name = entry->d_name;
    if (isDotOrDotDot(name)) continue;
    struct stat st;
    if (fstatat(folder.fd(), name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(st.st_mode)) {
      if (st.st_atime < cutoff) unlinkat(folder.fd(), name, 0);
    } else if (S_ISDIR(st.st_mode)) {
      if (st.st_atime < cutoff && unlinkat(folder.fd(), name, AT_REMOVEDIR) == 0) continue;
      if (depth >= kMaxTreeDepth) continue;
      const int sub = openat(folder.fd(), name, kSubfolderFlags);
      if (sub < 0) continue;
      removeOldEntries(sub, cutoff, depth + 1);
      close(sub);
    }
  }
}

}  // namespace

int makeDirs(const char* path, bool isDir) {
  char text[255];
  copyCut(text, path);
  std::size_t len = std::strlen(text);
  if (!isDir) {
    char* slash = std::strrchr(text, '/');
    if (slash == nullptr) return 0;
    *slash = '\0';
  } else if (len > 0 && (text[len - 1] == '/' || text[len - 1] == '\\')) {
    text[len - 1] = '\0';
  }
  len = std::strlen(text);
  if (len == 0) return 0;
  // A first element of one or two characters ("C:", ".") is never made:
  // it must be there already.
  const char* firstSlash = std::strchr(text + 1, '/');
  if (firstSlash != nullptr && firstSlash - text <= 2) {
    const std::string first(text, static_cast<std::size_t>(firstSlash - text));
    struct stat st;
    if (!statWalked(first.c_str(), &st)) return -1;
  }
  bool made = false;
  const int fd = openFolder(text, true, &made);
  if (fd < 0) return -1;
  close(fd);
  if (made) return 0;
  errno = EEXIST;
  return -1;
}

void makeDirsf(const char* format, ...) {
  char path[199];
  va_list args;
  va_start(args, format);
  formatCutV(path, sizeof path, format, args);
  va_end(args);
  makeDirs(path, false);
}

void joinPath(char* out, std::size_t size, const char* dir, const char* name) {
  if (out == nullptr || size == 0) return;
  if (dir == nullptr) dir = "";
  if (name == nullptr) name = "";
  const std::size_t len = std::strlen(dir);
  formatCut(out, size < kJoinPathSize ? size : kJoinPathSize, "%s%s%s", dir,
            len > 0 && dir[len - 1] == '/' ? "" : "/", name);
}

void setRemovalLookHookForTest(RemovalLookHook hook) { removalLookHook.store(hook); }

bool removeTree(const char* dir) {
  if (dir == nullptr || dir[0] == '\0') return false;
  std::string path(dir);
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const char* name = nullptr;
  const int holder = openHoldingFolder(path.c_str(), false, &name);
  if (holder < 0) return false;
  bool removed = false;
  struct stat st;
  if (fstatat(holder, name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) {
      // A link in place of the folder goes itself, never what it points to.
      removed = unlinkat(holder, name, 0) == 0;
    } else if (S_ISDIR(st.st_mode)) {
      const int folder = openat(holder, name, kSubfolderFlags);
      if (folder >= 0) {
        removeEntries(folder, path.size());
        close(folder);
        removed = unlinkat(holder, name, AT_REMOVEDIR) == 0;
      }
    }
  }
  close(holder);
  return removed;
}

char* makeTempDir(char* buf, std::size_t size) {
  return makeTempDirNamed(buf, size, "");
}

char* makeTempDirSuffix(char* buf, std::size_t size, const char* suffix) {
  return makeTempDirNamed(buf, size, suffix != nullptr ? suffix : "");
}

namespace {

// One folder of listFiles, open on folderFd and named dir.
int listFilesAt(int folderFd, const std::string& dir, NameList& names, bool withPath,
                const std::string& suffix, int minAge, bool ageTest, time_t now) {
  Listing folder(folderFd);
  if (!folder.isOpen()) return 0;
  const bool slashEnd = !dir.empty() && dir.back() == '/';
  int count = 0;
  int seen = 0;
  while (const dirent* entry = folder.next()) {
    if (++seen > kMaxEntries) break;
    const char* name = entry->d_name;
    if (name[0] == '.') continue;
    const EntryType type = entryType(entry, folder.fd());
    if (type == EntryType::kFolder) {
      listFilesAt(openat(folder.fd(), name, kSubfolderFlags),
                  dir + (slashEnd ? "" : "/") + name + "/", names, withPath, suffix, minAge, ageTest,
                  now);
      continue;
    }
    if (type != EntryType::kFile) continue;
    if (!suffix.empty() && !endsWith(name, suffix.c_str())) continue;
    if (ageTest && minAge > 0) {
      struct stat st{};
      if (fstatat(folder.fd(), name, &st, AT_SYMLINK_NOFOLLOW) != 0) st = {};
      if (now - newestTime(st, true) < minAge) continue;
    }
    std::string listed = withPath ? dir + name : std::string(name);
    if (std::find(names.begin(), names.end(), listed) != names.end()) continue;
    names.push_back(std::move(listed));
    ++count;
  }
  return count;
}

}  // namespace

int listFiles(const std::string& dir, NameList& names, bool withPath, const std::string& suffix,
              int minAge, bool ageTest) {
  return listFilesAt(openFolder(dir.c_str(), false), dir, names, withPath, suffix, minAge, ageTest,
                     clockNowSeconds());
}

int listFilesIn(const std::string& dir, NameList& names, bool withPath) {
  return listFiles(dir, names, withPath, "", 0, true);
}

bool hasFiles(const char* dir, const std::string& suffix) {
  NameList names;
  return listFiles(dir != nullptr ? dir : "", names, false, suffix, 0, true) > 0;
}

int deleteFilesBefore(const char* dir, time_t t) {
  char folderPath[221];
  int count = -1;  // a folder text that does not name dir is not opened
  if (folderWithSlash(folderPath, dir)) {
    count = deleteEntries(folderPath, [t](const dirent* entry, int folderFd) {
      struct stat st;
      if (fstatat(folderFd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
          newestTime(st, false) >= t) {
        return EntryType::kOther;
      }
      return typeOf(st);
    });
  }
  if (count < 0) {
    printTimed("deleteFilesBefore cannot open [%s]", folderPath);
    return 0;
  }
  return count;
}

int deleteFilesBeforeTime(const char* dir, time_t t) {
  if (dir == nullptr || std::strlen(dir) < 6) return 0;
  return deleteFilesBefore(dir, t);
}

int deleteFilesOlderThan(const char* dir, int ageSeconds) {
  if (dir == nullptr || std::strlen(dir) < 6) return 0;
  return deleteFilesBefore(dir, clockNowSeconds() - ageSeconds);
}

int deleteFilesWithKeyword(const char* dir, const char* keyword) {
  char folderPath[221];
  int count = -1;
  if (folderWithSlash(folderPath, dir)) {
    count = deleteEntries(folderPath, [keyword](const dirent* entry, int folderFd) {
      if (keyword != nullptr && std::strstr(entry->d_name, keyword) == nullptr) {
        return EntryType::kOther;
      }
      return entryType(entry, folderFd);
    });
  }
  if (count < 0) {
    printTimed("deleteFilesWithKeyword cannot open [%s]", folderPath);
    return 0;
  }
  return count;
}

int deleteTreeOlderThan(const char* dir, int minAgeSeconds) {
  if (minAgeSeconds < 1 || dir == nullptr) return 0;
  const int folder = openFolder(dir, false);
  if (folder < 0) return -1;
  removeOldEntries(folder, clockNowSeconds() - minAgeSeconds, 0);
  close(folder);
  return 0;
}

namespace {

constexpr int kMaxPurgeDepth = 32;  // folder levels below a purge root

// Last read or write of a file, whichever is later.
time_t lastUse(const struct stat& st) {
  return st.st_mtime > st.st_atime ? st.st_mtime : st.st_atime;
}

// One folder of purgeArchiveTree, open on folderFd. True when the folder
// holds nothing now.
bool purgeFolder(int folderFd, time_t cutoff, const char* const* endings, int endingCount,
                 int depth, int& removed) {
  Listing folder(folderFd);
  if (!folder.isOpen()) return false;
  bool keptSomething = false;
  int seen = 0;
  while (const dirent* entry = folder.next()) {
    const char* name = entry->d_name;
    if (isDotOrDotDot(name)) continue;
    if (++seen > kMaxEntries || name[0] == '.') {
      keptSomething = true;  // hidden entries (the zip worker's among them) are not looked at
      continue;
    }
    struct stat st;
    if (fstatat(folder.fd(), name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      keptSomething = true;
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      const int removedBefore = removed;
      const bool empty = depth < kMaxPurgeDepth &&
                         purgeFolder(openat(folder.fd(), name, kSubfolderFlags), cutoff, endings,
                                     endingCount, depth + 1, removed);
      // A folder emptied now goes; one found empty goes once it is old, so
      // that a folder just made for a new file is not taken from its writer.
      if (empty && (removed > removedBefore || st.st_mtime < cutoff) &&
          unlinkat(folder.fd(), name, AT_REMOVEDIR) == 0) {
        ++removed;
      } else {
        keptSomething = true;
      }
      continue;
    }
    bool ours = false;
    for (int i = 0; i < endingCount && !ours; ++i) ours = endsWith(name, endings[i]);
    if (S_ISREG(st.st_mode) && ours && lastUse(st) < cutoff && unlinkat(folder.fd(), name, 0) == 0) {
      ++removed;
    } else {
      keptSomething = true;
    }
  }
  return !keptSomething;
}

}  // namespace

int purgeArchiveTree(const char* dir, int minAgeSeconds, const char* const* endings,
                     int endingCount) {
  char folderPath[221];
  if (minAgeSeconds < 1 || endings == nullptr || endingCount < 1 || !folderWithSlash(folderPath, dir)) {
    return 0;
  }
  int removed = 0;
  purgeFolder(openFolder(folderPath, false), clockNowSeconds() - minAgeSeconds, endings, endingCount,
              0, removed);
  return removed;
}
