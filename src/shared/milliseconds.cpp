/*
 * Millisecond sleeps and clock reads, built on the Clock microsecond functions.
 */
#include "shared/milliseconds.h"

#include <cstdint>

#include "shared/Clock.h"

void sleepMicros(int micros) {
  const int millis = micros / 1000;
  clockSleepMicros(millis > 0 ? static_cast<int64_t>(millis) * 1000 : 0);
}

int64_t nowMillis() {
  return clockNowMicros() / 1000;
}

uint32_t millis32() {
  const int64_t micros = clockMonotonicMicros();
  const uint32_t seconds = static_cast<uint32_t>(micros / 1000000);
  // For example, 5,000,123,456 µs gives 5000 × 1000 + 123 = 5,000,123.
  return seconds * 1000u + static_cast<uint32_t>((micros % 1000000) / 1000);
}
