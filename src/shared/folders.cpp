#include "shared/folders.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <ftw.h>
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

EntryType entryType(const dirent* entry, const char* path) {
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
  if (lstat(path, &st) != 0) return EntryType::kOther;
  return typeOf(st);
}

// Deletes the entries of folderPath (which ends in '/') as pick(entry, path)
// types them: a file is removed, a folder removed only when empty, kOther
// kept. Hidden entries are never offered; at most kMaxEntries are looked at.
// The number of deletions tried, or -1 when the folder cannot be opened.
template <typename Pick>
int deleteEntries(const char* folderPath, Pick pick) {
  DIR* folder = opendir(folderPath);
  if (folder == nullptr) return -1;
  int count = 0;
  int seen = 0;
  while (const dirent* entry = readdir(folder)) {
    if (++seen > kMaxEntries) break;
    if (entry->d_name[0] == '.') continue;
    char path[476];
    formatCut(path, sizeof path, "%s%s", folderPath, entry->d_name);
    switch (pick(entry, path)) {
      case EntryType::kFile:
        std::remove(path);
        ++count;
        break;
      case EntryType::kFolder:
        rmdir(path);
        ++count;
        break;
      case EntryType::kOther:
        break;
    }
  }
  closedir(folder);
  return count;
}

// mkdir with the folder mode set explicitly, whatever the umask says.
int makeFolder(const char* path) {
  if (mkdir(path, 0777) != 0) return -1;
  chmod(path, 0777);
  return 0;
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

char* makeTempDirNamed(char* buf, std::size_t size, const char* suffix) {
  if (buf == nullptr || size == 0) return buf;
  const std::size_t cut = size < kTempDirSize ? size : kTempDirSize;
  // Two callers may draw the same number: only the one whose mkdir made the
  // last level owns the folder; the other draws again.
  for (int attempt = 0; attempt < 1000; ++attempt) {
    formatCut(buf, cut, "%s/tmp/zzz%d%s/", lxsuiteRoot, randomInt(32767), suffix);
    char parent[kTempDirSize];
    copyCut(parent, buf);
    const std::size_t len = std::strlen(parent);
    if (len > 0 && parent[len - 1] == '/') parent[len - 1] = '\0';
    makeDirs(parent, false);
    if (makeFolder(buf) == 0) return buf;
    if (errno != EEXIST) break;
  }
  printTimed("makeTempDir cannot create [%s]: %s", buf, std::strerror(errno));
  buf[0] = '\0';  // no caller may work in a folder that is not there
  return nullptr;
}

thread_local time_t treeCutoff;  // deleteTreeOlderThan's limit for its callback

int removeIfOld(const char* path, const struct stat* st, int flag, FTW* ftw) {
  if (ftw->level == 0) return 0;  // the walk's own root stays
  if (st->st_atime >= treeCutoff) return 0;
  if (flag == FTW_F && S_ISREG(st->st_mode)) {
    std::remove(path);
  } else if (flag == FTW_D) {
    rmdir(path);
  }
  return 0;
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

bool removeTree(const char* dir) {
  if (dir == nullptr) return false;
  DIR* folder = opendir(dir);
  if (folder == nullptr) return false;
  const std::size_t len = std::strlen(dir);
  const char* sep = len > 0 && dir[len - 1] == '/' ? "" : "/";
  int seen = 0;
  while (const dirent* entry = readdir(folder)) {
    if (++seen > kMaxRemoveEntries) break;
    if (entry->d_name[0] == '.') continue;
    char path[299];
    // An entry whose path does not fit stays: the cut text names another
    // entry, or the folder itself, which would recurse without end.
    if (!formatCut(path, sizeof path, "%s%s%s", dir, sep, entry->d_name)) continue;
    struct stat st;
    if (lstat(path, &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      removeTree(path);
    } else if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) {
      // A link goes itself; what it points to is not ours to remove.
      unlink(path);
    }
  }
  closedir(folder);
  return rmdir(dir) == 0;
}

char* makeTempDir(char* buf, std::size_t size) {
  return makeTempDirNamed(buf, size, "");
}

char* makeTempDirSuffix(char* buf, std::size_t size, const char* suffix) {
  return makeTempDirNamed(buf, size, suffix != nullptr ? suffix : "");
}

int listFiles(const std::string& dir, NameList& names, bool withPath, const std::string& suffix,
              int minAge, bool ageTest) {
  DIR* folder = opendir(dir.c_str());
  if (folder == nullptr) return 0;
  const bool slashEnd = !dir.empty() && dir.back() == '/';
  const time_t now = clockNowSeconds();
  int count = 0;
  int seen = 0;
  while (const dirent* entry = readdir(folder)) {
    if (++seen > kMaxEntries) break;
    const char* name = entry->d_name;
    if (name[0] == '.') continue;
    char path[kJoinPathSize];
    joinPath(path, dir.c_str(), name);
    const EntryType type = entryType(entry, path);
    if (type == EntryType::kFolder) {
      listFiles(dir + (slashEnd ? "" : "/") + name + "/", names, withPath, suffix, minAge, ageTest);
      continue;
    }
    if (type != EntryType::kFile) continue;
    if (!suffix.empty() && !endsWith(name, suffix.c_str())) continue;
    if (ageTest && minAge > 0) {
      // Looked up through dir followed directly by the name: callers pass
      // folders ending in '/'.
      struct stat st{};
      if (stat((dir + name).c_str(), &st) != 0) st = {};
      if (now - newestTime(st, true) < minAge) continue;
    }
    std::string listed = withPath ? dir + name : std::string(name);
    if (std::find(names.begin(), names.end(), listed) != names.end()) continue;
    names.push_back(std::move(listed));
    ++count;
  }
  closedir(folder);
  return count;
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
    count = deleteEntries(folderPath, [t](const dirent*, const char* path) {
      struct stat st;
      if (lstat(path, &st) != 0 || newestTime(st, false) >= t) return EntryType::kOther;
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
    count = deleteEntries(folderPath, [keyword](const dirent* entry, const char* path) {
      if (keyword != nullptr && std::strstr(entry->d_name, keyword) == nullptr) {
        return EntryType::kOther;
      }
      return entryType(entry, path);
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
  treeCutoff = clockNowSeconds() - minAgeSeconds;
  return nftw(dir, removeIfOld, 20, FTW_PHYS);
}

namespace {

constexpr int kMaxPurgeDepth = 32;  // folder levels below a purge root

// Last read or write of a file, whichever is later.
time_t lastUse(const struct stat& st) {
  return st.st_mtime > st.st_atime ? st.st_mtime : st.st_atime;
}

// One folder of purgeArchiveTree; folderPath ends in '/'. True when the
// folder holds nothing now.
bool purgeFolder(const char* folderPath, time_t cutoff, const char* const* endings, int endingCount,
                 int depth, int& removed) {
  DIR* folder = opendir(folderPath);
  if (folder == nullptr) return false;
  bool keptSomething = false;
  int seen = 0;
  while (const dirent* entry = readdir(folder)) {
    const char* name = entry->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    if (++seen > kMaxEntries || name[0] == '.') {
      keptSomething = true;  // hidden entries (the zip worker's among them) are not looked at
      continue;
    }
    char path[476];
    struct stat st;
    if (!formatCut(path, sizeof path, "%s%s", folderPath, name) || lstat(path, &st) != 0) {
      keptSomething = true;
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      char sub[478];
      const int removedBefore = removed;
      const bool empty = depth < kMaxPurgeDepth && formatCut(sub, sizeof sub, "%s/", path) &&
                         purgeFolder(sub, cutoff, endings, endingCount, depth + 1, removed);
      // A folder emptied now goes; one found empty goes once it is old, so
      // that a folder just made for a new file is not taken from its writer.
      if (empty && (removed > removedBefore || st.st_mtime < cutoff) && rmdir(path) == 0) {
        ++removed;
      } else {
        keptSomething = true;
      }
      continue;
    }
    bool ours = false;
    for (int i = 0; i < endingCount && !ours; ++i) ours = endsWith(name, endings[i]);
    if (S_ISREG(st.st_mode) && ours && lastUse(st) < cutoff && unlink(path) == 0) {
      ++removed;
    } else {
      keptSomething = true;
    }
  }
  closedir(folder);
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
  purgeFolder(folderPath, clockNowSeconds() - minAgeSeconds, endings, endingCount, 0, removed);
  return removed;
}
