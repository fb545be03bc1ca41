#include "shared/randomNumbers.h"

#include <sys/random.h>

#include <atomic>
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

namespace {

std::atomic<NameSource> nameSource{nullptr};

}  // namespace

void setNameSourceForTests(NameSource source) { nameSource.store(source); }

std::string unguessableName(std::size_t length) {
  const NameSource source = nameSource.load();
  if (source != nullptr) return source(length);
  static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string name(length, 'x');
  unsigned char bytes[64];
  std::size_t done = 0;
  while (done < length) {
    const std::size_t want = length - done < sizeof bytes ? length - done : sizeof bytes;
    const ssize_t got = getrandom(bytes, want, 0);
    if (got <= 0) {
      // No random source: the runtime's generator. Callers still make their
      // names with O_EXCL or mkdirat, so a name taken meanwhile is only redrawn.
      for (std::size_t i = 0; i < want; ++i) bytes[i] = static_cast<unsigned char>(rand());
    }
    const std::size_t n = got > 0 ? static_cast<std::size_t>(got) : want;
    for (std::size_t i = 0; i < n; ++i) name[done + i] = kChars[bytes[i] % (sizeof kChars - 1)];
    done += n;
  }
  return name;
}
