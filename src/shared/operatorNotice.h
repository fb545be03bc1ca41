#pragma once

#include <cstdio>

class Log;

// Lines an operator must see whatever the verbosity and the print switch
// say: a fault of the setup that costs data or switches something off until
// it is mended. Each line goes at once to the hub Log and to standard
// error, and to the caller's own Log when one is given. Any thread may call.

// Where the lines go. hubMain names the hub Log and standard error before
// any other thread starts; until then (and in tests that name nothing) a
// line reaches only the caller's Log. Null switches a destination off.
void setOperatorNotices(Log* hubLog, FILE* err);

// One line (cut at 599 characters) to the destinations above and to log.
void operatorNotice(Log* log, const char* format, ...) __attribute__((format(printf, 2, 3)));
