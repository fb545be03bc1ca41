#include "safeName.h"

#include <cstring>

bool isSafePathCode(const char* code) {
  if (code == nullptr) return false;
  if (std::strcmp(code, ".") == 0 || std::strstr(code, "..") != nullptr) return false;
  for (const char* p = code; *p != '\0'; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c < 0x20 || c > 0x7E || c == '/' || c == '\\') return false;
  }
  return true;
}
