/*
 * Tells whether a path is a symbolic link itself, using lstat on a copy with its trailing slashes
 * removed.
 */
#include "shared/linkedPath.h"

#include <sys/stat.h>

#include <string>

bool isSymbolicLink(const char* path) {
  if (path == nullptr || path[0] == '\0') return false;
  std::string plain(path);
  while (plain.size() > 1 && plain.back() == '/') plain.pop_back();
  struct stat st;
  return lstat(plain.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}
