#pragma once

#include <string>

// Random numbers over the runtime's one generator.
void seedRandom();              // srand(now seconds % 10000)
int randomInt(int n);           // 1..n-1 for n >= 2, 1 for n <= 1; never 0
// length letters and digits from the system's random source, for names no
// one can take in advance (temporary files and folders in shared folders).
std::string unguessableName(std::size_t length);
// Tests only, set before and reset after any thread that draws names:
// names come from source (null: the system's random source again), so that
// a test can plant something at the name that will be drawn.
using NameSource = std::string (*)(std::size_t length);
void setNameSourceForTests(NameSource source);
