#pragma once

#include <signal.h>
#include <sys/resource.h>

// For the life of the object every write of this process that would take a
// file past `bytes` fails with EFBIG (SIGXFSZ is ignored meanwhile): a write
// error on an ordinary file, as a full disk gives, without a device. It
// covers every file of the process, so what the test asserts on meanwhile
// must live in memory (CaptureLog), not in a log file.
//
// With kKills the same write kills the process instead (SIGXFSZ, no core
// file): a kill at an exact byte of a write, for a child process only.
class FileSizeLimitScope {
 public:
  enum Excess { kFails, kKills };

  explicit FileSizeLimitScope(rlim_t bytes, Excess excess = kFails) {
    getrlimit(RLIMIT_FSIZE, &_saved);
    if (excess == kKills) {
      const rlimit noCore{0, 0};
      setrlimit(RLIMIT_CORE, &noCore);
    }
    _oldHandler = signal(SIGXFSZ, excess == kKills ? SIG_DFL : SIG_IGN);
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
