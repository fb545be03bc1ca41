/*
 * Checks that randomInt(n), once seeded from the fake clock, stays within 1..n-1, and gives 1 when
 * n is 1.
 */
#include "shared/randomNumbers.h"

#include <ctime>

#include <gtest/gtest.h>

#include "support/FakeClock.h"

namespace {

constexpr time_t kApril7 = 1680877925;  // 2023-04-07 14:32:05 UTC (date -u -d @1680877925)

}  // namespace

TEST(RandomNumbers, NeverZeroAndBelowN) {
  FakeClock clock(kApril7 * 1000000LL + 999000);  // millisecond 999: the largest offset
  seedRandom();
  EXPECT_EQ(1, randomInt(1));
  for (int n : {2, 3, 10, 32767}) {
    SCOPED_TRACE(n);
    bool sawAbove1 = false;
    for (int i = 0; i < 5000; ++i) {
      const int r = randomInt(n);
      ASSERT_GE(r, 1);
      ASSERT_LT(r, n);
      sawAbove1 = sawAbove1 || r > 1;
    }
    // Only n of 2 leaves 1 as the sole possible value.
    EXPECT_EQ(n > 2, sawAbove1);
  }
}
