/*
 * Builds a recorder's last-data file path under the RAM-disk or base folder, refusing empty or
 * unsafe recorder ids and any path that would be cut.
 */
#include "naming/lastTimeFile.h"

#include "shared/fixedText.h"
#include "shared/hubGlobals.h"
#include "shared/safeName.h"

bool lastTimeFilePath(char* out, std::size_t size, const char* recorderId) {
  if (out == nullptr || size == 0) return false;
  out[0] = '\0';
  if (recorderId == nullptr || recorderId[0] == '\0' || !isSafePathCode(recorderId)) return false;
  // Capped at kLastTimePathSize, so even a 300-byte out holds at most 199 characters.
  const std::size_t limit = size < kLastTimePathSize ? size : kLastTimePathSize;
  if (!formatCut(out, limit, "%stime/%s.last", ramDiskOrBaseDir(), recorderId)) {
    // Emptied again so a cut path is never handed out.
    out[0] = '\0';
    return false;
  }
  return true;
}
