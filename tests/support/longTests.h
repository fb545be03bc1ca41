#pragma once

#include <cstdlib>
#include <cstring>

// Long whole-process tests run in the plain build; QH_LONG_PROCESS_TESTS=1
// in the environment runs them under a sanitizer build too.
inline bool longTestsEnabled() {
  const char* forced = std::getenv("QH_LONG_PROCESS_TESTS");
  return QH_LONG_PROCESS_TESTS != 0 || (forced != nullptr && std::strcmp(forced, "1") == 0);
}
