#pragma once

#include <atomic>

// Process-wide values of the hub. All are written by the main thread before
// any other thread starts; afterwards only hubRunning changes.

enum RunMode {
  kRunModeConsole = 0,
  kRunModeTavorin = 1,
  kRunModePi = 2,
  kRunModeWinService = 4,
};

extern int runMode;                 // a RunMode, set by main
extern char baseDir[139];           // "./", or "%s/tavorin/" of lxsuiteRoot in run modes 1 and 4
extern char downloadDir[150];       // "%sdownload/" of baseDir
extern char uploadDir[150];         // "%supload/" of baseDir
extern const char ramDiskDir[];     // "/mnt/ramdisk/"
extern std::atomic<unsigned char> rawDump;    // raw-input dump switch ("dumpin")
extern std::atomic<unsigned char> hubRunning; // 1 while the shutdown poll runs

// "/mnt/ramdisk/" in run mode 2, else baseDir: the root of the ".last" files.
const char* ramDiskOrBaseDir();
