#pragma once

#include <dirent.h>

#include <chrono>
#include <thread>

#include "support/waitFor.h"

// What the process holds right now, for tests that open and close things in
// cycles and must end where they began.

// Entries of a /proc/self folder, not counting "." and "..".
inline int countProcEntries(const char* folder) {
  DIR* d = opendir(folder);
  if (d == nullptr) return -1;
  int n = 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  return n;
}

// Open descriptors (the one reading the folder is counted too, every time).
inline int openDescriptorCount() { return countProcEntries("/proc/self/fd"); }
// Threads of the process, the caller included. The first call starts and
// joins one thread, so that helpers a runtime starts with the first thread
// (ThreadSanitizer's own) are already there when a test takes its baseline.
inline int threadCount() {
  static const bool warmedUp = [] {
    std::thread([] {}).join();
    return true;
  }();
  (void)warmedUp;
  return countProcEntries("/proc/self/task");
}

// The thread count once it has held still for 20 ms (looked at for up to
// 2 s): a baseline taken soon after a join must not count a thread that is
// only about to leave /proc.
inline int threadCountAtRest() {
  using SteadyClock = std::chrono::steady_clock;
  int last = threadCount();
  SteadyClock::time_point since = SteadyClock::now();
  waitFor(
      [&] {
        const int n = threadCount();
        if (n != last) {
          last = n;
          since = SteadyClock::now();
        }
        return SteadyClock::now() - since >= std::chrono::milliseconds(20);
      },
      2, std::chrono::milliseconds(1));
  return last;
}

// The thread count once it equals expected, looked at for up to 2 s; the
// last count seen otherwise. A joined thread can stay listed under /proc for
// a moment after the join returns (the kernel wakes the joiner before it
// lets the thread go), so a count taken at once may still see it.
inline int threadCountSettledAt(int expected) {
  int n = threadCount();
  waitFor([&] { return (n = threadCount()) == expected; }, 2, std::chrono::milliseconds(1));
  return n;
}
