#pragma once

#include <dirent.h>
#include <string>

#include "support/TempDir.h"

#include "shared/fixedText.h"
#include "shared/folderWalk.h"
#include "shared/hubGlobals.h"
#include "shared/printing.h"
#include "shared/userFolders.h"

// Points the hub's process-wide folders (base and lxsuite folders) at a test
// folder and puts every process-wide value back when it dies (the followed roots emptied), so Logs and folders made by the code
// under test land only in that folder.
class HubGlobalsGuard {
 public:
  explicit HubGlobalsGuard(const std::string& base) {
    copyCut(_baseDir, baseDir);
    copyCut(_downloadDir, downloadDir);
    copyCut(_uploadDir, uploadDir);
    copyCut(_userDir, userDir);
    copyCut(_lxsuiteRoot, lxsuiteRoot);
    _runMode = runMode;
    _printFlag = printFlag.load();
    _rawDump = rawDump.load();
    _hubRunning = hubRunning.load();
    copyCut(baseDir, base.c_str());
    // Work folders too: with no user folder set none is handed out, and the
    // code under test must never reach for the system's /tmp.
    formatCut(lxsuiteRoot, sizeof lxsuiteRoot, "%slx", base.c_str());
  }
  ~HubGlobalsGuard() {
    copyCut(baseDir, _baseDir);
    copyCut(downloadDir, _downloadDir);
    copyCut(uploadDir, _uploadDir);
    copyCut(userDir, _userDir);
    copyCut(lxsuiteRoot, _lxsuiteRoot);
    runMode = _runMode;
    printFlag.store(_printFlag);
    rawDump.store(_rawDump);
    hubRunning.store(_hubRunning);
    clearFollowedRoots();  // the start-up registers the test's folders
    setOperatorUid(-1);    // and reads the operator from its working folder
  }
  HubGlobalsGuard(const HubGlobalsGuard&) = delete;
  HubGlobalsGuard& operator=(const HubGlobalsGuard&) = delete;

 private:
  char _baseDir[sizeof(baseDir)];
  char _downloadDir[sizeof(downloadDir)];
  char _uploadDir[sizeof(uploadDir)];
  char _userDir[sizeof(userDir)];
  char _lxsuiteRoot[sizeof(lxsuiteRoot)];
  int _runMode;
  unsigned char _printFlag;
  unsigned char _rawDump;
  unsigned char _hubRunning;
};

// Everything the Logs named name wrote under base ("<base>log/log.*.<name>.txt").
inline std::string readLogs(const std::string& base, const std::string& name) {
  std::string text;
  const std::string dir = base + "log/";
  const std::string tail = "." + name + ".txt";
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return text;
  while (dirent* e = readdir(d)) {
    const std::string file = e->d_name;
    if (file.size() > tail.size() && file.compare(file.size() - tail.size(), tail.size(), tail) == 0) {
      text += readWholeFile(dir + file);
    }
  }
  closedir(d);
  return text;
}
