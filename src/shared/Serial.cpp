#include "shared/Serial.h"

#include <cerrno>
#include <cstring>

#include "shared/Clock.h"
#include "shared/Log.h"
#include "shared/fixedText.h"
#include "shared/milliseconds.h"
#include "shared/operatorNotice.h"
#include "shared/printing.h"
#include "shared/serialPort.h"

namespace {

constexpr int kCloseWaitMicros = 20000;
constexpr int kMaxWritePasses = 10000;
// A line whose other end stops reading: a write that moves no byte for this
// long gives up (each pass without progress waits about 50 ms for room).
constexpr int64_t kWriteStallMicros = 3000000;
constexpr std::size_t kShownNameSize = 79;  // the transport name is cut at 78 characters

}  // namespace

Serial::Serial() {
  _ioKind = kIoKindSerial;
  configure("", 115200, "8N1");
}

Serial::~Serial() {
  if (_connected.load()) {
    closePort();
    sleepMicros(kCloseWaitMicros);
    _log.store(nullptr);
  } else {
    printMsg("serial already closed\n");
    closePort();  // nothing should be left, but a port or thread never outlives us
  }
}

void Serial::init() {
  _portName[0] = '\0';
  _mode[0] = '\0';
  _portIndex = -1;
  configure("", 115200, "8N1");
}

bool Serial::connect() {
  if (isConnected()) {
    printMsg("Serial %s already connected\n", _portName);
    return false;
  }
  flush();
  _connected.store(false);
  if (_portName[0] == '\0' || _portIndex < 0 || _baud <= 0 || std::strlen(_mode) != 3) {
    printMsg("skipped serial\n");
    return false;
  }
  closePort();  // a thread or port left from an earlier connection
  if (comIsSystemConsole(_portIndex)) {
    char device[64];
    comDevicePath(_portIndex, device, sizeof device);
    // Tried every 10 to 14 s: one line is enough.
    if (!_consoleSkipLogged) {
      Log::logf(_log.load(), "Serial.connect(), %s skipped: %s is the system console", _name, device);
    }
    _consoleSkipLogged = true;
    return false;
  }
  int error = 0;
  {
    std::lock_guard<std::mutex> lock(_mutex);
    if (comOpen(_portIndex, _baud, _mode) != 0) {
      error = errno != 0 ? errno : EIO;
    } else {
      _openIndex = _portIndex;
    }
  }
  if (error != 0) {
    // Tried every 10 to 14 s: one line until the line opens. No device file
    // at all is a port with nothing there, as most table ports are, unless
    // the operator named the device.
    if (!_openFailureLogged && (error != ENOENT || comDeviceNamed(_portIndex))) {
      char device[64];
      comDevicePath(_portIndex, device, sizeof device);
      operatorNotice(_log.load(), "Serial.connect(), %s cannot be opened: %s: %s", _name, device,
                     std::strerror(error));
      _openFailureLogged = true;
    }
    return false;
  }
  _openFailureLogged = false;
  _connected.store(true);
  Log::logf(_log.load(), "%s connected.", _name);
  if (const int rc = startReadThread(); rc != 0) {
    // Without its read thread the line would look open but never deliver.
    Log::logf(_log.load(), "Serial.connect(), no read thread: %s", std::strerror(rc));
    closePort();
    return false;
  }
  return true;
}

bool Serial::isConnected() {
  return _portName[0] != '\0' && _connected.load();
}

void Serial::close() {
  if (!isConnected()) {
    printMsg("NOT closing serial. %s  connected=false\n", _portName);
    return;
  }
  closePort();
  sleepMicros(kCloseWaitMicros);
  _log.store(nullptr);
}

void Serial::closePort() {
  stopReadThread();
  std::lock_guard<std::mutex> lock(_mutex);
  if (_openIndex >= 0) comClose(_openIndex);
  _openIndex = -1;
}

int Serial::write(const uint8_t* buf, int n) {
  if (!isConnected()) {
    log("Serial.write().  Not connected.");
    return -1;
  }
  if (n < 1) return 0;
  int written = 0;
  // A stall is timed on the monotonic clock: a wall-clock step neither cuts
  // a write short nor stretches it.
  int64_t lastProgress = clockMonotonicMicros();
  for (int pass = 0; pass < kMaxWritePasses; ++pass) {
    int r;
    {
      std::lock_guard<std::mutex> lock(_mutex);
      r = comSendBuf(_openIndex, buf + written, n - written);
    }
    if (r < 0) {
      Log::logf(_log.load(), "INCOMPLETE Serial.write(). want to write=%d  written=%d", n - written,
                written);
      return written;
    }
    written += r;
    if (written >= n) return n;
    const int64_t now = clockMonotonicMicros();
    if (r > 0) {
      lastProgress = now;
    } else if (now - lastProgress >= kWriteStallMicros) {
      Log::logf(_log.load(),
                "INCOMPLETE Serial.write(). want to write=%d  written=%d "
                "(the line took nothing for %d s)",
                n - written, written, static_cast<int>(kWriteStallMicros / 1000000));
      return written;
    }
  }
  return written;
}

void Serial::flushDevice() {
  std::lock_guard<std::mutex> lock(_mutex);
  comFlushRXTX(_openIndex);
}

int Serial::bytesAvailable() {
  std::lock_guard<std::mutex> lock(_mutex);
  return comBytesWaiting(_openIndex);
}

int Serial::readRaw(uint8_t* buf, int n) {
  std::lock_guard<std::mutex> lock(_mutex);
  return comPoll(_openIndex, buf, n);
}

int Serial::startReadThread() {
  return startThread(&Serial::readLoopHelper);
}

void* Serial::readLoopHelper(void* arg) {
  runReadLoop(static_cast<Serial*>(arg), "static void* Serial::readLoopHelper(void*)");
  return nullptr;
}

void Serial::setPortName(const char* name) {
  if (name != nullptr) copyCut(_portName, name);
  _portIndex = comFindPort(_portName);
}

void Serial::configure(const char* name, int baud, const char* mode) {
  setPortName(name);
  _baud = baud;
  if (mode != nullptr) copyCut(_mode, mode);
  // "\\.\COM3" is shown as "COM3".
  const char* shown = _portName;
  while (*shown == '\\' || *shown == ' ' || *shown == '.' || *shown == '/') ++shown;
  formatCut(_name, kShownNameSize, "%s,%d,%s", shown, _baud, _mode);
}

int Serial::maxPorts() {
  return kMaxPorts;
}

const char* Serial::portName(int i) {
  return comPortName(i);
}

void Serial::probePorts(bool flags[kMaxPorts]) {
  comProbeAll(flags);
}

void Serial::startup() {}
