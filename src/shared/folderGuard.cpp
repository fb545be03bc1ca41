#include "shared/folderGuard.h"

#include <sys/stat.h>

#include <climits>
#include <cstdlib>

#include "shared/safeName.h"

namespace {

std::string realPathOf(const std::string& path) {
  char resolved[PATH_MAX];
  if (realpath(path.c_str(), resolved) == nullptr) return std::string();
  return resolved;
}

}  // namespace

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
    const std::string target = realPathOf(folder);
    const std::string base = realPathOf(baseDir.empty() ? "." : baseDir);
    if (target.empty() || base.empty()) {
      reason = "cannot be resolved";
      return false;
    }
    if (target == "/" || target == base || base.compare(0, target.size() + 1, target + "/") == 0) {
      reason = "is the base folder or above it";
      return false;
    }
  }
  if (hasParentElement(folder.c_str())) {
    reason = "holds a \"..\" element";
    return false;
  }
  return true;
}
