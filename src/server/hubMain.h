#pragma once

#include <cstdio>

// The program's entry: the command line, the process guards, the hub's run
// from start-up to the shutdown file, and the end of the process.

// The built-in version history page, written to "qhhistory.html" and
// printed by "--history".
extern const char versionHistoryHtml[];

// What "-h" and "--help" print: the run modes, the version words, where the
// properties are read and how to stop the hub.
extern const char usageText[];

// Guards every long-running hub process needs before it does anything:
// SIGPIPE and SIGXFSZ are ignored (a peer that goes away or a file size
// limit makes a write fail, not the process die), and descriptors 0, 1 and
// 2 are open (on /dev/null where they were closed), so no socket or file
// ever lands on them.
void prepareProcess();

// Walks argv[1..argc-1] left to right, each word compared whole and
// case-sensitively: "-v"/"--version" print "quarnelHub version %d\n",
// "--history" the history page and "-h"/"--help" usageText on out, and the
// walk stops there: the result is false, main must end with 0. "--tavorin",
// "--pi" ("QuarnelHub for Pi\n") and "--winservice" ("QuarnelHub Windows
// Service\n") set *mode to 1, 2 and 4, the last one winning; other words are
// ignored. True: run the hub in *mode (0 unless a mode word was given).
bool readCommandLine(int argc, const char* const* argv, int* mode, FILE* out);

// The hub's start-up, the shutdown-file poll and the saves that must happen
// before the process ends. Returns the exit status: 1 once the shutdown file
// was found (or a stop signal came), 2 at once when another hub holds the
// base folder's lock or a path template of the properties is refused
// (nothing is served then). Each end but the second hub's (which leaves the
// running hub's files alone) is said in the hub Log with its reason and
// status, as endProcess does. The objects that the hub's threads share are left
// alive on purpose: those threads still run, so main ends the process with
// endProcess.
constexpr int kRefusedSettingsStatus = 2;
int hubMain();

// Flushes standard output and error and ends the process with status at
// once: no static destructor and no free runs under threads that may still
// use the objects. With why (an end the running hub makes itself, such as
// the supervisor's under --tavorin), "QuarnelHub ends with status N: <why>"
// goes to the hub Log first, at once.
[[noreturn]] void endProcess(int status, const char* why = nullptr);
