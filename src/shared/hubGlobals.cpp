/*
 * Holds the hub's process-wide paths and switches, starting with console-mode defaults.
 */
#include "hubGlobals.h"

int runMode = kRunModeConsole;
char baseDir[139] = "./";
char downloadDir[150] = "./download/";
char uploadDir[150] = "./upload/";
const char ramDiskDir[] = "/mnt/ramdisk/";
std::atomic<unsigned char> rawDump{0};
std::atomic<unsigned char> hubRunning{0};

const char* ramDiskOrBaseDir() {
  // Only run mode 2 uses the ramdisk; every other mode returns baseDir.
  return runMode == kRunModePi ? ramDiskDir : baseDir;
}
