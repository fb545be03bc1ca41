#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "shared/IO.h"

// A transport with a pretend device behind it. Bytes fed in play the
// recorder: they wait in the device and are moved into the ring by the same
// path the read thread takes (fillRing, so the raw dump sees them too).
// Bytes written are kept for asserts. One call makes the next write fail,
// or the next read.
//
// Without a read thread (the default) the transport is connected from the
// start and feed() moves the bytes into the ring at once, on the caller's
// thread, which then is both producer and consumer. With a read thread it
// is connected by connect(), which starts a real one, and the bytes arrive
// within its next pass, as they would from a socket.
class FakeIO : public IO {
 public:
  explicit FakeIO(bool withReadThread = false) : _withReadThread(withReadThread) {
    copyName("FakeIO");
    _connected.store(!_withReadThread);
  }
  ~FakeIO() override { IO::close(); }

  bool connect() override {
    _connected.store(true);
    if (_withReadThread) return startReadThread() == 0;
    return true;
  }
  bool isConnected() override {
    std::lock_guard<std::mutex> lock(_deviceMutex);
    if (_failNextRead != 0) {
      // read() checks the connection right after clearing the last error,
      // so this is where its failure shows.
      _lastError.store(_failNextRead);
      _failNextRead = 0;
      return false;
    }
    return _connected.load();
  }
  void close() override { IO::close(); }
  int write(const uint8_t* buf, int n) override {
    if (!_connected.load()) return -1;
    if (n < 1) return 0;
    std::lock_guard<std::mutex> lock(_deviceMutex);
    int take = n;
    if (_writeLimit == kFailWrite) {
      _writeLimit = kNoLimit;
      return -1;
    }
    if (_writeLimit >= 0) {
      take = _writeLimit < n ? _writeLimit : n;
      _writeLimit = kNoLimit;
    }
    _written.insert(_written.end(), buf, buf + take);
    ++_writeCalls;
    return take;
  }
  void flushDevice() override {
    std::lock_guard<std::mutex> lock(_deviceMutex);
    _device.clear();
    ++_flushCount;
  }
  int bytesAvailable() override {
    std::lock_guard<std::mutex> lock(_deviceMutex);
    return static_cast<int>(_device.size());
  }
  int readRaw(uint8_t* buf, int n) override {
    std::lock_guard<std::mutex> lock(_deviceMutex);
    int got = 0;
    while (got < n && !_device.empty()) {
      buf[got++] = _device.front();
      _device.pop_front();
    }
    return got;
  }
  int startReadThread() override { return startThread(&FakeIO::readLoopHelper); }

  // The recorder sends bytes. Without a read thread they are in the ring
  // when this returns (as far as the ring has room; the rest waits in the
  // device, as it would in a socket).
  void feed(const uint8_t* bytes, std::size_t n) {
    feedDevice(bytes, n);
    if (!_withReadThread) pump();
  }
  void feed(const std::vector<uint8_t>& bytes) { feed(bytes.data(), bytes.size()); }
  void feed(const std::string& bytes) {
    feed(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  }
  // Bytes that wait in the device until pump() or the read thread moves them.
  void feedDevice(const uint8_t* bytes, std::size_t n) {
    std::lock_guard<std::mutex> lock(_deviceMutex);
    _device.insert(_device.end(), bytes, bytes + n);
  }
  void feedDevice(const std::vector<uint8_t>& bytes) { feedDevice(bytes.data(), bytes.size()); }
  // What the read thread does, on the caller's thread, until the device is
  // empty or the ring is full. Only without a read thread.
  void pump() {
    for (int i = 0; i < 64 && bytesAvailable() > 0 && room() > 0; ++i) fillRing();
  }
  int deviceBytes() { return bytesAvailable(); }

  // Everything written so far, in order.
  std::vector<uint8_t> written() const {
    std::lock_guard<std::mutex> lock(_deviceMutex);
    return _written;
  }
  void clearWritten() {
    std::lock_guard<std::mutex> lock(_deviceMutex);
    _written.clear();
  }
  int writeCalls() const {
    std::lock_guard<std::mutex> lock(_deviceMutex);
    return _writeCalls;
  }
  int flushCount() const {
    std::lock_guard<std::mutex> lock(_deviceMutex);
    return _flushCount;
  }

  // The next write takes nothing and returns -1.
  void failNextWrite() {
    std::lock_guard<std::mutex> lock(_deviceMutex);
    _writeLimit = kFailWrite;
  }
  // The next write takes only the first `keep` bytes and returns keep.
  void shortNextWrite(int keep) {
    std::lock_guard<std::mutex> lock(_deviceMutex);
    _writeLimit = keep < 0 ? 0 : keep;
  }
  // The next read (read, readOnce, readWait) returns -1 and leaves
  // getLastError() at error; the transport stays connected.
  void failNextRead(int error = EIO) {
    std::lock_guard<std::mutex> lock(_deviceMutex);
    _failNextRead = error;
  }
  // The link drops: reads return -1 and writes fail until connect().
  void dropLink() { _connected.store(false); }

 private:
  static constexpr int kNoLimit = -1;
  static constexpr int kFailWrite = -2;

  static void* readLoopHelper(void* arg) {
    runReadLoop(static_cast<FakeIO*>(arg), "static void* FakeIO::readLoopHelper(void*)");
    return nullptr;
  }
  void copyName(const char* name) {
    std::size_t i = 0;
    for (; name[i] != '\0' && i + 1 < sizeof _name; ++i) _name[i] = name[i];
    _name[i] = '\0';
  }

  const bool _withReadThread;
  // Guards the pretend device, the written bytes and the fault switches.
  mutable std::mutex _deviceMutex;
  std::deque<uint8_t> _device;
  std::vector<uint8_t> _written;
  int _writeCalls = 0;
  int _flushCount = 0;
  int _writeLimit = kNoLimit;
  int _failNextRead = 0;
};
