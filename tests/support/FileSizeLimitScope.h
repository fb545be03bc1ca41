#pragma once

#include <signal.h>
#include <sys/resource.h>

// For the life of the object every write of this process that would take a
// file past `bytes` fails with EFBIG (SIGXFSZ is ignored meanwhile): a write
// error on an ordinary file, as a full disk gives, without a device. It
// covers every file of the process, so what the test asserts on meanwhile
// must live in memory (CaptureLog), not in a log file.
class FileSizeLimitScope {
 public:
  explicit FileSizeLimitScope(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &_saved);
    _oldHandler = signal(SIGXFSZ, SIG_IGN);
    rlimit limit = _saved;
    limit.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimitScope() {
    setrlimit(RLIMIT_FSIZE, &_saved);
    signal(SIGXFSZ, _oldHandler);
  }
  FileSizeLimitScope(const FileSizeLimitScope&) = delete;
  FileSizeLimitScope& operator=(const FileSizeLimitScope&) = delete;

 private:
  rlimit _saved{};
  sighandler_t _oldHandler = SIG_DFL;
};
