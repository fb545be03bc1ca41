// libFuzzer target: arbitrary bytes from a recorder through the frame reader.
// fuzz/run.sh builds and runs it.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "packetReaderInput.h"
#include "shared/fixedText.h"
#include "shared/hubGlobals.h"
#include "shared/miniseedLog.h"
#include "shared/printing.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  printFlag.store(0);
  // The logs of the run go to a work folder of their own; the "miniseed"
  // log, which receives every frame with a bad check, goes nowhere.
  char work[120] = "/tmp/qhfuzz.XXXXXX";
  if (const char* given = std::getenv("QH_FUZZ_WORK")) {
    copyCut(work, given);
    mkdir(work, 0777);
  } else if (mkdtemp(work) == nullptr) {
    std::perror("mkdtemp");
    std::exit(1);
  }
  formatCut(baseDir, sizeof baseDir, "%s/", work);
  char logDir[200];
  formatCut(logDir, sizeof logDir, "%s/log", work);
  mkdir(logDir, 0777);
  char sink[260];
  // Every input starts on the same UTC day (see InstantClock).
  formatCut(sink, sizeof sink, "%s/log.20230407.miniseed.txt", logDir);
  unlink(sink);
  if (symlink("/dev/null", sink) != 0) std::perror("symlink");
  miniseedLog.init("miniseed");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  packetReaderFuzz::readPacketsFrom(data, size);
  return 0;
}
