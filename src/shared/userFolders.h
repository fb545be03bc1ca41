#pragma once

#include <cstddef>

// The user's folders and configured folders that start with "%U".

// Written once by initUserDirs before any thread starts; read-only after.
extern char userDir[100];       // at most 99 characters
extern char lxsuiteRoot[114];   // "<userDir>/lxsuitefiles", at most 113 characters

// Fills userDir from USERPROFILE (when it contains "User", else "C:") and
// lxsuiteRoot from it. Returns userDir.
char* initUserDirs();
// In place: '\' -> '/', drops a '/' before ':' and collapses runs of '/'.
char* normalisePath(char* path);

// dir with a leading "%U" (of a text of 3 characters or more) replaced by
// userDir, else dir as it is (null: ""); into out, cut at size - 1.
void expandUserDir(char* out, std::size_t size, const char* dir);
template <std::size_t N>
void expandUserDir(char (&out)[N], const char* dir) {
  expandUserDir(out, N, dir);
}

// A configured folder as the hub uses it: dir cut at size - 1 characters, one
// trailing '/' or '\' dropped, then a leading "%U" (of a text of 3
// characters or more) replaced by userDir; into out, cut at size - 1.
void userFolderPath(char* out, std::size_t size, const char* dir);
template <std::size_t N>
void userFolderPath(char (&out)[N], const char* dir) {
  userFolderPath(out, N, dir);
}
