#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

// A process of its own holding a read lease on a file until destroyed,
// through the lease's break time too: the break signal is ignored, as a
// hostile holder would. Opening the file for writing then fails with EAGAIN
// (non-blocking) or waits the break time out.
class LeaseHolder {
 public:
  explicit LeaseHolder(const std::string& path) {
    int ready[2];
    if (pipe(ready) != 0) return;
    _pid = fork();
    if (_pid == 0) {
      signal(SIGIO, SIG_IGN);
      const int fd = open(path.c_str(), O_RDONLY);
      const char held = fd >= 0 && fcntl(fd, F_SETLEASE, F_RDLCK) == 0 ? 'y' : 'n';
      if (write(ready[1], &held, 1) != 1) _exit(1);
      for (;;) pause();
    }
    close(ready[1]);
    char held = 'n';
    _held = _pid > 0 && read(ready[0], &held, 1) == 1 && held == 'y';
    close(ready[0]);
  }
  ~LeaseHolder() { release(); }
  LeaseHolder(const LeaseHolder&) = delete;
  LeaseHolder& operator=(const LeaseHolder&) = delete;

  // False when the file system takes no lease (or the holder could not start).
  bool held() const { return _held; }
  // Ends the holder; the kernel drops its lease.
  void release() {
    if (_pid <= 0) return;
    kill(_pid, SIGKILL);
    waitpid(_pid, nullptr, 0);
    _pid = -1;
  }

 private:
  pid_t _pid = -1;
  bool _held = false;
};
