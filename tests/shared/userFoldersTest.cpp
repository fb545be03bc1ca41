/*
 * Checks initUserDirs, which derives the global userDir and lxsuiteRoot from USERPROFILE. Also
 * checks expandUserDir and userFolderPath, which replace a leading '%U/' with userDir, and
 * normalisePath, which rewrites separators. Each test saves the globals it changes and restores
 * them at the end.
 */
#include "shared/userFolders.h"

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "shared/fixedText.h"
#include "support/EnvScope.h"

TEST(UserDirs, ProfileNeedsUserElseDriveC) {
  struct Row {
    const char* profile;  // null: unset
    const char* userDir;
    const char* root;
  };
  const std::string longProfile = "/home/Users/" + std::string(120, 'p');
  // An unset profile, or one without a 'Users' element, falls back to 'C:'. Backslashes become
  // slashes and doubled slashes collapse. The root is userDir plus '/lxsuitefiles', even when
  // userDir ends in a slash.
  const Row rows[] = {
      {nullptr, "C:", "C:/lxsuitefiles"},
      {"/home/user/me", "C:", "C:/lxsuitefiles"},
      {"C:\\Users\\me", "C:/Users/me", "C:/Users/me/lxsuitefiles"},
      {"/data//Users/me/", "/data/Users/me/", "/data/Users/me//lxsuitefiles"},
  };
  char savedUser[sizeof userDir];
  char savedRoot[sizeof lxsuiteRoot];
  std::memcpy(savedUser, userDir, sizeof userDir);
  std::memcpy(savedRoot, lxsuiteRoot, sizeof lxsuiteRoot);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.profile == nullptr ? "unset" : r.profile);
    EnvScope env("USERPROFILE", r.profile);
    EXPECT_EQ(userDir, initUserDirs());
    EXPECT_STREQ(r.userDir, userDir);
    EXPECT_STREQ(r.root, lxsuiteRoot);
  }
  {
    SCOPED_TRACE("long profile is cut");
    EnvScope env("USERPROFILE", longProfile.c_str());
    initUserDirs();
    // userDir keeps 99 characters. 99 plus the 13 of '/lxsuitefiles' makes 112, within the 113
    // compared, so the whole joined text is expected.
    EXPECT_EQ(longProfile.substr(0, 99), userDir);
    EXPECT_EQ((longProfile.substr(0, 99) + "/lxsuitefiles").substr(0, 113), lxsuiteRoot);
  }
  std::memcpy(userDir, savedUser, sizeof userDir);
  std::memcpy(lxsuiteRoot, savedRoot, sizeof lxsuiteRoot);
}

TEST(UserDirs, ExpandUserDirKeepsEverythingButTheLeadingCode) {
  struct Row {
    const char* dir;  // null: none
    std::size_t size;
    const char* expanded;
    const char* folder;  // userFolderPath of the same
  };
  // '%U' is expanded only at the start and only when a slash follows. userFolderPath drops the
  // trailing slash first, so '%U/' stays '%U'. With size 8, seven characters plus the NUL remain,
  // and null acts as empty.
  const Row rows[] = {
      {"%U/hub/", 40, "/home/me/hub/", "/home/me/hub"},
      {"%U/", 40, "/home/me/", "%U"},
      {"%U", 40, "%U", "%U"},
      {"/data/%U/", 40, "/data/%U/", "/data/%U"},
      {"", 40, "", ""},
      {nullptr, 40, "", ""},
      {"%U/hub/", 8, "/home/m", "/home/m"},
  };
  char saved[sizeof userDir];
  copyCut(saved, userDir);
  // A known userDir makes the expected expansions fixed.
  copyCut(userDir, "/home/me");
  for (const Row& r : rows) {
    SCOPED_TRACE(r.dir == nullptr ? "null" : r.dir);
    char out[40];
    expandUserDir(out, r.size, r.dir);
    EXPECT_STREQ(r.expanded, out);
    userFolderPath(out, r.size, r.dir);
    EXPECT_STREQ(r.folder, out);
  }
  char small[4];
  // This form takes its size from the array: 4 bytes keep '/ho'.
  expandUserDir(small, "%U/hub/");
  EXPECT_STREQ("/ho", small);
  copyCut(userDir, saved);
}

TEST(TextHelpers, NormalisePath) {
  struct Row {
    const char* in;
    const char* out;
  };
  // Backslashes turn into slashes, runs of slashes collapse to one, and a slash just before ':' is
  // dropped.
  const Row rows[] = {
      {"C:\\Users\\me\\\\x//", "C:/Users/me/x/"},
      {"a/:b", "a:b"},
      {"", ""},
      {"///", "/"},
      {"plain", "plain"},
      {"\\\\server\\share", "/server/share"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.in);
    char text[64];
    std::strcpy(text, r.in);
    EXPECT_EQ(text, normalisePath(text));
    EXPECT_STREQ(r.out, text);
  }
  EXPECT_EQ(nullptr, normalisePath(nullptr));
}
