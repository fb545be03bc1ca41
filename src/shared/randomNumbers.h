#pragma once

// Random numbers over the runtime's one generator.
void seedRandom();              // srand(now seconds % 10000)
int randomInt(int n);           // 1..n-1 for n >= 2, 1 for n <= 1; never 0
