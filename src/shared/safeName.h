#pragma once

#include <cstddef>

// The one validator for codes and names that come from recorders or other
// programs (network, station, location and channel codes, names from
// request files) before they become part of a path. A code passes when it
// holds only printable ASCII, no '/' or '\\', no ".." and is not ".".
// The empty code passes: callers substitute their own placeholder for it.
bool isSafePathCode(const char* code);

// True when path has an element ".." (split at '/' and '\\', as settings and
// recorders write either): joined to a folder, it could climb out of it.
bool hasParentElement(const char* path);

// code as it may appear in a log line, into out cut at size - 1 characters:
// bytes outside printable ASCII become '?', so a hostile code cannot forge
// or break log lines. A null code gives "".
void printableCode(const char* code, char* out, std::size_t size);
