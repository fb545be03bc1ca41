/*
 * Decides whether a folder may be one the hub opens to every user and empties. realPathOf resolves
 * both the folder and the base folder, and isFolderOrAbove compares them. monitorFolderAllowed
 * checks type and placement only for a folder that exists, while the ".." check always runs.
 */
#include "shared/folderGuard.h"

#include <sys/stat.h>

#include <climits>
#include <cstdlib>

#include "shared/safeName.h"

std::string realPathOf(const char* path) {
  char resolved[PATH_MAX];
  if (path == nullptr || realpath(path, resolved) == nullptr) return std::string();
  return resolved;
}

bool isFolderOrAbove(const std::string& target, const char* folder) {
  const std::string resolved = realPathOf(folder);
  if (resolved.empty()) return false;
  // The '/' appended to target prevents matches on a shared name prefix. Target /srv with base
  // /srv/hub is true, while target /srv/hu fails because "/srv/hu/" is not a prefix.
  return resolved == target || resolved.compare(0, target.size() + 1, target + "/") == 0;
}

bool monitorFolderAllowed(const std::string& folder, const std::string& baseDir,
                          std::string& reason) {
  if (folder.empty()) {
    reason = "is empty";
    return false;
  }
  struct stat st;
  if (stat(folder.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) {
      reason = "is not a folder";
      return false;
    }
    const char* base = baseDir.empty() ? "." : baseDir.c_str();
    const std::string target = realPathOf(folder.c_str());
    if (target.empty() || realPathOf(base).empty()) {
      reason = "cannot be resolved";
      return false;
    }
    if (target == "/" || isFolderOrAbove(target, base)) {
      reason = "is the base folder or above it";
      return false;
    }
  }
  // Runs even when stat failed, so a folder not yet made is still judged on its text.
  if (hasParentElement(folder.c_str())) {
    reason = "holds a \"..\" element";
    return false;
  }
  return true;
}
