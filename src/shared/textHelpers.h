#pragma once

#include <cstddef>

// Small text helpers over NUL-terminated texts.

// Drops trailing characters outside '0'..'z'; a text over 20 characters is
// left alone and reported on the console.
char* trimTail(char* s);
// Splits s at the first c: before gets the text up to it, after the text
// behind it, each cut to its size. False (outputs untouched) when c is absent.
bool splitAt(const char* s, char c, char* before, std::size_t beforeSize, char* after,
             std::size_t afterSize);
template <std::size_t N, std::size_t M>
bool splitAt(const char* s, char c, char (&before)[N], char (&after)[M]) {
  return splitAt(s, c, before, N, after, M);
}
char* clearString(char* s);     // s[0] = 0

bool endsWith(const char* text, const char* suffix);
