/*
 * Escapes text for XML byte by byte. ASCII is handled by a switch of entities, with '?' for
 * controls. A byte at or above 0x80 is read as the lead of a UTF-8 sequence: a well-formed
 * sequence is copied whole, a C1 control or U+FFFE/U+FFFF becomes one '?', and a malformed byte
 * becomes '?' on its own before the scan resumes at the next byte.
 */
#include "shared/xmlEscape.h"

#include <cstring>

namespace {

// Length of the well-formed UTF-8 sequence starting at p (2 to 4), or 0.
std::size_t utf8SequenceLength(const unsigned char* p, std::size_t left) {
  const unsigned char c = p[0];
  std::size_t n = 0;
  unsigned lowest = 0;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
  } else {
    return 0;
  }
  if (left < n) return 0;
  // Payload bits of the lead byte; for example 0xE2 with n = 3 gives 0xE2 & 0x0F = 0x02.
  unsigned code = c & (0xFF >> (n + 1));
  for (std::size_t i = 1; i < n; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    code = (code << 6) | (p[i] & 0x3F);
  }
  // Two-byte overlongs cannot occur because leads 0xC0 and 0xC1 are refused above; E0 80 80
  // decodes to 0, below 0x800, and is refused.
  lowest = n == 3 ? 0x800 : 0x10000;
  if (n > 2 && code < lowest) return 0;            // overlong
  if (code >= 0xD800 && code <= 0xDFFF) return 0;  // surrogate
  if (code > 0x10FFFF) return 0;
  return n;
}

// C1 controls (U+0080..U+009F) are restricted in XML 1.1 documents, and
// U+FFFE/U+FFFF are no XML characters at all.
bool isControlOrNonCharacter(const unsigned char* p, std::size_t n) {
  // U+0080..U+009F is encoded as C2 80..C2 9F.
  if (n == 2) return p[0] == 0xC2 && p[1] < 0xA0;
  // U+FFFE and U+FFFF are EF BF BE and EF BF BF.
  if (n == 3) return p[0] == 0xEF && p[1] == 0xBF && (p[2] == 0xBE || p[2] == 0xBF);
  return false;
}

}  // namespace

std::string xmlEscape(const char* text) {
  if (text == nullptr) return std::string();
  return xmlEscape(text, std::strlen(text));
}

std::string xmlEscape(const char* data, std::size_t length) {
  std::string out;
  if (data == nullptr) return out;
  out.reserve(length + 16);
  const unsigned char* p = reinterpret_cast<const unsigned char*>(data);
  std::size_t i = 0;
  while (i < length) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default: out += (c < 0x20 || c == 0x7F) ? '?' : static_cast<char>(c); break;
      }
      ++i;
      continue;
    }
    const std::size_t n = utf8SequenceLength(p + i, length - i);
    // Only this byte is marked; for example "E2 41" at the end gives "?A", since the 'A' is
    // scanned again.
    if (n == 0) {
      out += '?';
      ++i;
      continue;
    }
    if (isControlOrNonCharacter(p + i, n)) {
      out += '?';  // one character, one mark
      i += n;
      continue;
    }
    out.append(data + i, n);
    i += n;
  }
  return out;
}
