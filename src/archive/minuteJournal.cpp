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
#include "shared/walkedEntries.h"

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

// A work folder is only ever one we made: a link there is not followed.
bool isWorkFolder(const std::string& path) {
  struct stat st;
  return statWalked(path.c_str(), &st) && S_ISDIR(st.st_mode);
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

// Whether work's folder was renamed away since the work began: the folder
// it began in holds its work folder, and the path names none or another.
bool movedAway(const MinuteWork& work) {
  if (work.began == nullptr || !work.began->isOpen()) return false;
  struct stat held;
  struct stat named;
  if (fstatat(work.began->get(), nameOf(work.work).c_str(), &held, AT_SYMLINK_NOFOLLOW) != 0) return false;
  return !statWalked(work.work.c_str(), &named) || named.st_dev != held.st_dev || named.st_ino != held.st_ino;
}

// A zip's work in a folder renamed away, settled through the folder it began
// in (our own, held by descriptor, whatever now lies at its name): unless
// the zip was placed, "restored" or else "taken" goes back as the minute's
// ".ms"; with clear, the work folder then goes. False, logged, when records
// would be left in it (the journal then stays for the next start).
bool settleMovedZip(const MinuteWork& work, bool clear, Log* log) {
  const int folder = work.began->get();
  const std::string workName = nameOf(work.work);
  const std::string minuteName = nameOf(work.minute);
  UniqueFd dir(openat(folder, workName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.isOpen()) return errno == ENOENT;
  const auto has = [&dir](const char* name) {
    struct stat st;
    return fstatat(dir.get(), name, &st, AT_SYMLINK_NOFOLLOW) == 0;
  };
  struct stat st;
  const bool minuteThere = fstatat(folder, minuteName.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  if (!zipWasPlaced(has)) {
    // "restored" already holds the minute's late records; "taken" alone
    // does not, so it goes back only where no ".ms" was started since.
    const char* back = has("restored") ? "restored" : has("taken") ? "taken" : nullptr;
    if (back != nullptr && (std::strcmp(back, "taken") == 0 && minuteThere)) {
      Log::logf(log, "putTakenBack(), %s was moved away with a fresh .ms beside its records: they wait "
                "in %s for the next start", work.minute.c_str(), workName.c_str());
      return false;
    }
    if (back != nullptr && renameat(dir.get(), back, folder, minuteName.c_str()) != 0) {
      Log::logf(log, "putTakenBack(), cannot put %s back in its moved folder: %s", work.minute.c_str(),
                std::strerror(errno));
      return false;
    }
    if (back != nullptr) ::fsync(folder);
  }
  if (!clear) return true;
  unlinkat(dir.get(), ("m/" + minuteName).c_str(), 0);
  unlinkat(dir.get(), "m", AT_REMOVEDIR);
  for (const char* name : {"taken", "building", "built", "restored", "restored.part"}) {
    unlinkat(dir.get(), name, 0);
  }
  if (unlinkat(folder, workName.c_str(), AT_REMOVEDIR) != 0) {
    Log::logf(log, "endMinuteWork(), cannot remove %s from the moved folder of %s: %s", workName.c_str(),
              work.minute.c_str(), std::strerror(errno));
    return false;
  }
  ::fsync(folder);
  return true;
}

// A zip job: placed (only "taken" was left to remove) or undone.
bool recoverZip(const MinuteWork& work, Log* log) {
  if (!isWorkFolder(work.work)) return true;  // nothing was taken yet, or all is settled
  const std::string taken = work.file("taken");
  const bool placed = zipWasPlaced([&work](const char* name) { return exists(work.file(name)); });
  if (placed) {
    if (exists(taken) && removeFile(taken.c_str()) != 0) {
      Log::logf(log, "recoverMinuteFiles(), cannot remove %s: %s", taken.c_str(),
                std::strerror(errno));
      return false;
    }
    Log::logf(log, "recoverMinuteFiles(), %s: its zip had been placed", work.minute.c_str());
    return true;
  }
  const bool anything = exists(taken) || exists(work.file("restored"));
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
  if (!isWorkFolder(work.work)) return true;
  char zipPath[kMinuteZipPathSize];
  if (!minuteZipPath(work.minute.c_str(), zipPath) || exists(zipPath)) return true;
  const std::string restored = work.file("restored");
  if (!exists(restored)) return true;
  if (renameWalked(restored.c_str(), work.minute.c_str()) != 0) {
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
  if (!isWorkFolder(work.work)) return true;
  if (exists(work.file("merged"))) {
    if (!putMergeBack(work, log)) return false;
    Log::logf(log, "recoverMinuteFiles(), %s: an unfinished merge undone", work.minute.c_str());
    return true;
  }
  if (exists(work.file("zip")) || exists(work.file("held"))) {
    Log::logf(log, "recoverMinuteFiles(), %s: its merged minute had been placed",
              work.minute.c_str());
  }
  return true;  // endMinuteWork removes what the placed minute holds anyway
}

}  // namespace

bool putMergeBack(const MinuteWork& work, Log* log) {
  const std::string zip = work.file("zip");
  if (exists(zip)) {
    char zipPath[kMinuteZipPathSize];
    if (!minuteZipPath(work.minute.c_str(), zipPath) || exists(zipPath) ||
        renameWalked(zip.c_str(), zipPath) != 0) {
      Log::logf(log, "putMergeBack(), cannot put the zip of %s back: %s", work.minute.c_str(),
                std::strerror(errno));
      return false;
    }
    syncToDisk(folderOf(work.minute));
    minuteStep("unmerge.zipBack");
  }
  const std::string held = work.file("held");
  if (exists(held)) {
    if (exists(work.minute) || renameWalked(held.c_str(), work.minute.c_str()) != 0) {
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
  int error = ok ? 0 : errno;  // the failed step's reason; the removal's walk would change errno
  if (::close(fd) != 0 && ok) {
    ok = false;
    error = errno;
  }
  if (!ok) {
    removeFile(path.c_str());
    errno = error;
  }
  return ok;
}

bool beginMinuteWork(MinuteWorkKind kind, const char* minutePath, MinuteWork& out, Log* log) {
  if (minutePath == nullptr || minutePath[0] == '\0' || std::strchr(minutePath, '\n') != nullptr) {
    Log::logf(log, "beginMinuteWork(), a minute path that a journal cannot hold: left alone");
    return false;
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
    Log::logf(log, "beginMinuteWork(), cannot write a journal in %s: %s; %s left alone",
              dir.c_str(), std::strerror(error), minutePath);
    errno = error;  // the caller's reason
    return false;
  }
  const std::string text =
      std::string(kind == MinuteWorkKind::kZip     ? "zip\n"
                  : kind == MinuteWorkKind::kDezip ? "dezip\n"
                                                   : "merge\n") +
      minutePath + "\nend\n";
  bool ok = text.size() <= kJournalMaxBytes && writeAll(fd, text.data(), text.size()) &&
            ::fsync(fd) == 0;
  if (::close(fd) != 0) ok = false;
  if (ok) syncToDisk(dir);
  out.kind = kind;
  out.minute = minutePath;
  out.journal = journal;
  out.work = workFolderFor(out.minute, journal.substr(journal.size() - kJournalSuffixLength));
  if (ok && makeFolderWalked(out.work.c_str(), 0755) != 0) ok = false;
  if (ok) {
    const char* name = nullptr;
    out.began = std::make_shared<const UniqueFd>(openHoldingFolder(out.minute.c_str(), false, &name));
    // The work folder just made must lie in the folder held, or a rename
    // in between would leave it where the work cannot settle it.
    struct stat made;
    ok = out.began->isOpen() && fstatat(out.began->get(), nameOf(out.work).c_str(), &made, AT_SYMLINK_NOFOLLOW) == 0 &&
         !movedAway(out);
    if (!ok) {
      errno = EAGAIN;
      removeTree(out.work.c_str());
    }
  }
  if (!ok) {
    const int error = errno;
    Log::logf(log, "beginMinuteWork(), cannot start work on %s (%s): %s; it is left alone",
              minutePath, out.work.c_str(), std::strerror(error));
    removeFile(journal.c_str());
    errno = error;  // the caller's reason
    return false;
  }
  return true;
}

void endMinuteWork(const MinuteWork& work) {
  if (movedAway(work)) {
    // Renamed away while the work went on: settled where it lies now.
    if (work.kind != MinuteWorkKind::kZip || !settleMovedZip(work, true, nullptr)) return;
  } else if (isWorkFolder(work.work)) {
    removeTree(work.work.c_str());
    if (isWorkFolder(work.work)) return;  // the journal stays, so the next start tries again
  }
  minuteStep("work.cleared");
  removeFile(work.journal.c_str());
  syncToDisk(folderOf(work.journal));
}

bool putTakenBack(const MinuteWork& work, Log* log) {
  if (movedAway(work)) return work.kind == MinuteWorkKind::kZip && settleMovedZip(work, false, log);
  const std::string taken = work.file("taken");
  const std::string restored = work.file("restored");
  if (!exists(restored)) {
    if (!exists(taken)) return true;
    if (!exists(work.minute)) {
      // No record came meanwhile: the taken file simply goes back.
      if (renameWalked(taken.c_str(), work.minute.c_str()) != 0) {
        Log::logf(log, "putTakenBack(), cannot put %s back: %s", work.minute.c_str(),
                  std::strerror(errno));
        return false;
      }
      syncToDisk(folderOf(work.minute));
      minuteStep("restore.renamed");
      return true;
    }
    // Late records started a fresh ".ms": the taken records go in front.
    // "restored" stands for the joined minute until it is in place, so a
    // repeat after a kill never joins twice.
    std::string head;
    const std::string part = work.file("restored.part");
    if (!readWhole(taken, head) || !writeJoined(part, head, work.minute) ||
        renameWalked(part.c_str(), restored.c_str()) != 0) {
      Log::logf(log, "putTakenBack(), cannot join %s to %s: %s", taken.c_str(),
                work.minute.c_str(), std::strerror(errno));
      removeFile(part.c_str());
      return false;
    }
    syncToDisk(work.work);
    minuteStep("restore.joined");
  }
  if (exists(taken)) {
    if (removeFile(taken.c_str()) != 0) {
      Log::logf(log, "putTakenBack(), cannot remove %s: %s", taken.c_str(), std::strerror(errno));
      return false;
    }
    syncToDisk(work.work);
    minuteStep("restore.takenRemoved");
  }
  if (renameWalked(restored.c_str(), work.minute.c_str()) != 0) {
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
    const bool done = work.kind == MinuteWorkKind::kZip     ? recoverZip(work, log)
                      : work.kind == MinuteWorkKind::kDezip ? recoverDezip(work, log)
                                                            : recoverMerge(work, log);
    if (!done) continue;  // kept for the next start; the records wait in its work folder
    endMinuteWork(work);
    ++settled;
  }
  return settled;
}

void setMinuteStepHookForTest(MinuteStepHook hook) { stepHook.store(hook); }

void minuteStep(const char* step) {
  const MinuteStepHook hook = stepHook.load();
  if (hook != nullptr) hook(step);
}
