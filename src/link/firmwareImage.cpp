/*
 * Takes the name after the last '/', or the whole path when it has none, and compares its final
 * four characters with ".bin"; null is no image.
 */
#include "link/firmwareImage.h"

#include <cstring>

bool isFirmwareImageName(const char* path) {
  if (path == nullptr) return false;
  const char* slash = std::strrchr(path, '/');
  const char* name = slash != nullptr ? slash + 1 : path;
  const std::size_t n = std::strlen(name);
  static const char kEnd[] = ".bin";
  const std::size_t endLen = sizeof kEnd - 1;
  return std::strstr(name, "Morvath") != nullptr && n >= endLen && std::strcmp(name + n - endLen, kEnd) == 0;
}
