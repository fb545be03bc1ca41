#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>

// A temporary folder every user may pass through, as a service user's hub
// must reach its base folder: the first of $TMPDIR, /tmp and /var/tmp that
// is; $TMPDIR as it is when none.
inline const char* tempBaseOthersReach() {
  const char* bases[] = {std::getenv("TMPDIR"), "/tmp", "/var/tmp"};
  for (const char* base : bases) {
    struct stat st {};
    if (base != nullptr && base[0] != '\0' && stat(base, &st) == 0 && (st.st_mode & S_IXOTH) != 0) return base;
  }
  return std::getenv("TMPDIR");
}

// Whether every folder above the folder path ("/.../name/") lets other
// users pass.
inline bool othersReach(const std::string& path) {
  for (std::filesystem::path p = std::filesystem::path(path).lexically_normal().parent_path().parent_path();
       p.has_relative_path();
       p = p.parent_path()) {
    struct stat st {};
    if (stat(p.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0) return false;
  }
  return true;
}
