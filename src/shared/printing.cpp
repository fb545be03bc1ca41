/*
 * Console output gated by the atomic printFlag. printTimed formats its message first, then
 * prefixes it with wall-clock seconds.
 */
#include "shared/printing.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

#include "shared/fixedText.h"
#include "shared/milliseconds.h"

std::atomic<unsigned char> printFlag{1};

void printMsg(const char* format, ...) {
  if (printFlag.load() == 0) return;
  va_list args;
  va_start(args, format);
  std::vprintf(format, args);
  va_end(args);
}

void printTimed(const char* format, ...) {
  char message[199];
  va_list args;
  va_start(args, format);
  formatCutV(message, sizeof message, format, args);
  va_end(args);
  // For example, 12345 ms prints "12.345 - [message]".
  printMsg("%6.3f - [%s]\n", static_cast<double>(nowMillis()) / 1000.0, message);
}
