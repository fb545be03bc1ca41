#pragma once

// The one validator for codes and names that come from recorders or other
// programs (network, station, location and channel codes, names from
// request files) before they become part of a path. A code passes when it
// holds only printable ASCII, no '/' or '\\', no ".." and is not ".".
// The empty code passes: callers substitute their own placeholder for it.
bool isSafePathCode(const char* code);

// True when path has an element ".." (split at '/' and '\\', as settings and
// recorders write either): joined to a folder, it could climb out of it.
bool hasParentElement(const char* path);
