#pragma once

#include <cstdarg>
#include <cstddef>
#include <string>

// Names and paths are fixed-size arrays that are cut, never grown. These two
// helpers are the only way text goes into them; both say whether they cut.

// Copies src into dst (null counts as ""), cut at size - 1 characters.
// False when src did not fit.
bool copyCutTo(char* dst, std::size_t size, const char* src);

// The same into an array, which gives its own size.
template <std::size_t N>
bool copyCut(char (&dst)[N], const char* src) {
  static_assert(N > 0, "a fixed text needs room for its terminator");
  return copyCutTo(dst, N, src);
}

// vsnprintf into dst; false when the text was cut or formatting failed
// (dst then holds "" on error, the cut text otherwise).
bool formatCut(char* dst, std::size_t size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
bool formatCutV(char* dst, std::size_t size, const char* format, va_list args)
    __attribute__((format(printf, 3, 0)));


// printf onto the end of a growing text, any length: for documents built
// whole before they are written, never cut.
void appendFormat(std::string& out, const char* format, ...) __attribute__((format(printf, 2, 3)));
