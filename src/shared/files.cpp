#include "shared/files.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "shared/Clock.h"
#include "shared/UniqueFd.h"
#include "shared/folderWalk.h"
#include "shared/printing.h"

namespace {

constexpr int kMaxLineBytes = 1000;       // bytes a line reader takes per call
constexpr int kCopyBlock = 512;
constexpr int kMaxCopyBlocks = 30001;

int clampToInt(long long v) {
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

time_t newestTime(const struct stat& st, bool withAccess) {
  time_t t = st.st_mtime > st.st_ctime ? st.st_mtime : st.st_ctime;
  if (withAccess && st.st_atime > t) t = st.st_atime;
  return t;
}

// Closes fd and returns -1, errno as it was: the failure before it counts.
int closeKeepingErrno(int fd) {
  const int saved = errno;
  close(fd);
  errno = saved;
  return -1;
}

// Keeps fd when it is open on a regular file, and makes it blocking again;
// otherwise closes it and leaves -1 with errno EISDIR (a folder) or ENXIO
// (a FIFO, socket or device).
int keepRegularFile(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return closeKeepingErrno(fd);
  if (!S_ISREG(st.st_mode)) {
    close(fd);
    errno = S_ISDIR(st.st_mode) ? EISDIR : ENXIO;
    return -1;
  }
  const int status = fcntl(fd, F_GETFL);
  if (status >= 0) fcntl(fd, F_SETFL, status & ~O_NONBLOCK);
  return fd;
}

// Why this thread's latest openForWrite refused an existing file with
// EPERM ("a file of uid N, not the hub's", "a file with N links"); "" when
// it refused none.
thread_local char refusedFile[64] = "";

// Keeps fd, open on an existing regular file, only when it is the hub's own:
// owned by an account whose links the hub follows (root, the hub's user, the
// operator: a file an earlier run made under another of them stays usable)
// and with no other name. Another user may not make the hub write a file it
// did not make, by a hard link to it or a file of its own at a name the hub
// uses. Otherwise closes it: -1 with EPERM.
int keepOwnFile(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return closeKeepingErrno(fd);
  if (isHubOwnFile(st)) return fd;
  if (!isTrustedOwner(st.st_uid)) {
    std::snprintf(refusedFile, sizeof refusedFile, "a file of uid %lu, not the hub's",
                  static_cast<unsigned long>(st.st_uid));
  } else {
    std::snprintf(refusedFile, sizeof refusedFile, "a file with %lu links, not the hub's",
                  static_cast<unsigned long>(st.st_nlink));
  }
  close(fd);
  errno = EPERM;
  return -1;
}

FILE* streamOf(int fd, const char* mode) {
  if (fd < 0) return nullptr;
  FILE* f = fdopen(fd, mode);
  if (f == nullptr) closeKeepingErrno(fd);
  return f;
}

// A growing text for the line readers: starts at 120 bytes, doubles.
class LineText {
 public:
  LineText() : _data(static_cast<char*>(std::malloc(120))), _capacity(120) {}
  ~LineText() { std::free(_data); }
  LineText(const LineText&) = delete;
  LineText& operator=(const LineText&) = delete;

  bool ok() const { return _data != nullptr; }
  std::size_t length() const { return _length; }
  bool add(char c) {
    if (_length + 1 >= _capacity) {
      char* grown = static_cast<char*>(std::realloc(_data, _capacity * 2));
      if (grown == nullptr) return false;
      _data = grown;
      _capacity *= 2;
    }
    _data[_length++] = c;
    return true;
  }
  char* release() {
    _data[_length] = '\0';
    char* text = _data;
    _data = nullptr;
    return text;
  }

 private:
  char* _data;
  std::size_t _capacity;
  std::size_t _length = 0;
};

bool isLineChar(int c) {
  return c >= 32 && c <= 126;
}

}  // namespace

bool isHubOwnFile(const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_nlink == 1 && isTrustedOwner(st.st_uid);
}

int removeFile(const char* path) {
  const char* name = nullptr;
  const int folder = openHoldingFolder(path, false, &name);
  if (folder < 0) return -1;
  int result = unlinkat(folder, name, 0);
  int saved = errno;
  // A folder gives EISDIR or EPERM; a file refused for its rights keeps
  // that reason rather than the folder removal's "Not a directory".
  if (result != 0 && (saved == EISDIR || saved == EPERM)) {
    result = unlinkat(folder, name, AT_REMOVEDIR);
    if (result != 0 && errno != ENOTDIR) saved = errno;
  }
  close(folder);
  errno = saved;
  return result;
}

int openForWrite(const char* path, bool append) {
  // Never through a link: the hub writes as root into folders every user
  // may write to, where a link planted at a name it will use would make it
  // write wherever the link points. Non-blocking only while opening: a FIFO
  // planted there fails at once (no reader) instead of holding the caller's
  // thread for ever, or is refused below (a reader waits on it).
  refusedFile[0] = '\0';
  if (path == nullptr) {
    errno = EINVAL;
    return -1;
  }
  const int flags = O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | (append ? O_APPEND : 0);
  int fd = openWalked(path, flags | O_CREAT | O_EXCL, 0666);
  if (fd >= 0) {
    fchmod(fd, 0666);  // made by this call: the only file whose mode is set here
    return keepRegularFile(fd);
  }
  if (errno != EEXIST) return -1;
  fd = openWalked(path, flags, 0);  // emptied below, once it is known to be the hub's own file
  if (fd < 0) return -1;
  fd = keepRegularFile(fd);
  if (fd >= 0) fd = keepOwnFile(fd);
  if (fd >= 0 && !append && ftruncate(fd, 0) != 0) return closeKeepingErrno(fd);
  return fd;
}

FILE* fopenForWrite(const char* path, bool append) {
  return streamOf(openForWrite(path, append), append ? "ab" : "wb");
}

int openForRead(const char* path) {
  if (path == nullptr) {
    errno = EINVAL;
    return -1;
  }
  refusedFile[0] = '\0';
  // Reading a FIFO would wait for a writer; non-blocking, it opens at once
  // and is refused as not a regular file.
  const int fd = openWalked(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0);
  return fd < 0 ? -1 : keepRegularFile(fd);
}

FILE* fopenForRead(const char* path) { return streamOf(openForRead(path), "rb"); }

bool isRefusedEntry(int err) {
  return err == ELOOP || err == EISDIR || err == ENXIO || err == ENOTDIR ||
         (err == EPERM && refusedFile[0] != '\0');
}

const char* openErrorText(int err) {
  if (err == ELOOP) {
    // The link itself, when this thread's walk refused one.
    const char* link = lastRefusedLink();
    return link[0] != '\0' ? link : "a link, not followed";
  }
  if (err == ENOTDIR) return "not a folder on the way";
  if (err == EISDIR || err == ENXIO) return "not a regular file";
  if (err == EPERM && refusedFile[0] != '\0') return refusedFile;
  return std::strerror(err);
}

int fileAgeSeconds(const char* path) {
  struct stat st{};
  if (path == nullptr || !statWalked(path, &st)) st = {};
  return clampToInt(static_cast<long long>(clockNowSeconds()) - newestTime(st, true));
}

time_t fileMtime(const char* path) {
  struct stat st;
  if (path == nullptr || !statWalked(path, &st)) return 0;
  return st.st_mtime;
}

long fileSize(const char* path) {
  if (path == nullptr) return -1;
  FILE* f = fopenForRead(path);
  if (f == nullptr) return -1;
  long size = -1;
  if (std::fseek(f, 0, SEEK_END) == 0) size = std::ftell(f);
  std::fclose(f);
  return size;
}

bool isRegularFile(const char* path) {
  struct stat st;
  return path != nullptr && statWalked(path, &st) && S_ISREG(st.st_mode);
}

bool isDirectory(const char* path) {
  struct stat st;
  return path != nullptr && statWalked(path, &st) && S_ISDIR(st.st_mode);
}

bool setFileTime(const char* path, time_t t) {
  if (path == nullptr) return false;
  const timespec times[2] = {{t, 0}, {t, 0}};
  const char* name = nullptr;
  UniqueFd folder(openHoldingFolder(path, false, &name));
  if (!folder.isOpen()) return false;
  if (name[0] == '\0') return futimens(folder.get(), times) == 0;
  // Looked at without opening it for reading or writing: a FIFO or device
  // there is neither waited for nor woken.
  UniqueFd entry(openat(folder.get(), name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
  struct stat st;
  if (!entry.isOpen() || fstat(entry.get(), &st) != 0) return false;
  // A link gets its own times: what it points to is not touched.
  if (S_ISLNK(st.st_mode)) return utimensat(folder.get(), name, times, AT_SYMLINK_NOFOLLOW) == 0;
  // A second name of a file that lives elsewhere too (a hard link another
  // user placed) keeps the file's times, as do a FIFO and a device.
  const bool kept = S_ISDIR(st.st_mode) || (S_ISREG(st.st_mode) && st.st_nlink == 1);
  if (!kept) {
    errno = EPERM;
    return false;
  }
  char inFolder[40];
  std::snprintf(inFolder, sizeof inFolder, "/proc/self/fd/%d", entry.get());
  return utimensat(AT_FDCWD, inFolder, times, 0) == 0;
}

bool setFileAge(const char* path, int ageSeconds) {
  return setFileTime(path, clockNowSeconds() - ageSeconds);
}

bool isSameFile(FILE* open, const char* path) {
  if (open == nullptr || path == nullptr) return false;
  struct stat opened;
  struct stat named;
  return fstat(fileno(open), &opened) == 0 && statWalked(path, &named) && opened.st_dev == named.st_dev &&
         opened.st_ino == named.st_ino;
}

bool copyFile(const char* src, const char* dst) {
  if (src == nullptr || dst == nullptr) return false;
  FILE* in = fopenForRead(src);
  if (in == nullptr) {
    if (isRefusedEntry(errno)) {
      printMsg("copyFile(), %s: %s, left alone\n", src, openErrorText(errno));
    }
    return false;
  }
  // Opening the target empties it: a copy onto the source itself would
  // leave nothing to copy.
  if (isSameFile(in, dst)) {
    printMsg("Can't copy %s onto itself (%s)\n", src, dst);
    std::fclose(in);
    return false;
  }
  FILE* out = fopenForWrite(dst, false);
  if (out == nullptr) {
    if (isRefusedEntry(errno)) {
      printMsg("copyFile(), %s: %s, left alone\n", dst, openErrorText(errno));
    }
    std::fclose(in);
    return false;
  }
  char block[kCopyBlock];
  bool ok = true;
  for (int i = 0; i < kMaxCopyBlocks; ++i) {
    const std::size_t n = std::fread(block, 1, sizeof block, in);
    if (n == 0) break;
    if (std::fwrite(block, 1, n, out) < n) {
      ok = false;
      break;
    }
  }
  const bool readFailed = std::ferror(in) != 0;
  // Buffered bytes reach the device only here: a full disk shows up now.
  if (std::fflush(out) != 0 || std::ferror(out) != 0) ok = false;
  if (std::fclose(out) != 0) ok = false;
  std::fclose(in);
  if (!ok) printMsg("Can't write to %s\n", dst);
  if (!ok || readFailed) removeFile(dst);  // no half copy left behind
  return ok && !readFailed;
}

char* readFile(const char* path, long* size) {
  long ignored;
  if (size == nullptr) size = &ignored;
  *size = -1;
  if (path == nullptr || path[0] == '\0') return nullptr;
  FILE* f = fopenForRead(path);
  if (f == nullptr) return nullptr;
  long expected = -1;
  if (std::fseek(f, 0, SEEK_END) == 0) expected = std::ftell(f);
  if (expected < 0 || std::fseek(f, 0, SEEK_SET) != 0) {
    std::fclose(f);
    return nullptr;
  }
  if (expected == 0) {
    std::fclose(f);
    *size = 0;
    return nullptr;
  }
  char* buf = static_cast<char*>(std::malloc(static_cast<std::size_t>(expected) + 1));
  if (buf == nullptr) {
    std::fclose(f);
    return nullptr;
  }
  std::size_t got = 0;
  while (got < static_cast<std::size_t>(expected)) {
    const std::size_t n = std::fread(buf + got, 1, static_cast<std::size_t>(expected) - got, f);
    if (n == 0) break;
    got += n;
  }
  std::fclose(f);
  // A file that shrank since its size was taken gives what was really read.
  *size = static_cast<long>(got);
  if (got == 0) {
    std::free(buf);
    return nullptr;
  }
  buf[got] = '\0';
  return buf;
}

char* readLine(FILE* f) {
  if (f == nullptr) return nullptr;
  LineText text;
  if (!text.ok()) return nullptr;
  bool atEnd = false;
  for (int i = 0; i < kMaxLineBytes; ++i) {
    const int c = std::fgetc(f);
    if (c == EOF) {
      atEnd = true;
      break;
    }
    if (text.length() == 0 && (c == '\r' || c == '\n')) continue;
    if (!isLineChar(c)) break;
    if (!text.add(static_cast<char>(c))) break;
  }
  if (atEnd && text.length() == 0) return nullptr;
  return text.release();
}

char* readLineFromBuffer(const char* buf, int len, int* pos) {
  if (buf == nullptr || pos == nullptr || len <= 0 || *pos < 0 || *pos >= len) return nullptr;
  LineText text;
  if (!text.ok()) return nullptr;
  for (int i = 0; i < kMaxLineBytes; ++i) {
    if (*pos >= len) {
      *pos = -1;
      break;
    }
    const unsigned char c = static_cast<unsigned char>(buf[(*pos)++]);
    if (text.length() == 0 && (c == '\r' || c == '\n')) continue;
    if (!isLineChar(c)) break;
    if (!text.add(static_cast<char>(c))) break;
  }
  if (*pos >= len) *pos = -1;
  return text.release();
}
