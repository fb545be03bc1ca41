/*
 * Checks codes from outside before they go into paths, and makes them printable for logs.
 */
#include "safeName.h"

#include <cstring>

bool isSafePathCode(const char* code) {
  if (code == nullptr) return false;
  // strstr rejects ".." anywhere in the code, including inside names such as "a..b".
  if (std::strcmp(code, ".") == 0 || std::strstr(code, "..") != nullptr) return false;
  for (const char* p = code; *p != '\0'; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c < 0x20 || c > 0x7E || c == '/' || c == '\\') return false;
  }
  return true;
}

bool hasParentElement(const char* path) {
  if (path == nullptr) return false;
  const char* p = path;
  while (*p != '\0') {
    const char* end = p;
    while (*end != '\0' && *end != '/' && *end != '\\') ++end;
    // Only an element of exactly two dots counts: "..." or "..a" does not.
    if (end - p == 2 && p[0] == '.' && p[1] == '.') return true;
    p = *end == '\0' ? end : end + 1;
  }
  return false;
}

void printableCode(const char* code, char* out, std::size_t size) {
  if (out == nullptr || size == 0) return;
  if (code == nullptr) code = "";
  std::size_t n = 0;
  // The test n + 1 < size keeps room for the terminator, so a size of 1 gives "".
  for (; code[n] != '\0' && n + 1 < size; ++n) {
    const unsigned char c = static_cast<unsigned char>(code[n]);
    out[n] = (c < 0x20 || c > 0x7E) ? '?' : code[n];
  }
  out[n] = '\0';
}
