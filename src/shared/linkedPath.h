#pragma once

// Whether path itself is a symbolic link, judged without following it.
// Trailing '/' are ignored: "folder/" would otherwise be followed to where
// a link named folder points. False when path is null, empty or missing.
bool isSymbolicLink(const char* path);
