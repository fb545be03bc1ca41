/*
 * Copies and formats text into fixed-size buffers, cutting at size - 1 and reporting whether the
 * whole text fitted. formatCut is the variadic front of formatCutV. appendFormat measures with one
 * vsnprintf pass and writes with a second.
 */
#include "fixedText.h"

#include <cstdio>
#include <cstring>

bool copyCutTo(char* dst, std::size_t size, const char* src) {
  if (dst == nullptr || size == 0) return false;
  if (src == nullptr) src = "";
  const std::size_t len = strnlen(src, size);
  // strnlen stops at size, so len == size means src is too long: size 4 and "hello" give len 4,
  // kept 3, "hel" and false.
  const std::size_t kept = len < size ? len : size - 1;
  std::memmove(dst, src, kept);
  dst[kept] = '\0';
  return kept == len;
}

bool formatCutV(char* dst, std::size_t size, const char* format, va_list args) {
  if (dst == nullptr || size == 0) return false;
  const int n = std::vsnprintf(dst, size, format, args);
  if (n < 0) {
    dst[0] = '\0';
    return false;
  }
  return static_cast<std::size_t>(n) < size;
}

bool formatCut(char* dst, std::size_t size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const bool whole = formatCutV(dst, size, format, args);
  va_end(args);
  return whole;
}

void appendFormat(std::string& out, const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list again;
  // The measuring vsnprintf consumes args, so the writing pass needs this copy.
  va_copy(again, args);
  const int n = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  if (n > 0) {
    const std::size_t at = out.size();
    out.resize(at + static_cast<std::size_t>(n) + 1);
    std::vsnprintf(&out[at], static_cast<std::size_t>(n) + 1, format, again);
    out.resize(at + static_cast<std::size_t>(n));
  }
  va_end(again);
}
