/*
 * Holds the MiniSEED library's Log and the callback that feeds it.
 */
#include "shared/miniseedLog.h"

Log miniseedLog;

void msLogPrint(const char* message) {
  if (message == nullptr) return;
  miniseedLog.println(message);
}
