#include "shared/milliseconds.h"

#include <gtest/gtest.h>

#include "support/FakeClock.h"

TEST(Sleeping, SleepsWholeMillisecondsAndYieldsBelowOne) {
  struct Row {
    int micros;
    int64_t asked;  // what reaches the clock
  };
  const Row rows[] = {
      {999, 0}, {0, 0}, {-5, 0}, {1000, 1000}, {5017, 5000}, {20013, 20000},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.micros);
    FakeClock clock;
    sleepMicros(r.micros);
    ASSERT_EQ(1u, clock.sleeps().size());
    EXPECT_EQ(r.asked, clock.sleeps()[0]);
    EXPECT_EQ(1680877925LL * 1000000 + r.asked, clock.nowMicros());
  }
}

TEST(Clocks, MillisecondsComeFromTheClock) {
  FakeClock clock(1680871234567890LL);
  EXPECT_EQ(1680871234567LL, nowMillis());
  // 32-bit arithmetic wraps; the difference of two readings still holds.
  EXPECT_EQ(static_cast<uint32_t>(1680871234567LL), millis32());
  const uint32_t before = millis32();
  clock.advance(2500000);
  EXPECT_EQ(2500u, millis32() - before);
  // A step of the wall clock moves the wall reading only: millis32 measures
  // elapsed time on the monotonic clock.
  for (int64_t step : {3600000000LL, -7200000000LL}) {
    SCOPED_TRACE(step);
    const int64_t wall = nowMillis();
    clock.step(step);
    EXPECT_EQ(wall + step / 1000, nowMillis());
    EXPECT_EQ(2500u, millis32() - before);
  }
}
