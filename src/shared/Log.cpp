#include "shared/Log.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "shared/Clock.h"
#include "shared/calendar.h"
#include "shared/files.h"
#include "shared/fixedText.h"
#include "shared/folders.h"
#include "shared/hubGlobals.h"
#include "shared/printing.h"
#include "shared/safeName.h"

namespace {

constexpr int kPurgeEvery = 1000;           // writes counted before a purge (the 1002nd purges)
constexpr int kKeepSecondsPi = 172800;      // 2 days on the small card of run mode 2
constexpr int kKeepSeconds = 1209600;       // 14 days elsewhere

bool writeAll(int fd, const char* text, std::size_t length) {
  while (length > 0) {
    const ssize_t n = write(fd, text, length);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    text += n;
    length -= static_cast<std::size_t>(n);
  }
  return true;
}

void echo(const char* line) {
  if (printFlag.load() != 0 && line[0] != '\0') std::fputs(line, stdout);
}

// Where a formatted message goes: the three printf-style front ends differ
// only in this.
enum class Delivery { kBuffered, kVerboseOnly, kAtOnce };

void deliver(Log* log, Delivery how, const char* format, va_list args)
    __attribute__((format(printf, 3, 0)));

void deliver(Log* log, Delivery how, const char* format, va_list args) {
  if (log == nullptr) return;
  char message[Log::kLineSize];
  formatCutV(message, sizeof message, format, args);
  if (how == Delivery::kAtOnce) {
    log->println(message);
  } else {
    log->print(message, how == Delivery::kVerboseOnly);
  }
}

// Why name cannot be put into a file path, or null when it can. The names
// come from recorder codes: a '/' or ".." would lead out of the log folder,
// a control or non-ASCII byte would make a name nobody can type.
const char* unsafeNameReason(const char* name) {
  if (std::strchr(name, '/') != nullptr) return "holds a '/'";
  if (std::strstr(name, "..") != nullptr) return "holds \"..\"";
  for (const char* p = name; *p != '\0'; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c < 32 || c > 126) return "holds a byte outside printable ASCII";
  }
  return nullptr;
}

}  // namespace

Log::Log() = default;

Log::Log(const char* name) {
  init(name);
}

Log::~Log() {
  println(nullptr);
}

void Log::init(const char* name) {
  _fileOwner.store(nullptr);
  _lastLineTime.store(clockNowSeconds());
  _verbosity.store(0);
  _id.store(0);
  const char* refused = nullptr;
  {
    std::lock_guard<std::mutex> lock(_mutex);
    formatCut(_logDir, sizeof _logDir, "%slog/", baseDir);
    refused = setNameLocked(name);
    _pending[0] = '\0';
    _pendingLength = 0;
  }
  if (refused != nullptr) println(refused);
}

const char* Log::setNameLocked(const char* name) {
  if (name == nullptr) name = "log";
  const char* reason = unsafeNameReason(name);
  if (reason == nullptr) {
    copyCut(_name, name);
    return nullptr;
  }
  copyCut(_name, kSafeName);
  // The name is shown with its unsafe bytes as '?', so the line is safe too.
  char shown[kNameSize];
  printableCode(name, shown, sizeof shown);
  static thread_local char message[kLineSize];
  formatCut(message, sizeof message, "Log name [%s] refused (%s); writing as \"%s\"", shown,
            reason, kSafeName);
  printTimed("%s", message);
  return message;
}

void Log::setVerbose(int verbosity) {
  _verbosity.store(verbosity);
}

int Log::getVerbose() const {
  return _verbosity.load();
}

bool Log::isVerbose() const {
  return _verbosity.load() > 0;
}

void Log::setName(const char* name) {
  _fileOwner.store(nullptr);  // another name, another file
  const char* refused = nullptr;
  {
    std::lock_guard<std::mutex> lock(_mutex);
    refused = setNameLocked(name);
  }
  if (refused != nullptr) println(refused);
}

const char* Log::getName() const {
  return _name;
}

void Log::setId(uint32_t id) {
  _id.store(id);
}

const char* Log::getLogDir() {
  std::lock_guard<std::mutex> lock(_mutex);
  formatCut(_logDir, sizeof _logDir, "%slog/", baseDir);
  return _logDir;
}

int Log::secondsSinceLastLine() const {
  return static_cast<int>(clockNowSeconds() - _lastLineTime.load());
}

void Log::formatLine(char* out, const char* message) {
  if (message == nullptr) message = "";
  // One clock read gives both the second and its milliseconds, so a line
  // never shows the milliseconds of the next second.
  const int64_t micros = clockNowMicros();
  const time_t seconds = static_cast<time_t>(micros / 1000000);
  const int millis = static_cast<int>((micros % 1000000) / 1000);
  const int verbosity = _verbosity.load();
  char date[16] = "";
  char time[16] = "";
  {
    std::lock_guard<std::mutex> lock(timeMutex);
    tm utc;
    gmtimeSafe(&utc, seconds);
    _lastLineTime.store(seconds);
    if (verbosity > 0) strftime(date, sizeof date, "%Y%m%d", &utc);
    strftime(time, sizeof time, "%H%M%S", &utc);
  }
  if (verbosity > 0) {
    formatCut(out, kLineSize, "%s %s.%03d %08x %s\n", date, time, millis, _id.load(), message);
  } else {
    formatCut(out, kLineSize, "%s.%03d %s\n", time, millis, message);
  }
}

void Log::shareFileOf(Log* owner) {
  // Lines already pending here would land after the owner's later ones.
  println(nullptr);
  _fileOwner.store(owner == this ? nullptr : owner);
}

void Log::print(const char* message, bool verboseOnly) {
  const int verbosity = _verbosity.load();
  if (verboseOnly && verbosity < 1) return;
  Log* owner = _fileOwner.load();
  (owner != nullptr ? owner : this)->putLine(this, message, verbosity >= 2, true);
}

void Log::println(const char* message) {
  Log* owner = _fileOwner.load();
  (owner != nullptr ? owner : this)->putLine(this, message, true, false);
}

void Log::putLine(Log* from, const char* message, bool atOnce, bool countWrite) {
  char line[kLineSize] = "";
  {
    std::lock_guard<std::mutex> lock(_mutex);
    // Stamped under the lock of the Log that writes the file, so the lines
    // of every thread reach it in time order. formatLine takes timeMutex,
    // under which no Log is ever called.
    if (message != nullptr) from->formatLine(line, message);
    const std::size_t lineLength = std::strlen(line);
    // Fewer than 3 bytes would be left: write pending and the line now.
    if (_pendingLength + lineLength + 3 > kPendingSize || atOnce) {
      appendToFileLocked(line);
      if (countWrite && _writeCount > kPurgeEvery) {
        deleteFilesOlderThan(_logDir, runMode == kRunModePi ? kKeepSecondsPi : kKeepSeconds);
        _writeCount = 0;
      } else if (countWrite) {
        ++_writeCount;
      }
    } else {
      std::memcpy(_pending + _pendingLength, line, lineLength + 1);
      _pendingLength += lineLength;
    }
  }
  echo(line);
}

void Log::printVerbose(const char* text) {
  print(text, true);
}

void Log::appendToFile(const char* line) {
  std::lock_guard<std::mutex> lock(_mutex);
  appendToFileLocked(line);
}

void Log::appendToFileLocked(const char* line) {
  if (line == nullptr) line = "";
  // With nothing to write no file is opened, so a Log that never wrote (the
  // global one ends with the process) leaves no empty file behind.
  if (_pendingLength == 0 && line[0] == '\0') return;
  tm utc;
  nowUtcTm(&utc);
  formatCut(_logDir, sizeof _logDir, "%slog/", baseDir);
  formatCut(_filePath, sizeof _filePath, "%slog.%4d%02d%02d.%s.txt", _logDir, utc.tm_year + 1900,
            utc.tm_mon + 1, utc.tm_mday, _name);
  int fd = openForWrite(_filePath, true);
  int reason = errno;
  if (fd < 0) {
    const bool made = makeDirs(_filePath, false) == 0;
    const int madeReason = errno;
    fd = openForWrite(_filePath, true);
    reason = errno;
    // A folder that could not be made is the cause, not the open that followed.
    if (fd < 0 && reason == ENOENT && !made && madeReason != EEXIST) reason = madeReason;
  }
  if (fd < 0) {
    // Once until a write succeeds again: the hub's poll retries every second.
    if (!_writeFailed) std::printf("cannot write the log %s: %s\n", _filePath, std::strerror(reason));
    _writeFailed = true;
    return;  // pending waits for the next write
  }
  _writeFailed = false;
  if (writeAll(fd, _pending, _pendingLength)) {
    _pending[0] = '\0';
    _pendingLength = 0;
  }
  if (line[0] != '\0') writeAll(fd, line, std::strlen(line));
  close(fd);
}

void Log::logf(Log* log, const char* format, ...) {
  va_list args;
  va_start(args, format);
  deliver(log, Delivery::kBuffered, format, args);
  va_end(args);
}

void Log::logVerbose(Log* log, const char* format, ...) {
  va_list args;
  va_start(args, format);
  deliver(log, Delivery::kVerboseOnly, format, args);
  va_end(args);
}

void Log::logNow(Log* log, const char* format, ...) {
  va_list args;
  va_start(args, format);
  deliver(log, Delivery::kAtOnce, format, args);
  va_end(args);
}
