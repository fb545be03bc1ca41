#include "shared/keyValueLine.h"

#include <cstring>
#include <string>

#include <gtest/gtest.h>

TEST(KeyValueToXml, ElementsFromKeyValueLines) {
  struct Row {
    const char* line;
    int size;
    bool whole;
    const char* out;  // null: out untouched
  };
  const Row rows[] = {
      {"station=ABC1", 64, true, "<station>ABC1</station>"},
      {"\"network_code\"=\"XX\"", 64, true, "<network_code>XX</network_code>"},
      {"gain=a=b", 64, true, "<gain>a=b</gain>"},
      {"empty=", 64, true, "<empty></empty>"},
      {"station=ABC1", 12, false, "<station>AB"},
      {"station=ABC1", 24, true, "<station>ABC1</station>"},
      {"station=ABC1", 23, false, "<station>ABC1</station"},
      {"# comment=1", 64, false, nullptr},
      {"no separator", 64, false, nullptr},
      {"=value", 64, false, nullptr},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.line) + " in " + std::to_string(r.size));
    char out[64] = "untouched";
    EXPECT_EQ(r.whole, keyValueToXml(r.line, out, r.size));
    EXPECT_STREQ(r.out != nullptr ? r.out : "untouched", out);
  }
}
