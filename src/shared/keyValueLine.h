#pragma once

#include <cstddef>

// Limits of one key/value line (the recorders' ".ss" settings files and
// "key=value" replies).
constexpr int kKeyValueMaxLine = 119;    // longest line accepted, line end not counted
constexpr int kKeyValueMaxKey = 32;      // longest key
constexpr std::size_t kKeyValueKeySize = 33;     // key buffer: 32 characters and terminator
constexpr std::size_t kKeyValueValueSize = 120;  // value buffer: 119 characters and terminator

// Splits one "key=value" line. Rejected: a line over 119 characters (length,
// or the measured length when 0; a trailing line end is not counted), a line
// starting with '#', no '=' or '=' first, a key over 32 characters, any
// character outside 0x20..0x7E. Double quotes, CR and LF are dropped first;
// nothing is trimmed, so blanks around '=' stay. The value is everything
// after the first '=' (further '=' included). Once the length and comment
// tests have passed, value is emptied, so a later rejection leaves it empty.
// key needs kKeyValueKeySize bytes and value kKeyValueValueSize.
bool parseKeyValue(const char* line, char* key, char* value, int length);

// "<key>value</key>" of a key=value line into out (cut to size - 1); false
// when the line is not a key/value line or did not fit.
bool keyValueToXml(const char* line, char* out, int size);
