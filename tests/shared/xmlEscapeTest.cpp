/*
 * Checks xmlEscape, which makes byte text fit for XML. '&', '<', '>' and '"' become entities,
 * while an apostrophe is kept. Tab, other control bytes and any byte outside a well-formed,
 * allowed UTF-8 character become '?'.
 */
#include "shared/xmlEscape.h"

#include <string>

#include <gtest/gtest.h>

namespace {

struct EscapeCase {
  std::string in;
  std::string out;
};

TEST(XmlEscape, EntitiesControlBytesAndUtf8) {
  // A malformed sequence (overlong, surrogate, above U+10FFFF or cut short) gives one '?' per
  // byte. A well-formed but refused character, such as C1 NEL or U+FFFF, gives a single '?'.
  const EscapeCase cases[] = {
      {"HHZ", "HHZ"},
      {"", ""},
      {"A&B", "A&amp;B"},
      {"<m>", "&lt;m&gt;"},
      {"say \"hi\"", "say &quot;hi&quot;"},
      {"it's", "it's"},
      {std::string("a\x01" "b\tc\x7f"), "a?b?c?"},
      {"Z\xc3\xbcrich", "Z\xc3\xbcrich"},                 // well-formed two-byte
      {"\xe2\x82\xac", "\xe2\x82\xac"},                   // euro sign
      {"\xf0\x9f\x8c\x8d", "\xf0\x9f\x8c\x8d"},           // four bytes
      {"Z\xfcrich", "Z?rich"},                            // Latin-1 byte
      {"\xc0\xaf", "??"},                                 // overlong '/'
      {"\xe0\x80\xaf", "???"},                            // overlong three-byte
      {"\xed\xa0\x80", "???"},                            // surrogate
      {"\xf4\x90\x80\x80", "????"},                       // above U+10FFFF
      {"a\xc2\x85" "b", "a?b"},                              // C1 control NEL
      {"\xc2\xa0", "\xc2\xa0"},                            // no-break space passes
      {"\xef\xbf\xbf", "?"},                                // not a character
      {"\xc3", "?"},                                      // cut sequence
      {"\xe2\x82", "??"},
  };
  for (const EscapeCase& c : cases) {
    EXPECT_EQ(xmlEscape(c.in.c_str()), c.out) << "input: " << c.in;
  }
}

TEST(XmlEscape, LengthFormKeepsNulAsControlAndNullIsEmpty) {
  // With an explicit length, the NUL inside is escaped like any control byte instead of ending the
  // text.
  const char data[] = {'a', '\0', 'b'};
  EXPECT_EQ(xmlEscape(data, sizeof data), "a?b");
  EXPECT_EQ(xmlEscape(nullptr), "");
  EXPECT_EQ(xmlEscape(nullptr, 4), "");
}

}  // namespace
