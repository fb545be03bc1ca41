#include <clocale>
#include <csignal>
#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

// Every test runs in UTC unless it sets another zone for itself.
int main(int argc, char** argv) {
  setenv("TZ", "UTC", 1);
  tzset();
  std::signal(SIGPIPE, SIG_IGN);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
