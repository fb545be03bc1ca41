/*
 * Checks which folders monitorFolderAllowed accepts below a base folder and the reason text it
 * gives for each refusal. It runs first with an absolute base holding links to itself and
 * elsewhere, then with a relative base from a changed working folder. A folder that resolves to
 * the base or above is refused even through a link. Any ".." element is refused by its text, even
 * when it would stay below the base.
 */
#include "shared/folderGuard.h"

#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "support/TempDir.h"
#include "support/WorkingDirScope.h"

namespace {

TEST(MonitorFolderAllowed, RefusesTheBaseFolderWhatLiesAboveItAndParentElements) {
  TempDir tmp;
  tmp.write("base/mon/a.ms", "x");
  tmp.write("base/other/keep", "");
  tmp.write("elsewhere/keep", "");
  // base/up leads back to the base and base/out to a folder beside it, so the rows show that links
  // are judged by where they lead.
  ASSERT_EQ(0, symlink(tmp.file("base").c_str(), tmp.file("base/up").c_str()));
  ASSERT_EQ(0, symlink(tmp.file("elsewhere").c_str(), tmp.file("base/out").c_str()));
  const std::string base = tmp.file("base/");
  struct Row {
    const char* why;
    std::string folder;
    bool allowed;
    const char* reason;
  };
  const Row rows[] = {
      {"a folder below the base", tmp.file("base/mon"), true, ""},
      {"one not made yet", tmp.file("base/new/deeper"), true, ""},
      {"a link that leads elsewhere", tmp.file("base/out"), true, ""},
      {"the base itself", base, false, "is the base folder or above it"},
      {"the folder above", tmp.path(), false, "is the base folder or above it"},
      {"the root", "/", false, "is the base folder or above it"},
      {"a link to the base", tmp.file("base/up"), false, "is the base folder or above it"},
      {"'..' that stays below the base", tmp.file("base/mon/../other"), false,
       "holds a \"..\" element"},
      {"'..' of a folder not made yet", tmp.file("base/new/../.."), false,
       "holds a \"..\" element"},
      {"'..' behind one not made", tmp.file("base/none/../../x"), false, "holds a \"..\" element"},
      {"'..' with the other separator", tmp.file("base/new\\..\\x"), false,
       "holds a \"..\" element"},
      {"a file", tmp.file("base/mon/a.ms"), false, "is not a folder"},
      {"nothing", "", false, "is empty"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    std::string reason;
    EXPECT_EQ(r.allowed, monitorFolderAllowed(r.folder, base, reason));
    if (!r.allowed) {
      EXPECT_EQ(r.reason, reason);
    }
  }
}

// A relative base: "mon/../" and "new/../.." named from the working folder.
TEST(MonitorFolderAllowed, RelativeTextsUnderARelativeBase) {
  TempDir tmp;
  tmp.write("mon/a.ms", "x");
  WorkingDirScope cwd(tmp.path());
  ASSERT_TRUE(cwd.ok());
  std::string reason;
  EXPECT_TRUE(monitorFolderAllowed("mon", "./", reason));
  // "mon/../" names the existing base itself, so that reason is given rather than the ".." one,
  // unlike "new/../.." whose folder is not made.
  EXPECT_FALSE(monitorFolderAllowed("mon/../", "./", reason));
  EXPECT_EQ("is the base folder or above it", reason);
  EXPECT_FALSE(monitorFolderAllowed("new/../..", "./", reason));
  EXPECT_EQ("holds a \"..\" element", reason);
  EXPECT_FALSE(monitorFolderAllowed(".", "./", reason));
  EXPECT_FALSE(monitorFolderAllowed("..", "./", reason));
}

}  // namespace
