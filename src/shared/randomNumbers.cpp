#include "shared/randomNumbers.h"

#include <cstdlib>

#include "shared/Clock.h"
#include "shared/milliseconds.h"

void seedRandom() {
  srand(static_cast<unsigned>(clockNowSeconds() % 10000));
}

int randomInt(int n) {
  if (n <= 1) return 1;
  // rand() may be RAND_MAX (2^31 - 1 on glibc): add in 64 bits.
  const long long m = nowMillis() % 1000;
  int r = static_cast<int>((static_cast<long long>(rand()) + m) % n);
  if (r == 0) r = static_cast<int>((static_cast<long long>(rand()) + m) % n);
  return r == 0 ? 1 : r;
}
