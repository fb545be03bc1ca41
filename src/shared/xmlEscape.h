#pragma once

#include <cstddef>
#include <string>

// Text from recorders, settings files and record headers made safe to put
// between XML tags or inside a double-quoted attribute: '&', '<', '>' and
// '"' become entities; a control byte (below 0x20, or 0x7F) and every byte
// that is not part of a well-formed UTF-8 sequence become '?', and so does
// a C1 control (U+0080..U+009F) or U+FFFE/U+FFFF, which XML 1.1 documents
// may not hold as they are. Well-formed
// UTF-8 (two to four bytes, no overlong forms, no surrogates, at most
// U+10FFFF) passes unchanged, so ordinary codes and names stay as they are.
std::string xmlEscape(const char* text);  // null gives ""
std::string xmlEscape(const char* data, std::size_t length);
