#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

// A pseudo-terminal pair standing in for a serial line: the hub opens the
// slave as its port, the test plays the recorder on the master. The pair is
// switched to raw mode at once (a fresh one would echo bytes back and turn
// 0x0D into 0x0A).
class PtyPair {
 public:
  PtyPair() {
    char name[128] = {};
    if (openpty(&_master, &_slave, name, nullptr, nullptr) != 0) return;
    _slaveName = name;
    termios tio{};
    tcgetattr(_slave, &tio);
    cfmakeraw(&tio);
    tcsetattr(_slave, TCSANOW, &tio);
    fcntl(_master, F_SETFD, FD_CLOEXEC);
    fcntl(_slave, F_SETFD, FD_CLOEXEC);
  }
  ~PtyPair() {
    closeMaster();
    if (_slave >= 0) ::close(_slave);
  }
  PtyPair(const PtyPair&) = delete;
  PtyPair& operator=(const PtyPair&) = delete;

  bool ok() const { return _master >= 0 && _slave >= 0; }
  int master() const { return _master; }
  const std::string& slaveName() const { return _slaveName; }

  // The recorder hangs up: writes to the slave fail from now on.
  void closeMaster() {
    if (_master >= 0) ::close(_master);
    _master = -1;
  }
  bool send(const std::vector<uint8_t>& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t n = ::write(_master, bytes.data() + sent, bytes.size() - sent);
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }
  // Reads n bytes from the master, waiting at most timeoutMillis in all;
  // returns what came.
  std::vector<uint8_t> receive(std::size_t n, int timeoutMillis = 3000) {
    std::vector<uint8_t> got;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMillis);
    while (got.size() < n) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) break;
      pollfd p{_master, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) break;
      uint8_t buf[4096];
      const std::size_t want = n - got.size() < sizeof buf ? n - got.size() : sizeof buf;
      const ssize_t r = ::read(_master, buf, want);
      if (r <= 0) break;
      got.insert(got.end(), buf, buf + r);
    }
    return got;
  }

 private:
  int _master = -1;
  int _slave = -1;
  std::string _slaveName;
};

// Sets an environment variable for the life of the object, then puts back
// what was there.
class EnvScope {
 public:
  EnvScope(const char* name, const std::string& value) : _name(name) {
    if (const char* old = std::getenv(name)) {
      _had = true;
      _old = old;
    }
    setenv(name, value.c_str(), 1);
  }
  ~EnvScope() {
    if (_had) {
      setenv(_name.c_str(), _old.c_str(), 1);
    } else {
      unsetenv(_name.c_str());
    }
  }
  EnvScope(const EnvScope&) = delete;
  EnvScope& operator=(const EnvScope&) = delete;

 private:
  std::string _name;
  bool _had = false;
  std::string _old;
};
