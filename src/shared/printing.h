#pragma once

#include <atomic>

// Console printing: the lines seen only while printing is on. Nothing here
// writes to a Log.

// Console switch: 1 at start, then the "print" setting. Gates printMsg,
// printTimed and the console echo of log lines.
extern std::atomic<unsigned char> printFlag;

// Console printing, gated by printFlag.
void printMsg(const char* format, ...) __attribute__((format(printf, 1, 2)));
// "%6.3f - [%s]\n" of seconds since 1970 and the message (cut at 198).
void printTimed(const char* format, ...) __attribute__((format(printf, 1, 2)));
