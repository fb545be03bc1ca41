#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstring>

// Names and paths are fixed-size arrays that are cut, never grown. These two
// helpers are the only way text goes into them; both say whether they cut.

// Copies src into dst, cut at N - 1 characters. False when src did not fit.
template <std::size_t N>
bool copyCut(char (&dst)[N], const char* src) {
  static_assert(N > 0, "a fixed text needs room for its terminator");
  if (src == nullptr) src = "";
  const std::size_t len = strnlen(src, N);
  const std::size_t kept = len < N ? len : N - 1;
  std::memmove(dst, src, kept);
  dst[kept] = '\0';
  return kept == len;
}

// The same into a buffer of a given size (at least 1 byte).
bool copyCutTo(char* dst, std::size_t size, const char* src);

// vsnprintf into dst; false when the text was cut or formatting failed
// (dst then holds "" on error, the cut text otherwise).
bool formatCut(char* dst, std::size_t size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
bool formatCutV(char* dst, std::size_t size, const char* format, va_list args)
    __attribute__((format(printf, 3, 0)));

