#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <string>

// Small questions about any path, for asserts. (Inside a TempDir, its own
// exists() and read() do the same by name.)

// Something is there (a link counts by what it points to).
inline bool pathExists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// Modification time in seconds; 0 when nothing is there.
inline time_t mtimeOf(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_mtime : 0;
}

// Permission bits (st_mode & 0777); 0 when nothing is there.
inline mode_t modeOf(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}
