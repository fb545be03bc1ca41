/*
 * Keeps the user's home folder and the lxsuitefiles folder below it, both with forward slashes,
 * and turns configured folders that begin with "%U" into paths under that home.
 */
#include "shared/userFolders.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

#include "shared/fixedText.h"

char userDir[100] = "";
char lxsuiteRoot[114] = "";

char* initUserDirs() {
  const char* profile = std::getenv("USERPROFILE");
  // Without "User" in USERPROFILE, or with it unset, the home is "C:".
  copyCut(userDir, profile != nullptr && std::strstr(profile, "User") != nullptr ? profile : "C:");
  normalisePath(userDir);
  formatCut(lxsuiteRoot, sizeof lxsuiteRoot, "%s/lxsuitefiles", userDir);
  return userDir;
}

char* normalisePath(char* path) {
  if (path == nullptr) return path;
  for (char* p = path; *p != '\0'; ++p) {
    if (*p == '\\') *p = '/';
  }
  char* out = path;
  for (const char* in = path; *in != '\0'; ++in) {
    // Drops a '/' followed by ':' or '/': "a//b" becomes "a/b", "/C:/x" becomes "C:/x".
    if (*in == '/' && (in[1] == ':' || in[1] == '/')) continue;
    *out++ = *in;
  }
  *out = '\0';
  return path;
}

void expandUserDir(char* out, std::size_t size, const char* dir) {
  if (out == nullptr || size == 0) return;
  if (dir == nullptr) dir = "";
  // "%U" alone is copied as it is; "%U/data" becomes "<userDir>/data".
  if (std::strlen(dir) >= 3 && std::strncmp(dir, "%U", 2) == 0) {
    formatCut(out, size, "%s%s", userDir, dir + 2);
  } else {
    copyCutTo(out, size, dir);
  }
}

void userFolderPath(char* out, std::size_t size, const char* dir) {
  if (out == nullptr || size == 0) return;
  // dir is cut at size - 1 before its trailing slash is looked at.
  std::string value(dir == nullptr ? "" : dir, dir == nullptr ? 0 : strnlen(dir, size - 1));
  if (!value.empty() && (value.back() == '/' || value.back() == '\\')) value.pop_back();
  expandUserDir(out, size, value.c_str());
}
