#pragma once

#include <dirent.h>

#include <cstring>
#include <string>
#include <vector>

// The names in dir, hidden ones included (a left-over temporary file would
// be hidden), in the order the folder gives them; none when it cannot be read.
inline std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
        names.push_back(e->d_name);
      }
    }
    closedir(d);
  }
  return names;
}
