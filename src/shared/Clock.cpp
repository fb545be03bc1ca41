/*
 * Every time read and sleep goes through an atomic pointer to the active Clock, which starts as a
 * process-wide SystemClock built on gettimeofday, CLOCK_MONOTONIC and nanosleep. The free
 * functions load the pointer on each call, so a setClock swap takes effect at the next call on any
 * thread.
 */
#include "Clock.h"

#include <atomic>
#include <cerrno>
#include <sched.h>
#include <sys/time.h>
#include <time.h>

namespace {

class SystemClock : public Clock {
 public:
  int64_t nowMicros() override {
    timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec;
  }

  int64_t monotonicMicros() override {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
  }

  void sleepMicros(int64_t micros) override {
    if (micros <= 0) {
      sched_yield();
      return;
    }
    // nanosleep writes the unslept remainder back into rest, so a signal interruption resumes with
    // only the time left, not the full span again.
    timespec rest{static_cast<time_t>(micros / 1000000), static_cast<long>(micros % 1000000) * 1000};
    while (nanosleep(&rest, &rest) != 0 && errno == EINTR) {
    }
  }
};

SystemClock systemClock;
std::atomic<Clock*> activeClock{&systemClock};

}  // namespace

Clock* setClock(Clock* clock) {
  Clock* previous = activeClock.exchange(clock == nullptr ? &systemClock : clock);
  // The real clock comes back as nullptr, so handing the result to setClock again restores
  // whatever was active before.
  return previous == &systemClock ? nullptr : previous;
}

int64_t clockNowMicros() {
  return activeClock.load()->nowMicros();
}

time_t clockNowSeconds() {
  return static_cast<time_t>(clockNowMicros() / 1000000);
}

int64_t clockMonotonicMicros() {
  return activeClock.load()->monotonicMicros();
}

void clockSleepMicros(int64_t micros) {
  activeClock.load()->sleepMicros(micros);
}
