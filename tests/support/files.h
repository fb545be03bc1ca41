#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <string>

#include <gtest/gtest.h>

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

// The entry itself, a link not followed: it is there, and its mode bits
// (st_mode & 07777; 0 when nothing is there).
inline bool entryExists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}
inline mode_t entryModeOf(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

inline void makeFolder(const std::string& path) { ASSERT_EQ(0, mkdir(path.c_str(), 0777)) << path; }
// The uid of the plants: another local user's, neither root nor the
// tests' own user nor the owner of any folder they make.
constexpr uid_t kOtherUid = 65534;

// A link as another local user would plant it: owned by kOtherUid, so
// the hub refuses it.
inline void makeLink(const std::string& target, const std::string& path) {
  ASSERT_EQ(0, symlink(target.c_str(), path.c_str())) << path;
  ASSERT_EQ(0, lchown(path.c_str(), kOtherUid, kOtherUid)) << path;
}

// The same for the tests that check the call's result: 0, or -1.
inline int plantLink(const char* target, const char* path) {
  if (symlink(target, path) != 0) return -1;
  return lchown(path, kOtherUid, kOtherUid);
}

// A link the tests' own user makes (as root, or the operator): followed.
inline void makeOwnLink(const std::string& target, const std::string& path) {
  ASSERT_EQ(0, symlink(target.c_str(), path.c_str())) << path;
}

// Sets the process umask for a scope.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : _old(umask(mask)) {}
  ~ScopedUmask() { umask(_old); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t _old;
};

// A regular file itself (a link at path is none).
inline bool isRegularEntry(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}
