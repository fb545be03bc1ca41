/*
 * Small helpers over NUL-terminated texts in caller buffers: trimming a tail in place, splitting
 * at a character with each part cut to its buffer, clearing, and testing a suffix.
 */
#include "shared/textHelpers.h"

#include <cstddef>
#include <cstring>

#include "shared/fixedText.h"
#include "shared/printing.h"

char* trimTail(char* s) {
  if (s == nullptr) return s;
  std::size_t len = std::strlen(s);
  if (len > 20) {
    printTimed("trimTail len=%d  ", static_cast<int>(len));
    printMsg("s=[%s]\n", s);
    return s;
  }
  while (len > 0 && (s[len - 1] < '0' || s[len - 1] > 'z')) s[--len] = '\0';
  return s;
}

bool splitAt(const char* s, char c, char* before, std::size_t beforeSize, char* after,
             std::size_t afterSize) {
  if (s == nullptr || c == '\0') return false;
  const char* at = std::strchr(s, c);
  if (at == nullptr) return false;
  // after first: before may be the same buffer as s.
  copyCutTo(after, afterSize, at + 1);
  if (before != nullptr && beforeSize > 0) {
    const std::size_t len = static_cast<std::size_t>(at - s);
    // At most beforeSize - 1 bytes: "abcdef=1" split at '=' into a 4-byte before gives "abc";
    // memmove allows before to overlap s.
    const std::size_t kept = len < beforeSize ? len : beforeSize - 1;
    std::memmove(before, s, kept);
    before[kept] = '\0';
  }
  return true;
}

char* clearString(char* s) {
  if (s != nullptr) s[0] = '\0';
  return s;
}

bool endsWith(const char* text, const char* suffix) {
  if (text == nullptr || suffix == nullptr) return false;
  const std::size_t len = std::strlen(text);
  const std::size_t suffixLen = std::strlen(suffix);
  // An empty suffix matches every text, including an empty one.
  return len >= suffixLen && std::memcmp(text + len - suffixLen, suffix, suffixLen) == 0;
}
