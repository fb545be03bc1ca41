#include "shared/IO.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "shared/Clock.h"
#include "shared/Log.h"
#include "shared/files.h"
#include "shared/fixedText.h"
#include "shared/hubGlobals.h"
#include "shared/milliseconds.h"
#include "shared/printing.h"
#include "shared/walkedEntries.h"

namespace {

// The transport whose read thread is the calling thread, if any.
thread_local IO* readThreadOwner = nullptr;

constexpr int kReadPassMicros = 5017;       // the read thread's pause between passes
constexpr int kEmptyRingMicros = 20013;     // read's one wait on an empty ring
constexpr int kPassMicros = 4011;           // read's wait from the second pass on
constexpr int kLongPassMicros = 20123;      // added after the 100th pass
constexpr int kReadWaitTries = 200;         // about 2.8 s in all
constexpr int kBacklogWarning = 2500;       // bytes left in the ring worth a console line
constexpr std::size_t kDumpPathSize = 244;  // 243 characters

}  // namespace

IO::IO() : RingBuffer<unsigned char>(kRingCapacity) {
  copyCut(_name, "Uninited");
}

IO::~IO() {
  stopReadThread();
}

void IO::init() {}

bool IO::connect() {
  return false;
}

bool IO::isConnected() {
  return false;
}

void IO::close() {
  stopReadThread();
  _log.store(nullptr);
}

int IO::write(const uint8_t* buf, int n) {
  printTimed("IO.write.  why are we here? b=NULL? %d num=%d", buf != nullptr ? 1 : 0, n);
  return 0;
}

const char* IO::getName() {
  return _name;
}

bool IO::isReady() {
  return true;
}

void IO::setLog(Log* log) {
  std::lock_guard<std::mutex> lock(_logMutex);
  _log.store(log);
}

int IO::getLastError() {
  return _lastError.load();
}

void IO::poll() {
  if (_connected.load()) fillRing();
}

void IO::flushDevice() {}

int IO::readLoop() {
  log("ReadLoop start connected=%d", _connected.load() ? 1 : 0);
  while (_connected.load()) {
    poll();
    sleepMicros(kReadPassMicros);
  }
  return 0;
}

int IO::available() {
  return static_cast<int>(held());
}

int IO::readBuf(uint8_t* buf, int n) {
  if (n < 0) {
    printTimed("IO.read n=%d.  WHY?", n);
    return n;
  }
  const int got = static_cast<int>(take(buf, static_cast<uint32_t>(n)));
  const int left = available();
  if (left > kBacklogWarning) printTimed("[readBuf _pos=%d, n=%d]", left, got);
  return got;
}

int IO::read(uint8_t* buf, int n, int tries) {
  if (n <= 0) {
    printTimed("IO.read num=%d.  WHY?", n);
    return 0;
  }
  _lastError.store(0);
  if (!isConnected()) return -1;
  if (available() == 0) sleepMicros(kEmptyRingMicros);
  int got = 0;
  for (int pass = 1; pass <= tries; ++pass) {
    // A transport that went away during the wait brings nothing more.
    if (!_connected.load()) return got > 0 ? got : -1;
    const int r = readBuf(buf + got, n - got);
    if (r > 0) got += r;
    if (pass >= 2) {
      sleepMicros(kPassMicros);
      if (pass > 100) sleepMicros(kLongPassMicros);
    }
    if (got >= n) break;
  }
  return got;
}

int IO::readOnce(uint8_t* buf, int n) {
  return read(buf, n, 1);
}

int IO::readWait(uint8_t* buf, int n) {
  return read(buf, n, kReadWaitTries);
}

void IO::flush() {
  clear();
  flushDevice();
}

void IO::fillRing() {
  int n = bytesAvailable();
  if (!_connected.load() || n <= 0) return;
  const int free = static_cast<int>(room());
  if (n > free) n = free;
  if (n > kChunkSize) n = kChunkSize;
  // Asked even for 0 bytes when the ring is full: the device keeps them.
  const int got = readRaw(_readChunk, n);
  if (got <= 0) return;
  if (rawDump.load() != 0) dump(_readChunk, got);
  if (got > static_cast<int>(room())) return;  // the device broke its promise; dropped
  put(_readChunk, static_cast<uint32_t>(got));
}

void IO::log(const char* format, ...) {
  char text[Log::kLineSize];
  va_list args;
  va_start(args, format);
  formatCutV(text, sizeof text, format, args);
  va_end(args);
  std::lock_guard<std::mutex> lock(_logMutex);
  if (Log* log = _log.load()) Log::logNow(log, "%s", text);
}

const char* IO::timestamp() {
  const time_t now = clockNowSeconds();
  tm t{};
  gmtime_r(&now, &t);
  if (strftime(_timestamp, sizeof _timestamp, "%Y%m%d %H:%M:%S.00 ", &t) == 0) _timestamp[0] = '\0';
  return _timestamp;
}

void IO::setDump(bool on) {
  rawDump.store(on ? 1 : 0);
}

void IO::dump(const uint8_t* buf, int n) {
  if (buf == nullptr || n <= 0) return;
  const time_t now = clockNowSeconds();
  tm t{};
  gmtime_r(&now, &t);
  char path[kDumpPathSize];
  formatCut(path, sizeof path, "dump/%04d%02d%02d_%02d.dump", t.tm_year + 1900, t.tm_mon + 1,
            t.tm_mday, t.tm_hour);
  // Usually there already. Others read these files: folder 0777 and file
  // 0666 whatever the umask, the folder's set through its own descriptor.
  makeFolderWalked("dump", 0777);
  FILE* f = fopenForWrite(path, true);
  if (f == nullptr) return;
  std::fwrite(buf, 1, static_cast<std::size_t>(n), f);
  std::fclose(f);
}

int IO::startThread(void* (*entry)(void*)) {
  const bool connected = _connected.load();
  stopReadThread();  // an earlier thread ends and is joined
  _connected.store(connected);
  std::lock_guard<std::mutex> lock(_threadMutex);
  pthread_t id;
  const int rc = pthread_create(&id, nullptr, entry, this);
  if (rc == 0) {
    _thread = id;
    _threadRunning = true;
  }
  return rc;
}

void IO::stopReadThread() {
  _connected.store(false);
  if (readThreadOwner == this) {
    // Called from inside the loop: nobody may wait for this thread to end
    // while it waits here, so it lets itself go.
    std::unique_lock<std::mutex> lock(_threadMutex, std::try_to_lock);
    if (lock.owns_lock() && _threadRunning) {
      pthread_detach(_thread);
      _threadRunning = false;
    }
    return;
  }
  std::lock_guard<std::mutex> lock(_threadMutex);
  if (!_threadRunning) return;
  pthread_join(_thread, nullptr);
  _threadRunning = false;
}

void IO::runReadLoop(IO* io, const char* helperName) {
  readThreadOwner = io;
  try {
    io->readLoop();
  } catch (...) {
    io->log("IO.readLoop(), ended by an exception");
  }
  {
    std::lock_guard<std::mutex> lock(io->_logMutex);
    if (Log* log = io->_log.load()) Log::logf(log, "closePthread [%s]", helperName);
  }
  readThreadOwner = nullptr;
}
