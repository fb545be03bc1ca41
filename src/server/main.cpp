#include <clocale>

#include "server/hubMain.h"
#include "shared/hubGlobals.h"
#include "shared/userFolders.h"

int main(int argc, char** argv) {
  prepareProcess();
  std::setlocale(LC_ALL, "en_GB");  // a missing locale is no reason to stop
  initUserDirs();
  runMode = kRunModeConsole;
  int mode = kRunModeConsole;
  if (!readCommandLine(argc, argv, &mode, stdout)) endProcess(0);
  runMode = mode;
  const int status = hubMain();
  // Listener, serial and connection threads are still running: end the
  // process without running destructors under them.
  endProcess(status);
}
