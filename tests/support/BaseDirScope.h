#pragma once

#include <string>

#include "shared/fixedText.h"
#include "shared/folders.h"
#include "shared/hubGlobals.h"
#include "support/TempDir.h"

// Points the hub's base folder (and so every Log) at a temporary folder.
class BaseDirScope {
 public:
  explicit BaseDirScope(const std::string& dir) {
    copyCut(_saved, baseDir);
    copyCut(baseDir, dir.c_str());
  }
  ~BaseDirScope() { copyCut(baseDir, _saved); }
  BaseDirScope(const BaseDirScope&) = delete;
  BaseDirScope& operator=(const BaseDirScope&) = delete;

 private:
  char _saved[sizeof baseDir];
};

// The text of the one log file under dir + "log/"; "" unless there is
// exactly one.
inline std::string onlyLogText(const TempDir& dir) {
  NameList files;
  listFilesIn(dir.path() + "log/", files, true);
  return files.size() == 1 ? readWholeFile(files.front()) : std::string();
}
