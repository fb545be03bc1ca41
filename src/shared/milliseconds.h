#pragma once

#include <cstdint>

// Sleeping and clocks in milliseconds. All reads and sleeps go through the
// Clock seam.

// Sleeps micros / 1000 whole milliseconds; under 1000 only yields.
void sleepMicros(int micros);
int64_t nowMillis();            // milliseconds since 1970
uint32_t millis32();            // wraps; only differences are meaningful
