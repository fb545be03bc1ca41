#pragma once

#include <cstddef>

// The last-data file of a recorder: "<ramDiskOrBaseDir()>time/<recorderId>.last",
// one decimal Unix time without line end. The minute-file writer writes it
// and the gap list reads it for the restart gap; both name it here.

constexpr std::size_t kLastTimePathSize = 200;  // 199 characters

// The path into out (at most min(size, kLastTimePathSize) - 1 characters).
// False, with out "", when recorderId is empty, is not a safe path code, or
// the path would be cut. No message.
bool lastTimeFilePath(char* out, std::size_t size, const char* recorderId);

template <std::size_t N>
bool lastTimeFilePath(char (&out)[N], const char* recorderId) {
  return lastTimeFilePath(out, N, recorderId);
}
