/*
 * Keeps one small file per minute still owed a zip, so that a restart can queue exactly those
 * minutes. noteOwedZip writes an entry as six lines ("owed", minute path, folder, eight-digit hex
 * serial, the channel codes joined by '|', "end"), flushes it and its folder to disk, and returns
 * its path. clearOwedZip removes the entry once the zip is done, and keepMissingMinuteOwed ages
 * out entries whose minute stays missing. queueOwedZips parses each entry back into a ZipJob for
 * the worker. Every access goes through openRecordFolder, which refuses a folder that is not the
 * effective user's alone.
 */
#include "archive/zipJournal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <unordered_set>

#include "archive/ZipJob.h"
#include "archive/ZipWorker.h"
#include "archive/minuteFiles.h"
#include "archive/minuteJournal.h"
#include "naming/ChannelNames.h"
#include "shared/Clock.h"
#include "shared/Log.h"
#include "shared/files.h"
#include "shared/fixedText.h"
#include "shared/folderWalk.h"
#include "shared/hubGlobals.h"
#include "shared/operatorNotice.h"

namespace {

// queueOwedZips reads only names of exactly this prefix plus kSuffixLength characters, so any
// other file in the folder is never opened.
constexpr const char* kEntryPrefix = "owed.";
constexpr std::size_t kSuffixLength = 6;
// readEntry refuses a larger file, and reads a whole entry into a stack block of this size.
constexpr std::size_t kEntryMaxBytes = 1024;  // a minute path, a recorderId, a serial, channels
// After this many random names that already exist, createEntry gives up with EEXIST.
constexpr int kNameTries = 100;               // names already taken before one is given up

// Every path noteOwedZip returns starts with this string; keepMissingMinuteOwed checks that prefix
// before taking the rest as the entry name.
std::string recordDir() { return std::string(baseDir) + "zipowed/"; }

// The record's folder, only when it is the hub's alone: the entries name
// files the hub zips and removes, so nobody else may put one there.
int openRecordFolder(bool create, std::string& why) {
  bool made = false;
  const std::string dir = recordDir();
  const int fd = openFolder(dir.c_str(), create, &made);
  if (fd < 0) {
    why = std::strerror(errno);
    return -1;
  }
  // made is true only when openFolder created the folder, and only then is its mode narrowed to
  // 0700; a folder found already there keeps its mode and must pass the check below.
  if (made) fchmod(fd, 0700);  // our own new folder; never one we found
  struct stat st;
  // The owner must be the effective user, and no group or other write bit (0022) may be set. errno
  // is set to EPERM because queueOwedZips stays silent only on ENOENT, so a refused folder gets
  // logged.
  if (fstat(fd, &st) != 0 || st.st_uid != geteuid() || (st.st_mode & 0022) != 0) {
    ::close(fd);
    why = "it is not the hub's alone";
    errno = EPERM;
    return -1;
  }
  return fd;
}

// Loops over partial writes and retries EINTR; a write of zero or an error ends with false.
bool writeAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t w = ::write(fd, text.data() + done, text.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    done += static_cast<std::size_t>(w);
  }
  return true;
}

// A new entry name in folder, created empty with mode 0600; -1 with errno.
int createEntry(int folder, std::string& name) {
  // Sixty-two letters: each random byte modulo 62 picks one, so byte 200 gives 200 % 62 = 14,
  // which is 'O'.
  static const char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  for (int i = 0; i < kNameTries; ++i) {
    unsigned char bytes[kSuffixLength];
    if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) return -1;
    name = kEntryPrefix;
    for (unsigned char b : bytes) name += kLetters[b % (sizeof kLetters - 1)];
    // O_EXCL makes a taken name fail with EEXIST instead of being reused, and O_NOFOLLOW refuses a
    // symbolic link placed at the name.
    const int fd = openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    // Any error other than EEXIST ends the tries at once, with errno kept for the caller.
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

bool fitsOneLine(const char* text, std::size_t maxLength) {
  // strnlen stops at maxLength + 1, so an overlong text is caught by length alone. Each field must
  // be non-empty and free of newlines, because it fills exactly one line of the entry.
  const std::size_t n = strnlen(text, maxLength + 1);
  return n > 0 && n <= maxLength && std::strchr(text, '\n') == nullptr;
}

// The next line of text from at (moved past it); false when there is none.
bool nextLine(const std::string& text, std::size_t& at, std::string& line) {
  // A last line without its '\n' counts as no line, so an entry cut off mid-line fails to parse.
  const std::size_t end = text.find('\n', at);
  if (end == std::string::npos) return false;
  line = text.substr(at, end - at);
  at = end + 1;
  return true;
}

bool endsWith(const std::string& text, const char* tail) {
  const std::size_t n = std::strlen(tail);
  return text.size() >= n && text.compare(text.size() - n, n, tail) == 0;
}

// An entry as noteOwedZip wrote it, into job; false for anything else.
bool parseEntry(const std::string& text, ZipJob& job) {
  std::size_t at = 0;
  std::string kind, path, folder, serial, channels, end;
  // There must be exactly six lines, with nothing after "end". This rejects every entry a kill cut
  // short before its last newline.
  if (!nextLine(text, at, kind) || !nextLine(text, at, path) || !nextLine(text, at, folder) ||
      !nextLine(text, at, serial) || !nextLine(text, at, channels) || !nextLine(text, at, end) ||
      at != text.size() || kind != "owed" || end != "end") {
    return false;
  }
  // Eight characters, as the "%08x" of noteOwedZip writes.
  if (path.empty() || !endsWith(path, ".ms") || folder.empty() || serial.size() != 8) return false;
  if (!copyCut(job.path, path.c_str()) || !copyCut(job.folder, folder.c_str())) return false;
  char* serialEnd = nullptr;
  job.serial = static_cast<uint32_t>(std::strtoul(serial.c_str(), &serialEnd, 16));
  // strtoul stops at the first non-hex character; the end must be the string's end, so "0000zz12",
  // which stops after four characters, is refused.
  if (serialEnd != serial.c_str() + serial.size()) return false;
  std::size_t from = 0;
  for (int slot = 0; slot < ChannelNames::kSlots; ++slot) {
    const bool last = slot + 1 == ChannelNames::kSlots;
    const std::size_t bar = channels.find('|', from);
    // Every slot but the last must end at a '|' and the last must find none, so a line with a bar
    // too few or too many fails.
    if (last != (bar == std::string::npos)) return false;  // exactly one code per slot
    const std::size_t to = last ? channels.size() : bar;
    if (!copyCut(job.channels.names[slot], channels.substr(from, to - from).c_str())) return false;
    from = to + 1;
  }
  return true;
}

// The whole entry name of folder, only a regular file of the hub's own;
// false when it is none or not whole.
bool readEntry(int folder, const char* name, std::string& text) {
  // O_NONBLOCK keeps a FIFO under an entry's name from blocking the open, O_NOFOLLOW refuses a
  // link, and S_ISREG below refuses anything but a regular file.
  const int fd = openat(folder, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  // A size of zero, which is what a kill between createEntry and the write leaves, is refused like
  // one above kEntryMaxBytes.
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
            st.st_size > 0 && static_cast<std::size_t>(st.st_size) <= kEntryMaxBytes;
  if (ok) {
    char block[kEntryMaxBytes];
    // One read of exactly st_size bytes; a short read fails the entry.
    const ssize_t n = ::read(fd, block, static_cast<std::size_t>(st.st_size));
    ok = n == st.st_size;
    if (ok) text.assign(block, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return ok;
}

}  // namespace

std::string noteOwedZip(const char* minutePath, const char* folder, uint32_t serial,
                        const ChannelNames& channels, Log* log) {
  char zipPath[kMinuteZipPathSize];
  // The limits are the ZipJob field sizes minus one, so parseEntry's copyCut of the same text
  // succeeds at the next start.
  if (minutePath == nullptr || !minuteZipPath(minutePath, zipPath) ||
      !fitsOneLine(minutePath, ZipJob::kPathSize - 1) || folder == nullptr ||
      !fitsOneLine(folder, ZipJob::kFolderSize - 1)) {
    return std::string();  // such a minute is never zipped: nothing is owed
  }
  std::string text = "owed\n";
  text += minutePath;
  text += "\n";
  text += folder;
  char serialText[9];
  // Always eight lowercase hex digits, e.g. 0x1a2b gives "00001a2b", matching parseEntry's length
  // check.
  formatCut(serialText, sizeof serialText, "%08x", static_cast<unsigned>(serial));
  text += std::string("\n") + serialText + "\n";
  // A default-constructed ChannelNames supplies the code for any slot whose own code would break
  // the line format.
  const ChannelNames placeholders;
  for (int slot = 0; slot < ChannelNames::kSlots; ++slot) {
    // A code holding the entry's own separators gives way to the placeholder.
    const char* name = channels.names[slot];
    if (std::strpbrk(name, "|\n") != nullptr) name = placeholders.names[slot];
    text += name;
    text += slot + 1 < ChannelNames::kSlots ? "|" : "\nend\n";
  }
  std::string why;
  // true: the first entry ever written creates the folder.
  const int dir = openRecordFolder(true, why);
  std::string name;
  int fd = -1;
  if (dir >= 0) {
    fd = createEntry(dir, name);
    if (fd < 0) why = std::strerror(errno);
  }
  // The entry must reach the disk before the caller writes the minute's first record. A failed
  // write, fsync or close removes the half-written file, so no empty entry is left behind.
  bool ok = fd >= 0 && writeAll(fd, text) && ::fsync(fd) == 0;
  if (fd >= 0 && ::close(fd) != 0) ok = false;
  if (fd >= 0 && !ok) {
    why = std::strerror(errno);
    unlinkat(dir, name.c_str(), 0);
  }
  // Flushing the folder makes the new entry's name itself durable, not just its contents.
  if (ok) fsync(dir);
  if (dir >= 0) ::close(dir);
  if (!ok) {
    Log::logf(log, "noteOwedZip(), cannot name %s as owed a zip in %s: %s; a stop before its zip "
              "leaves it unzipped", minutePath, recordDir().c_str(), why.c_str());
    return std::string();
  }
  minuteStep("owed.noted");
  // clearOwedZip and keepMissingMinuteOwed take this full path later.
  return recordDir() + name;
}

void clearOwedZip(const std::string& entry) {
  if (!entry.empty()) removeFile(entry.c_str());
}

bool keepMissingMinuteOwed(const std::string& entry, const char* minutePath, Log* log) {
  const std::string dir = recordDir();
  // Anything not inside recordDir, or with no name after it, counts as no entry and returns false.
  if (entry.size() <= dir.size() || entry.compare(0, dir.size(), dir) != 0) return false;
  const std::string name = entry.substr(dir.size());
  std::string why;
  const int folder = openRecordFolder(false, why);
  if (folder < 0) return false;
  const int fd = openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  struct stat st;
  bool kept = fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  const time_t now = clockNowSeconds();
  if (kept && st.st_mtime > now) {
    // Written under a clock since set back: its days count from now.
    const timespec times[2] = {{now, 0}, {now, 0}};
    futimens(fd, times);
  } else if (kept && now - st.st_mtime >= static_cast<time_t>(kOwedZipKeepDays) * 86400) {
    kept = false;
    unlinkat(folder, name.c_str(), 0);
    operatorNotice(log, "saveZip(), minute %s not found for %d days: no longer owed a zip", minutePath,
                   kOwedZipKeepDays);
  }
  if (fd >= 0) ::close(fd);
  ::close(folder);
  return kept;
}

int queueOwedZips(ZipWorker& worker, Log* log) {
  std::string why;
  const int fd = openRecordFolder(false, why);
  if (fd < 0) {
    // ENOENT means no minute was ever noted, so there is nothing to log.
    if (errno != ENOENT) {
      Log::logf(log, "queueOwedZips(), %s cannot be read: %s; no minute left by an earlier run is zipped",
                recordDir().c_str(), why.c_str());
    }
    return 0;
  }
  // closedir closes the descriptor it was given, so listing uses a duplicate while fd stays open
  // for readEntry and unlinkat.
  const int listFd = dup(fd);
  DIR* folder = listFd >= 0 ? fdopendir(listFd) : nullptr;
  if (folder == nullptr) {
    if (listFd >= 0) ::close(listFd);
    ::close(fd);
    return 0;
  }
  std::unordered_set<std::string> minutes;  // each minute once; at most kMaxStartMinutes
  int queued = 0;
  int removed = 0;
  bool more = false;
  const std::size_t prefixLength = std::strlen(kEntryPrefix);
  while (const dirent* entry = readdir(folder)) {
    const char* name = entry->d_name;
    if (std::strncmp(name, kEntryPrefix, prefixLength) != 0 ||
        std::strlen(name) != prefixLength + kSuffixLength) {
      continue;
    }
    // The limit counts distinct minutes queued. break leaves the entries not yet read in place.
    if (minutes.size() >= kMaxStartMinutes) {
      more = true;  // stays named for the next start
      break;
    }
    std::string text;
    auto job = std::make_unique<ZipJob>();
    if (!readEntry(fd, name, text) || !parseEntry(text, *job)) {
      // Cut short before its minute was written: nothing is owed for it.
      ++removed;
      unlinkat(fd, name, 0);
      continue;
    }
    // Of two entries naming one minute, the one read later is removed.
    if (!minutes.insert(job->path).second) {
      unlinkat(fd, name, 0);  // the minute is queued once, under its other entry
      continue;
    }
    // The worker gets the entry's path so that it can clear the entry once the zip is placed.
    job->owed = recordDir() + name;
    worker.pushLeftOver(std::move(job));
    ++queued;
  }
  closedir(folder);
  ::close(fd);
  if (removed > 0) {
    Log::logf(log, "queueOwedZips(), %d entries of %s were not whole: removed", removed,
              recordDir().c_str());
  }
  if (queued > 0) {
    Log::logf(log, "queueOwedZips(), %d minutes owed a zip are queued for it", queued);
  }
  if (more) {
    Log::logf(log, "queueOwedZips(), more than %zu minutes are owed a zip: the rest wait for the next start",
              kMaxStartMinutes);
  }
  return queued;
}
