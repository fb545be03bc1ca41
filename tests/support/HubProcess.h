#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <grp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// The real hub as a child process: started in its own working folder (its
// base folder) with USERPROFILE unset, as the README's run command runs it,
// unless the caller names a user folder, and with every COM slot mapped to a
// device that does not exist unless the caller names one. Run as another
// user, it runs from a copy of the binary in a fresh folder beside workDir
// (which that user must reach): the build tree may lie in a folder only the
// tests' user may pass through, as a checkout in a private home does.
class HubProcess {
 public:
  static constexpr uid_t kSameUser = static_cast<uid_t>(-1);

  // comDevices: (slot number, device path) pairs for QH_COM<n>_DEVICE;
  // userProfile: USERPROFILE, unset when empty; args: the command line
  // words after the program; fileSizeLimit: the hub's RLIMIT_FSIZE in bytes
  // (ulimit -f), none when RLIM_INFINITY; asUser: a user id (and the group
  // of the same number) the hub runs as, a service user's, when the test
  // runs as root.
  // The hub is killed when the thread that makes this object ends, however
  // it ends: make it on the test's own thread, never on a passing one.
  HubProcess(const std::string& workDir, const std::string& outputFile,
             const std::vector<std::pair<int, std::string>>& comDevices = {},
             const std::string& userProfile = "", const std::vector<std::string>& args = {},
             rlim_t fileSizeLimit = RLIM_INFINITY, uid_t asUser = kSameUser) {
    std::string binary = QH_BINARY_PATH;
    if (asUser != kSameUser) {
      binary = copyBinaryBeside(workDir);
      if (binary.empty()) return;  // pid() stays -1; failure() says why
    }
    const pid_t parent = getpid();
    _pid = fork();
    if (_pid != 0) return;
    // Made by the test's user, whoever the hub runs as.
    const int out = open(outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0) _exit(121);
    dup2(out, 1);
    dup2(out, 2);
    close(out);
    if (asUser != kSameUser &&
        (setgroups(0, nullptr) != 0 || setresgid(asUser, asUser, asUser) != 0 ||
         setresuid(asUser, asUser, asUser) != 0)) {
      _exit(124);
    }
    // After the change of user, which clears it. A test process killed
    // outright takes its hub along: a hub left over would hold the test's
    // port and reopen pseudo-terminals of later tests by name. The test
    // may have died before the call: then the parent has changed.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(125);
    if (chdir(workDir.c_str()) != 0) _exit(120);
    // As a service starts it, whether or not this test runs under nohup or
    // with a signal ignored that the hub must set up itself.
    signal(SIGHUP, SIG_DFL);
    signal(SIGXFSZ, SIG_DFL);
    if (fileSizeLimit != RLIM_INFINITY) {
      const rlimit limit{fileSizeLimit, fileSizeLimit};
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(123);
    }
    if (userProfile.empty()) {
      unsetenv("USERPROFILE");
    } else {
      setenv("USERPROFILE", userProfile.c_str(), 1);
    }
    // The slots the test does not use stand for ports with nothing there.
    const std::string unused = workDir + "/no-such-serial-device";
    setenv("QH_TEST_UNUSED_SERIAL_DEVICE", unused.c_str(), 1);
    for (int n = 1; n <= 12; ++n) {
      std::string device = unused;
      for (const auto& c : comDevices) {
        if (c.first == n) device = c.second;
      }
      setenv(("QH_COM" + std::to_string(n) + "_DEVICE").c_str(), device.c_str(), 1);
    }
    std::vector<char*> argv{const_cast<char*>(binary.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(binary.c_str(), argv.data());
    _exit(122);
  }
  ~HubProcess() {
    if (_pid > 0 && !_ended) {
      kill(_pid, SIGKILL);
      waitpid(_pid, nullptr, 0);
    }
    std::error_code ec;
    if (!_copyDir.empty()) std::filesystem::remove_all(_copyDir, ec);
  }
  HubProcess(const HubProcess&) = delete;
  HubProcess& operator=(const HubProcess&) = delete;

  pid_t pid() const { return _pid; }
  // Why no process was started (pid() -1); empty otherwise.
  const std::string& failure() const { return _failure; }

  // The exit status once the process ends within limit; -1 (and the process
  // killed) when it does not.
  int waitForExit(std::chrono::steady_clock::duration limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline) {
      if (waitpid(_pid, &status, WNOHANG) == _pid) {
        _ended = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(_pid, SIGKILL);
    waitpid(_pid, &status, 0);
    _ended = true;
    return -1;
  }

  // User and system CPU seconds the process has used so far.
  double cpuSeconds() const {
    FILE* f = std::fopen(("/proc/" + std::to_string(_pid) + "/stat").c_str(), "r");
    if (f == nullptr) return -1;
    char buf[2048] = {};
    const size_t n = std::fread(buf, 1, sizeof(buf) - 1, f);
    std::fclose(f);
    buf[n] = '\0';
    const char* p = std::strrchr(buf, ')');
    if (p == nullptr) return -1;
    unsigned long utime = 0;
    unsigned long stime = 0;
    // Fields after the name: state(3) ... utime(14) stime(15).
    if (std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) != 2) return -1;
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
  }

  // A port on 127.0.0.1 that nothing listens on right now.
  static int freeLoopbackPort() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    int port = 0;
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      port = ntohs(addr.sin_port);
    }
    if (fd >= 0) close(fd);
    return port;
  }

 private:
  // Copies the hub into a fresh folder (mode 0755) in workDir's parent and
  // returns the copy's path; "" with _failure set when it cannot.
  std::string copyBinaryBeside(const std::string& workDir) {
    std::filesystem::path parent = std::filesystem::path(workDir).lexically_normal();
    if (!parent.has_filename()) parent = parent.parent_path();
    std::string folder = (parent.parent_path() / "hubbin.XXXXXX").string();
    if (mkdtemp(folder.data()) == nullptr) {
      _failure = "cannot make a folder for the hub's copy beside " + workDir + ": " + std::strerror(errno);
      return "";
    }
    _copyDir = folder;
    const std::string copy = folder + "/quarnelhub";
    std::error_code ec;
    std::filesystem::copy_file(QH_BINARY_PATH, copy, ec);
    if (ec || chmod(folder.c_str(), 0755) != 0 || chmod(copy.c_str(), 0755) != 0) {
      _failure = "cannot copy the hub to " + copy + ": " + (ec ? ec.message() : std::strerror(errno));
      return "";
    }
    return copy;
  }

  pid_t _pid = -1;
  bool _ended = false;
  std::string _copyDir;  // the folder of the hub's copy, removed at the end; "" when none
  std::string _failure;
};
