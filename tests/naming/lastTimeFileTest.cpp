/*
 * Checks that lastTimeFilePath writes a recorder id's ".last" path under the base folder's time/
 * (under /mnt/ramdisk/time/ in Pi mode) and returns true. For a bad id, an over-long path or a
 * small buffer, it returns false and leaves an empty string.
 */
#include <string>

#include <gtest/gtest.h>

#include "naming/lastTimeFile.h"
#include "shared/hubGlobals.h"
#include "support/BaseDirScope.h"

namespace {

// Sets the run mode for the life of the object.
class RunModeScope {
 public:
  // Saves the global runMode so the destructor can restore it and one row's mode does not leak
  // into later rows or tests.
  explicit RunModeScope(int mode) : _saved(runMode) { runMode = mode; }
  ~RunModeScope() { runMode = _saved; }
  RunModeScope(const RunModeScope&) = delete;
  RunModeScope& operator=(const RunModeScope&) = delete;

 private:
  int _saved;
};

}  // namespace

TEST(LastTimeFile, PathUnderTheRamDiskOrTheBaseFolder) {
  BaseDirScope base("/srv/hub/");
  const std::string longId(190, 'a');
  struct Row {
    const char* why;
    int mode;
    std::string id;
    const char* expected;
  };
  const Row rows[] = {
      {"base folder", kRunModeConsole, "ABC.01000abc", "/srv/hub/time/ABC.01000abc.last"},
      {"Tavorin mode", kRunModeTavorin, "ABC.01000abc", "/srv/hub/time/ABC.01000abc.last"},
      {"RAM disk in Pi mode", kRunModePi, "ABC.01000abc", "/mnt/ramdisk/time/ABC.01000abc.last"},
      {"empty id", kRunModeConsole, "", ""},
      {"id that leaves the folder", kRunModeConsole, "../x.01000abc", ""},
      {"id with a folder", kRunModeConsole, "a/b", ""},
      {"a path that would be cut", kRunModeConsole, longId, ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    RunModeScope mode(r.mode);
    // Starts as "old" so a failing call is seen to clear the buffer, not leave it untouched.
    char out[kLastTimePathSize] = "old";
    // Success is expected exactly when the row's expected path is non-empty.
    EXPECT_EQ(r.expected[0] != '\0', lastTimeFilePath(out, r.id.c_str()));
    EXPECT_STREQ(r.expected, out);
  }
  // "/srv/hub/time/ABC.01000abc.last" needs 31 characters plus the terminator, more than these 20
  // bytes.
  char small[20] = "old";
  EXPECT_FALSE(lastTimeFilePath(small, "ABC.01000abc"));
  EXPECT_STREQ("", small);
}
