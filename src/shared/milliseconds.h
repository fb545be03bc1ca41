#pragma once

#include <cstdint>

// Sleeping and clocks in milliseconds. All reads and sleeps go through the
// Clock seam.

// Sleeps micros / 1000 whole milliseconds; under 1000 only yields.
void sleepMicros(int micros);
int64_t nowMillis();            // milliseconds since 1970
// The monotonic clock in milliseconds: a step of the wall clock does not move
// it, so it measures how long a link was silent. Wraps; only differences
// are meaningful.
uint32_t millis32();
