#include "archive/minuteJournal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "archive/minuteFiles.h"
#include "shared/Log.h"
#include "shared/files.h"
#include "shared/folderWalk.h"
#include "shared/folders.h"
#include "shared/hubGlobals.h"

namespace {

std::atomic<MinuteStepHook> stepHook{nullptr};

constexpr const char* kJournalPrefix = "minute.";
constexpr std::size_t kJournalSuffixLength = 6;  // the XXXXXX of mkstemp
constexpr std::size_t kJournalMaxBytes = 1024;   // a kind, a minute path and "end"

std::string journalDir() { return std::string(baseDir) + "zipwork/"; }

std::string folderOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash != std::string::npos ? path.substr(0, slash) : ".";
}

bool exists(const std::string& path) {
  struct stat st;
  return statWalked(path.c_str(), &st);
}

constexpr int kWorkFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
constexpr int kMaxWorkEntries = 1000;  // a work folder holds a handful

// A rename that never takes the place of an entry at to (EEXIST then). A
// file system that cannot promise it is looked at first instead.
int renameNoReplace(int fromFd, const char* from, int toFd, const char* to) {
  if (renameat2(fromFd, from, toFd, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  struct stat st;
  if (fstatat(toFd, to, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    errno = EEXIST;
    return -1;
  }
  return renameat(fromFd, from, toFd, to);
}

// Whether the folder open on fd may hold the hub's work: a folder of the
// hub's own user that no other account may write to. reason gets what it
// is otherwise.
bool isOwnWorkFolder(int fd, std::string& reason) {
  struct stat st;
  if (fstat(fd, &st) != 0) {
    reason = std::strerror(errno);
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    reason = "not a folder";
  } else if (st.st_uid != geteuid()) {
    reason = "a folder of uid " + std::to_string(st.st_uid);
  } else if ((st.st_mode & 022) != 0) {
    reason = "a folder others may write to";
  } else {
    return true;
  }
  return false;
}

// The names in the folder open on fd, '.' and '..' left out; false when
// it cannot be listed.
bool listNames(int fd, NameList& names) {
  const int listed = openat(fd, ".", kWorkFolderFlags);
  DIR* folder = listed >= 0 ? fdopendir(listed) : nullptr;
  if (folder == nullptr) {
    if (listed >= 0) ::close(listed);
    return false;
  }
  int seen = 0;
  while (const dirent* entry = readdir(folder)) {
    if (++seen > kMaxWorkEntries) break;
    const char* n = entry->d_name;
    if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'))) continue;
    names.push_back(n);
  }
  closedir(folder);
  return true;
}

// Removes what the work folder open on fd holds: its files, and the
// folders an earlier run made in it with their files. True when it is
// empty. It is the hub's own and no one else may write to it, so whatever
// it holds the hub put there.
bool emptyWorkFolder(int fd) {
  NameList names;
  if (!listNames(fd, names)) return false;
  for (const std::string& name : names) {
    struct stat st;
    if (fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISDIR(st.st_mode)) {
      unlinkat(fd, name.c_str(), 0);
      continue;
    }
    UniqueFd sub(openat(fd, name.c_str(), kWorkFolderFlags));
    NameList inner;
    if (!sub.isOpen() || !listNames(sub.get(), inner)) continue;
    for (const std::string& file : inner) unlinkat(sub.get(), file.c_str(), 0);
    unlinkat(fd, name.c_str(), AT_REMOVEDIR);
  }
  names.clear();
  return listNames(fd, names) && names.empty();
}

// The hidden work folder beside the minute that belongs to a journal suffix.
std::string workFolderFor(const std::string& minute, const std::string& suffix) {
  return folderOf(minute) + "/.minute." + suffix;
}

bool writeAll(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, data, n);
    if (w < 0 && errno == EINTR) continue;
    if (w == 0) errno = ENOSPC;  // nothing taken: a full disk, as the caller says it
    if (w <= 0) return false;
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

bool readSmall(const std::string& path, std::string& out) {
  out.clear();
  const int fd = openWalked(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK, 0);
  if (fd < 0) return false;
  char block[kJournalMaxBytes + 1];
  std::size_t got = 0;
  for (;;) {
    const ssize_t n = ::read(fd, block + got, sizeof block - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
    if (got == sizeof block) break;
  }
  ::close(fd);
  if (got > kJournalMaxBytes) return false;
  out.assign(block, got);
  return true;
}

// A journal as beginMinuteWork wrote it: "zip" or "dezip", the minute, "end",
// each on its own line. Anything else was cut short before its work began.
bool readJournal(const std::string& dir, const std::string& name, MinuteWork& out) {
  if (name.size() != std::strlen(kJournalPrefix) + kJournalSuffixLength ||
      name.compare(0, std::strlen(kJournalPrefix), kJournalPrefix) != 0) {
    return false;
  }
  std::string text;
  if (!readSmall(dir + name, text)) return false;
  const std::size_t kindEnd = text.find('\n');
  if (kindEnd == std::string::npos) return false;
  const std::string kind = text.substr(0, kindEnd);
  const std::size_t pathEnd = text.find('\n', kindEnd + 1);
  if (pathEnd == std::string::npos || text.compare(pathEnd + 1, std::string::npos, "end\n") != 0) {
    return false;
  }
  if (kind == "zip") {
    out.kind = MinuteWorkKind::kZip;
  } else if (kind == "dezip") {
    out.kind = MinuteWorkKind::kDezip;
  } else if (kind == "merge") {
    out.kind = MinuteWorkKind::kMerge;
  } else {
    return false;
  }
  out.minute = text.substr(kindEnd + 1, pathEnd - kindEnd - 1);
  if (out.minute.empty()) return false;
  out.journal = dir + name;
  out.work = workFolderFor(out.minute, name.substr(name.size() - kJournalSuffixLength));
  return true;
}

// Whether a zip's work folder says the zip was placed: "built" made, then
// "building" renamed to the zip, and no put-back begun. has(name) tells
// whether the work folder holds name.
template <typename Has>
bool zipWasPlaced(Has has) {
  return !has("restored") && has("built") && !has("building");
}

// The last element of a path.
std::string nameOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash != std::string::npos ? path.substr(slash + 1) : path;
}

// Whether the minute's folder was renamed away since the work began: the
// folder held is no longer the one at its path (another, or none).
bool movedAway(const MinuteWork& work) {
  if (work.began == nullptr || !work.began->isOpen()) return false;
  struct stat held;
  struct stat named;
  if (fstat(work.began->get(), &held) != 0) return false;
  const std::string folder = folderOf(work.minute) + "/";
  return !statWalked(folder.c_str(), &named) || named.st_dev != held.st_dev || named.st_ino != held.st_ino;
}

// The copy of head and then of the file tailPath (when not empty; a missing
// one adds nothing) to fd, flushed to disk and closed.
bool writeHeadAndTail(int fd, const std::string& head, const std::string& tailPath) {
  bool ok = writeAll(fd, head.data(), head.size());
  if (ok && !tailPath.empty()) {
    // The tail may be a minute's ".ms", in a folder open to every user: a
    // link or FIFO planted there is refused, not read.
    const int in = openForRead(tailPath.c_str());
    if (in < 0) {
      ok = errno == ENOENT;  // no tail: the head alone
    } else {
      char block[65536];
      for (;;) {
        const ssize_t n = ::read(in, block, sizeof block);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = false;
        if (n <= 0) break;
        if (!writeAll(fd, block, static_cast<std::size_t>(n))) {
          ok = false;
          break;
        }
      }
      ::close(in);
    }
  }
  if (ok) ok = ::fsync(fd) == 0;
  int error = ok ? 0 : errno;  // the failed step's reason, not the close's
  if (::close(fd) != 0 && ok) {
    ok = false;
    error = errno;
  }
  if (!ok) errno = error;
  return ok;
}

// A zip's work in a folder renamed away, settled through the folder it
// began in (our own, held by descriptor, whatever now lies at its name):
// unless the zip was placed, "restored" or else "taken" goes back as the
// minute's ".ms". False, logged, when records would be left in the work
// folder (the journal then stays for the next start).
bool settleMovedZip(const MinuteWork& work, Log* log) {
  const int folder = work.began->get();
  const std::string minuteName = nameOf(work.minute);
  const auto has = [&work](const char* name) { return workHas(work, name); };
  if (zipWasPlaced(has)) return true;
  // "restored" already holds the minute's late records; "taken" alone does
  // not, so it goes back only where no ".ms" was started since.
  const char* back = has("restored") ? "restored" : has("taken") ? "taken" : nullptr;
  if (back == nullptr) return true;
  const bool taken = std::strcmp(back, "taken") == 0;
  const int moved = taken ? renameNoReplace(work.dirFd(), back, folder, minuteName.c_str())
                          : renameat(work.dirFd(), back, folder, minuteName.c_str());
  if (moved != 0 && taken && errno == EEXIST) {
    Log::logf(log, "putTakenBack(), %s was moved away with a fresh .ms beside its records: they wait "
              "in %s for the next start", work.minute.c_str(), nameOf(work.work).c_str());
    return false;
  }
  if (moved != 0) {
    Log::logf(log, "putTakenBack(), cannot put %s back in its moved folder: %s", work.minute.c_str(),
              std::strerror(errno));
    return false;
  }
  ::fsync(folder);
  return true;
}

// Removes the emptied work folder from the folder it was made in, while
// its name there still holds it. One that another account renamed (and
// perhaps put a folder of its own at its name) stays where it was put,
// said on log; true then too, as nothing of the minute is left in it.
bool removeWorkFolder(const MinuteWork& work, Log* log) {
  const std::string name = nameOf(work.work);
  struct stat held;
  struct stat named;
  const bool ours = work.began != nullptr && work.began->isOpen() && fstat(work.dirFd(), &held) == 0 &&
                    fstatat(work.began->get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
                    named.st_dev == held.st_dev && named.st_ino == held.st_ino;
  if (!ours) {
    Log::logf(log, "endMinuteWork(), %s no longer names the work folder of %s: what stands there is left "
              "alone, and the emptied work folder stays where another account put it",
              work.work.c_str(), work.minute.c_str());
    return true;
  }
  if (unlinkat(work.began->get(), name.c_str(), AT_REMOVEDIR) != 0) return false;
  ::fsync(work.began->get());
  return true;
}

// What stands at the name of a journal's work folder, opened into work
// (MinuteWork::began and dir) when it is a work folder of ours. False,
// said on log, when something else stands there: it is left alone. True
// with no dir when there is nothing (or no folder of the minute).
bool openNamedWork(MinuteWork& work, Log* log) {
  const char* last = nullptr;
  auto began = std::make_shared<const UniqueFd>(openHoldingFolder(work.minute.c_str(), false, &last));
  if (!began->isOpen()) return true;  // no folder of the minute: nothing to settle
  work.began = began;
  UniqueFd dir(openat(began->get(), nameOf(work.work).c_str(), kWorkFolderFlags));
  std::string reason;
  if (!dir.isOpen()) {
    if (errno == ENOENT) return true;
    reason = errno == ELOOP ? "a link" : errno == ENOTDIR ? "not a folder" : std::strerror(errno);
  } else if (isOwnWorkFolder(dir.get(), reason)) {
    work.dir = std::make_shared<const UniqueFd>(std::move(dir));
    return true;
  }
  Log::logf(log, "recoverMinuteFiles(), %s is not the hub's work folder (%s): left alone", work.work.c_str(),
            reason.c_str());
  return false;
}

// A zip job: placed (only "taken" was left to remove) or undone.
bool recoverZip(const MinuteWork& work, Log* log) {
  if (work.dirFd() < 0) return true;  // nothing was taken yet, or all is settled
  const bool placed = zipWasPlaced([&work](const char* name) { return workHas(work, name); });
  if (placed) {
    if (workHas(work, "taken") && removeWorkFile(work, "taken") != 0) {
      Log::logf(log, "recoverMinuteFiles(), cannot remove %s: %s", work.file("taken").c_str(),
                std::strerror(errno));
      return false;
    }
    Log::logf(log, "recoverMinuteFiles(), %s: its zip had been placed", work.minute.c_str());
    return true;
  }
  const bool anything = workHas(work, "taken") || workHas(work, "restored");
  if (!putTakenBack(work, log)) return false;
  if (anything) {
    Log::logf(log, "recoverMinuteFiles(), %s: records of an unfinished zip put back",
              work.minute.c_str());
  }
  return true;
}

// A dezip: while the zip is there the minute's files were never changed;
// once it is gone, "restored" is the whole minute and goes in place.
bool recoverDezip(const MinuteWork& work, Log* log) {
  if (work.dirFd() < 0) return true;
  char zipPath[kMinuteZipPathSize];
  if (!minuteZipPath(work.minute.c_str(), zipPath) || exists(zipPath)) return true;
  if (!workHas(work, "restored")) return true;
  if (moveOutOfWork(work, "restored", work.minute.c_str(), true) != 0) {
    Log::logf(log, "recoverMinuteFiles(), cannot place %s: %s", work.minute.c_str(),
              std::strerror(errno));
    return false;
  }
  syncToDisk(folderOf(work.minute));
  minuteStep("recover.dezipPlaced");
  Log::logf(log, "recoverMinuteFiles(), %s: an unfinished dezip completed", work.minute.c_str());
  return true;
}

// A merge: placed once "merged" is gone, else undone.
bool recoverMerge(const MinuteWork& work, Log* log) {
  if (work.dirFd() < 0) return true;
  if (workHas(work, "merged")) {
    if (!putMergeBack(work, log)) return false;
    Log::logf(log, "recoverMinuteFiles(), %s: an unfinished merge undone", work.minute.c_str());
    return true;
  }
  if (workHas(work, "zip") || workHas(work, "held")) {
    Log::logf(log, "recoverMinuteFiles(), %s: its merged minute had been placed",
              work.minute.c_str());
  }
  return true;  // endMinuteWork removes what the placed minute holds anyway
}

}  // namespace

bool workHas(const MinuteWork& work, const char* name) {
  struct stat st;
  return work.dirFd() >= 0 && fstatat(work.dirFd(), name, &st, AT_SYMLINK_NOFOLLOW) == 0;
}

bool writeWorkFile(const MinuteWork& work, const char* name, const std::string& head,
                   const std::string& tailPath) {
  const int dir = work.dirFd();
  if (dir < 0) {
    errno = EBADF;
    return false;
  }
  unlinkat(dir, name, 0);  // ours, from a step cut short: the file is made anew
  const int fd = openat(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0666);
  if (fd < 0) return false;
  fchmod(fd, 0666);
  if (writeHeadAndTail(fd, head, tailPath)) return true;
  const int error = errno;
  unlinkat(dir, name, 0);
  errno = error;
  return false;
}

bool readWorkFile(const MinuteWork& work, const char* name, std::string& out) {
  out.clear();
  UniqueFd fd(openat(work.dirFd(), name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  struct stat st;
  if (!fd.isOpen() || fstat(fd.get(), &st) != 0) return false;
  if (!S_ISREG(st.st_mode)) {
    errno = ENXIO;
    return false;
  }
  char block[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), block, sizeof block);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    out.append(block, static_cast<std::size_t>(n));
  }
}

int moveIntoWork(const char* path, const MinuteWork& work, const char* name) {
  const char* last = nullptr;
  UniqueFd folder(openHoldingFolder(path, false, &last));
  if (!folder.isOpen()) return -1;
  return renameNoReplace(folder.get(), last, work.dirFd(), name);
}

int moveOutOfWork(const MinuteWork& work, const char* name, const char* path, bool replace) {
  const char* last = nullptr;
  UniqueFd folder(openHoldingFolder(path, false, &last));
  if (!folder.isOpen()) return -1;
  return replace ? renameat(work.dirFd(), name, folder.get(), last)
                 : renameNoReplace(work.dirFd(), name, folder.get(), last);
}

int renameInWork(const MinuteWork& work, const char* from, const char* to) {
  return renameNoReplace(work.dirFd(), from, work.dirFd(), to);
}

int removeWorkFile(const MinuteWork& work, const char* name) { return unlinkat(work.dirFd(), name, 0); }

bool syncWork(const MinuteWork& work) { return work.dirFd() >= 0 && ::fsync(work.dirFd()) == 0; }

bool putMergeBack(const MinuteWork& work, Log* log) {
  if (workHas(work, "zip")) {
    char zipPath[kMinuteZipPathSize];
    if (!minuteZipPath(work.minute.c_str(), zipPath) || moveOutOfWork(work, "zip", zipPath, false) != 0) {
      Log::logf(log, "putMergeBack(), cannot put the zip of %s back: %s", work.minute.c_str(),
                std::strerror(errno));
      return false;
    }
    syncToDisk(folderOf(work.minute));
    minuteStep("unmerge.zipBack");
  }
  if (workHas(work, "held")) {
    if (moveOutOfWork(work, "held", work.minute.c_str(), false) != 0) {
      Log::logf(log, "putMergeBack(), cannot put %s back: %s", work.minute.c_str(),
                std::strerror(errno));
      return false;
    }
    syncToDisk(folderOf(work.minute));
    minuteStep("unmerge.heldBack");
  }
  return true;
}

bool readWhole(const std::string& path, std::string& out) {
  out.clear();
  FILE* f = fopenForRead(path.c_str());
  if (f == nullptr) return false;
  char block[65536];
  std::size_t n;
  while ((n = std::fread(block, 1, sizeof block, f)) > 0) out.append(block, n);
  const bool ok = std::ferror(f) == 0;
  std::fclose(f);
  return ok;
}

bool syncToDisk(const std::string& path) {
  // Through the walker: a link or FIFO swapped in for the folder is not synced.
  const int fd = openWalked(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK, 0);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

bool writeJoined(const std::string& path, const std::string& head, const std::string& tailPath) {
  // Walked, so neither a folder on the way nor the file itself is followed;
  // only a regular file is written.
  int fd = openWalked(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0666);
  struct stat st;
  if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
    ::close(fd);
    fd = -1;
  }
  if (fd < 0) return false;
  fchmod(fd, 0666);
  const bool ok = writeHeadAndTail(fd, head, tailPath);
  if (!ok) {
    const int error = errno;  // the failed step's reason; the removal's walk would change errno
    removeFile(path.c_str());
    errno = error;
  }
  return ok;
}

bool beginMinuteWork(MinuteWorkKind kind, const char* minutePath, MinuteWork& out, Log* log,
                     std::string* why) {
  // The step that failed, said once: in the caller's line or here.
  const auto say = [&](const std::string& step, int error) {
    if (why != nullptr) {
      *why = step;
    } else {
      Log::logf(log, "beginMinuteWork(), %s; %s left alone", step.c_str(), minutePath);
    }
    errno = error;  // the caller's reason
    return false;
  };
  if (minutePath == nullptr || minutePath[0] == '\0' || std::strchr(minutePath, '\n') != nullptr) {
    return say("a minute path that a journal cannot hold", EINVAL);
  }
  const std::string dir = journalDir();
  std::string journal = dir + kJournalPrefix + "XXXXXX";
  int fd = mkostemp(&journal[0], O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    // The journal names files the next start renames: ours alone, its mode
    // set through its own descriptor.
    const int folder = openFolder(dir.c_str(), true);
    if (folder >= 0) {
      fchmod(folder, 0700);
      ::close(folder);
    }
    journal = dir + kJournalPrefix + "XXXXXX";
    fd = mkostemp(&journal[0], O_CLOEXEC);
  }
  if (fd < 0) {
    const int error = errno;
    return say("cannot write a journal in " + dir + ": " + std::strerror(error), error);
  }
  const std::string text =
      std::string(kind == MinuteWorkKind::kZip     ? "zip\n"
                  : kind == MinuteWorkKind::kDezip ? "dezip\n"
                                                   : "merge\n") +
      minutePath + "\nend\n";
  bool ok = text.size() <= kJournalMaxBytes && writeAll(fd, text.data(), text.size()) &&
            ::fsync(fd) == 0;
  int error = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    error = errno;
  }
  if (!ok) {
    removeFile(journal.c_str());
    return say("cannot write the journal " + journal + ": " + std::strerror(error), error);
  }
  syncToDisk(dir);
  out.kind = kind;
  out.minute = minutePath;
  out.journal = journal;
  out.work = workFolderFor(out.minute, journal.substr(journal.size() - kJournalSuffixLength));
  const std::string workName = nameOf(out.work);
  const char* last = nullptr;
  out.began = std::make_shared<const UniqueFd>(openHoldingFolder(minutePath, false, &last));
  if (!out.began->isOpen() || mkdirat(out.began->get(), workName.c_str(), 0755) != 0) {
    error = errno;
    removeFile(journal.c_str());
    return say("cannot make the work folder " + out.work + ": " + std::strerror(error), error);
  }
  minuteStep("work.made");
  // Whatever stands at its name now is what the work would go through:
  // only the empty folder of ours just made is taken.
  UniqueFd made(openat(out.began->get(), workName.c_str(), kWorkFolderFlags));
  std::string reason;
  NameList held;
  if (!made.isOpen()) {
    reason = errno == ELOOP ? "a link" : errno == ENOTDIR ? "not a folder" : std::strerror(errno);
  } else if (isOwnWorkFolder(made.get(), reason)) {
    if (!listNames(made.get(), held)) {
      reason = std::strerror(errno);
    } else if (!held.empty()) {
      reason = "a folder that holds files";
    }
  }
  if (!reason.empty()) {
    removeFile(journal.c_str());
    return say("the work folder " + out.work + " was exchanged for " + reason + ": left alone", EPERM);
  }
  fchmod(made.get(), 0755);  // whatever the umask
  out.dir = std::make_shared<const UniqueFd>(std::move(made));
  return true;
}

void endMinuteWork(const MinuteWork& work, Log* log) {
  if (work.dirFd() >= 0) {
    // Renamed away while the work went on: settled where it lies now.
    if (movedAway(work) && (work.kind != MinuteWorkKind::kZip || !settleMovedZip(work, log))) return;
    // Whatever stays keeps the journal, so the next start tries again.
    if (!emptyWorkFolder(work.dirFd()) || !removeWorkFolder(work, log)) return;
  }
  minuteStep("work.cleared");
  removeFile(work.journal.c_str());
  syncToDisk(folderOf(work.journal));
}

bool putTakenBack(const MinuteWork& work, Log* log) {
  if (movedAway(work)) return work.kind == MinuteWorkKind::kZip && settleMovedZip(work, log);
  if (!workHas(work, "restored")) {
    if (!workHas(work, "taken")) return true;
    // No record came meanwhile: the taken file simply goes back.
    if (moveOutOfWork(work, "taken", work.minute.c_str(), false) == 0) {
      syncToDisk(folderOf(work.minute));
      minuteStep("restore.renamed");
      return true;
    }
    if (errno != EEXIST) {
      Log::logf(log, "putTakenBack(), cannot put %s back: %s", work.minute.c_str(),
                std::strerror(errno));
      return false;
    }
    // Late records started a fresh ".ms": the taken records go in front.
    // "restored" stands for the joined minute until it is in place, so a
    // repeat after a kill never joins twice.
    std::string head;
    if (!readWorkFile(work, "taken", head) || !writeWorkFile(work, "restored.part", head, work.minute) ||
        renameInWork(work, "restored.part", "restored") != 0) {
      Log::logf(log, "putTakenBack(), cannot join %s to %s: %s", work.file("taken").c_str(),
                work.minute.c_str(), std::strerror(errno));
      removeWorkFile(work, "restored.part");
      return false;
    }
    syncWork(work);
    minuteStep("restore.joined");
  }
  if (workHas(work, "taken")) {
    if (removeWorkFile(work, "taken") != 0) {
      Log::logf(log, "putTakenBack(), cannot remove %s: %s", work.file("taken").c_str(),
                std::strerror(errno));
      return false;
    }
    syncWork(work);
    minuteStep("restore.takenRemoved");
  }
  if (moveOutOfWork(work, "restored", work.minute.c_str(), true) != 0) {
    Log::logf(log, "putTakenBack(), cannot place %s: %s", work.minute.c_str(),
              std::strerror(errno));
    return false;
  }
  syncToDisk(folderOf(work.minute));
  minuteStep("restore.placed");
  return true;
}

int recoverMinuteFiles(Log* log) {
  const std::string dir = journalDir();
  const int folderFd = openFolder(dir.c_str(), false);
  DIR* folder = folderFd >= 0 ? fdopendir(folderFd) : nullptr;
  if (folder == nullptr) {
    if (folderFd >= 0) ::close(folderFd);
    return 0;
  }
  NameList names;
  while (const dirent* entry = readdir(folder)) {
    if (entry->d_name[0] != '.') names.push_back(entry->d_name);
  }
  closedir(folder);
  int settled = 0;
  for (const std::string& name : names) {
    MinuteWork work;
    if (!readJournal(dir, name, work)) {
      // Cut short before its work folder was made: nothing to settle.
      Log::logf(log, "recoverMinuteFiles(), %s%s was cut short before its work began: removed",
                dir.c_str(), name.c_str());
      removeFile((dir + name).c_str());
      continue;
    }
    if (!openNamedWork(work, log)) {
      // Not ours to settle: what another account put at its name stays,
      // and the journal goes with its line.
      removeFile(work.journal.c_str());
      continue;
    }
    const bool done = work.kind == MinuteWorkKind::kZip     ? recoverZip(work, log)
                      : work.kind == MinuteWorkKind::kDezip ? recoverDezip(work, log)
                                                            : recoverMerge(work, log);
    if (!done) continue;  // kept for the next start; the records wait in its work folder
    endMinuteWork(work, log);
    ++settled;
  }
  return settled;
}

void setMinuteStepHookForTest(MinuteStepHook hook) { stepHook.store(hook); }

void minuteStep(const char* step) {
  const MinuteStepHook hook = stepHook.load();
  if (hook != nullptr) hook(step);
}
