#pragma once

#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/receiveWithin.h"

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
    return receiveWithin(_master, n, timeoutMillis);
  }

 private:
  int _master = -1;
  int _slave = -1;
  std::string _slaveName;
};
