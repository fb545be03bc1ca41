#pragma once

#include <limits.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

// Runs the test body in another working folder (for code that works with
// relative paths) and comes back.
class WorkingDirScope {
 public:
  explicit WorkingDirScope(const std::string& dir) {
    if (getcwd(_saved, sizeof _saved) == nullptr) _saved[0] = '\0';
    _ok = chdir(dir.c_str()) == 0;
  }
  ~WorkingDirScope() {
    if (_saved[0] != '\0' && chdir(_saved) != 0) ADD_FAILURE() << "cannot return to " << _saved;
  }
  WorkingDirScope(const WorkingDirScope&) = delete;
  WorkingDirScope& operator=(const WorkingDirScope&) = delete;

  bool ok() const { return _ok; }

 private:
  char _saved[PATH_MAX];
  bool _ok = false;
};
