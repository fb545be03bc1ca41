#pragma once

// Two FTP servers for the client tests, both on 127.0.0.1 only:
// - FtpServerProcess runs the real server of tests/ftp/ftpServer.py as a
//   child process (failures injected by file name, see that script);
// - ScriptedFtpServer plays a script on a thread, for reply sequences that a
//   real server does not produce.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace ftptest {

inline const char* kUser = "qhuser";
inline const char* kPassword = "qh-Secret-9";

// The real server as a child process, serving root to kUser/kPassword.
class FtpServerProcess {
 public:
  FtpServerProcess() = default;
  FtpServerProcess(const FtpServerProcess&) = delete;
  FtpServerProcess& operator=(const FtpServerProcess&) = delete;
  ~FtpServerProcess() { stop(); }

  // Starts the server and waits (at most 30 s) for its port. False when it
  // did not come up; error() tells why.
  bool start(const std::string& root) {
    int toChild[2];
    int fromChild[2];
    if (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0) {
      _error = "pipe failed";
      return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
    posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
    const std::string script = std::string(QH_SOURCE_DIR) + "/tests/ftp/ftpServer.py";
    std::vector<std::string> args = {"/usr/bin/python3", script, root, kUser, kPassword};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = posix_spawn(&_pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(toChild[0]);
    ::close(fromChild[1]);
    _stdin = toChild[1];
    if (rc != 0) {
      _pid = -1;
      ::close(fromChild[0]);
      _error = std::string("cannot start /usr/bin/python3: ") + std::strerror(rc);
      return false;
    }
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fromChild[0], POLLIN, 0};
      if (poll(&p, 1, 200) <= 0) continue;
      char c[64];
      const ssize_t n = ::read(fromChild[0], c, sizeof c);
      if (n <= 0) break;
      line.append(c, static_cast<std::size_t>(n));
    }
    ::close(fromChild[0]);
    if (std::sscanf(line.c_str(), "PORT %d", &_port) != 1 || _port <= 0) {
      _error = "the server printed no port: [" + line + "]";
      stop();
      return false;
    }
    return true;
  }

  void stop() {
    if (_stdin >= 0) ::close(_stdin);
    _stdin = -1;
    if (_pid > 0) {
      ::kill(_pid, SIGTERM);
      int status = 0;
      waitpid(_pid, &status, 0);
    }
    _pid = -1;
  }

  uint16_t port() const { return static_cast<uint16_t>(_port); }
  const std::string& error() const { return _error; }

 private:
  pid_t _pid = -1;
  int _stdin = -1;  // closing it also ends the server
  int _port = 0;
  std::string _error;
};

// One accepted connection of the scripted server, used by its script.
class ScriptedConnection {
 public:
  explicit ScriptedConnection(int fd) : _fd(fd) {}
  ~ScriptedConnection() {
    if (_fd >= 0) ::close(_fd);
    if (_dataListener >= 0) ::close(_dataListener);
  }

  void send(const std::string& text) { sendTo(_fd, text); }

  // The next command line without its line end; "" once the client closed
  // or after 20 s of silence.
  std::string line() {
    std::string out;
    for (;;) {
      const std::size_t end = _input.find("\r\n");
      if (end != std::string::npos) {
        out = _input.substr(0, end);
        _input.erase(0, end + 2);
        std::lock_guard<std::mutex> lock(*_linesMutex);
        _lines->push_back(out);
        return out;
      }
      pollfd p{_fd, POLLIN, 0};
      if (poll(&p, 1, 20000) <= 0) return "";
      char buf[512];
      const ssize_t n = ::recv(_fd, buf, sizeof buf, 0);
      if (n <= 0) return "";
      _input.append(buf, static_cast<std::size_t>(n));
    }
  }

  // Reads a command and answers it; false when the command did not start
  // with expected.
  bool expect(const std::string& expected, const std::string& reply) {
    const std::string got = line();
    if (got.compare(0, expected.size(), expected) != 0) return false;
    send(reply);
    return true;
  }

  // Opens a data listener and returns the 227 reply that names it.
  std::string passiveReply() {
    if (_dataListener >= 0) ::close(_dataListener);
    _dataListener = listenOnLoopback(&_dataPort);
    char text[128];
    std::snprintf(text, sizeof text, "227 Entering Passive Mode (127,0,0,1,%d,%d).\r\n",
                  _dataPort / 256, _dataPort % 256);
    return text;
  }

  // Accepts the data connection and reads it to its end.
  std::string receiveData() {
    const int fd = acceptWithin(_dataListener, 20000);
    std::string data;
    if (fd < 0) return data;
    char buf[4096];
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 20000) <= 0) break;
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      data.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return data;
  }

  // Accepts the data connection and closes it before reading anything.
  void closeDataAtOnce() {
    const int fd = acceptWithin(_dataListener, 20000);
    if (fd >= 0) ::close(fd);
  }

  static void sendTo(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
  }

  static int listenOnLoopback(int* port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(fd, 4) != 0 || getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      if (fd >= 0) ::close(fd);
      return -1;
    }
    *port = ntohs(a.sin_port);
    return fd;
  }

  static int acceptWithin(int listener, int millis) {
    if (listener < 0) return -1;
    pollfd p{listener, POLLIN, 0};
    if (poll(&p, 1, millis) <= 0) return -1;
    return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  }

 private:
  friend class ScriptedFtpServer;
  int _fd;
  int _dataListener = -1;
  int _dataPort = 0;
  std::string _input;
  std::mutex* _linesMutex = nullptr;
  std::vector<std::string>* _lines = nullptr;
};

// Accepts one control connection on a free loopback port and runs script on
// it in a thread of its own; joined by finish() or the destructor.
class ScriptedFtpServer {
 public:
  using Script = std::function<void(ScriptedConnection&)>;

  explicit ScriptedFtpServer(Script script) {
    int port = 0;
    _listener = ScriptedConnection::listenOnLoopback(&port);
    _port = static_cast<uint16_t>(port);
    _thread = std::thread([this, script] {
      const int fd = ScriptedConnection::acceptWithin(_listener, 30000);
      if (fd < 0) return;
      ScriptedConnection connection(fd);
      connection._linesMutex = &_linesMutex;
      connection._lines = &_lines;
      script(connection);
    });
  }
  ~ScriptedFtpServer() { finish(); }
  ScriptedFtpServer(const ScriptedFtpServer&) = delete;
  ScriptedFtpServer& operator=(const ScriptedFtpServer&) = delete;

  uint16_t port() const { return _port; }

  // Waits for the script to end (the connection then closes).
  void finish() {
    if (_thread.joinable()) _thread.join();
    if (_listener >= 0) ::close(_listener);
    _listener = -1;
  }

  // Every command line the client sent.
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(_linesMutex);
    return _lines;
  }

 private:
  int _listener = -1;
  uint16_t _port = 0;
  std::mutex _linesMutex;  // guards _lines, filled by the script's thread
  std::vector<std::string> _lines;
  std::thread _thread;
};

// Plays a full login: a greeting, then 331, 230 and 200 to USER, PASS and TYPE I.
inline void greetAndLogin(ScriptedConnection& c) {
  c.send("220 Scripted server.\r\n");
  if (!c.expect("USER ", "331 Password please.\r\n")) return;
  if (!c.expect("PASS ", "230 Welcome.\r\n")) return;
  c.expect("TYPE I", "200 Binary.\r\n");
}

// Restores the default SIGPIPE action for its lifetime, so that a write to a
// closed socket without MSG_NOSIGNAL would end the test process.
class DefaultSigpipe {
 public:
  DefaultSigpipe() { _previous = std::signal(SIGPIPE, SIG_DFL); }
  ~DefaultSigpipe() { std::signal(SIGPIPE, _previous); }
  DefaultSigpipe(const DefaultSigpipe&) = delete;
  DefaultSigpipe& operator=(const DefaultSigpipe&) = delete;

 private:
  void (*_previous)(int) = nullptr;
};

}  // namespace ftptest
