/*
 * Splits one key=value line into key and value buffers, and can wrap such a line as an XML
 * element. parseKeyValue measures the line, leaves out its trailing line end, and copies the rest
 * without quotes, CR or LF into a local buffer. It then splits at the first '=' and checks every
 * character before copying out. keyValueToXml parses first and formats only when parsing
 * succeeded.
 */
#include "shared/keyValueLine.h"

#include <cstddef>
#include <cstring>

#include "shared/fixedText.h"

namespace {

bool isLineBreak(char c) { return c == '\n' || c == '\r'; }

}  // namespace

bool parseKeyValue(const char* line, char* key, char* value, int length) {
  if (line == nullptr || key == nullptr || value == nullptr) return false;
  std::size_t len = length > 0 ? strnlen(line, static_cast<std::size_t>(length)) : std::strlen(line);
  std::size_t counted = len;
  while (counted > 0 && isLineBreak(line[counted - 1])) --counted;  // the line end does not count
  // The length test uses counted, so a 119-character line followed by CRLF still passes.
  if (counted > static_cast<std::size_t>(kKeyValueMaxLine) || line[0] == '#') return false;
  value[0] = '\0';

  char text[kKeyValueMaxLine + 1];  // the line without quotes and line breaks
  std::size_t n = 0;
  for (std::size_t i = 0; i < counted; ++i) {
    const char c = line[i];
    if (c != '"' && !isLineBreak(c)) text[n++] = c;
  }
  text[n] = '\0';

  // Only the first '=' splits the line: "a=b=c" gives key "a" and value "b=c".
  const char* eq = static_cast<const char*>(std::memchr(text, '=', n));
  if (eq == nullptr || eq == text) return false;
  const std::size_t keyLen = static_cast<std::size_t>(eq - text);
  if (keyLen > static_cast<std::size_t>(kKeyValueMaxKey)) return false;
  // The check runs on the text after quotes are removed, so it covers both key and value.
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c > 0x7E) return false;
  }
  std::memcpy(key, text, keyLen);
  key[keyLen] = '\0';
  const std::size_t valueLen = n - keyLen - 1;  // at most 117: the line is at most 119
  std::memcpy(value, eq + 1, valueLen);
  value[valueLen] = '\0';
  return true;
}

bool keyValueToXml(const char* line, char* out, int size) {
  char key[kKeyValueKeySize];
  char value[kKeyValueValueSize];
  // A length of 0 makes parseKeyValue measure the line with strlen. For example, `name="abc"`
  // gives <name>abc</name>.
  if (!parseKeyValue(line, key, value, 0)) return false;
  if (out == nullptr || size <= 0) return false;
  return formatCut(out, static_cast<std::size_t>(size), "<%s>%s</%s>", key, value, key);
}
