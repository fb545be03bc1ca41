#pragma once

#include <dirent.h>

#include <thread>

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
