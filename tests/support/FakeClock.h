#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "shared/Clock.h"

// Stands in for the real clock while it lives: nowMicros() answers from a
// number and sleepMicros() adds to it, so a 30-second wait costs nothing.
// Every requested sleep is kept for asserts. The monotonic reading moves
// with the wall reading (sleeps, advance, set) except across step(), which
// sets the wall clock alone, as an operator or a time daemon would.
class FakeClock : public Clock {
 public:
  explicit FakeClock(int64_t startMicros = 1680877925LL * 1000000) : _now(startMicros) {
    _previous = setClock(this);
  }
  ~FakeClock() override { setClock(_previous); }
  FakeClock(const FakeClock&) = delete;
  FakeClock& operator=(const FakeClock&) = delete;

  int64_t nowMicros() override { return _now.load(); }
  int64_t monotonicMicros() override {
    std::lock_guard<std::mutex> lock(_stepMutex);
    return _now.load() - _stepped;
  }
  void sleepMicros(int64_t micros) override {
    {
      std::lock_guard<std::mutex> lock(_mutex);
      _sleeps.push_back(micros);
    }
    if (micros > 0) _now.fetch_add(micros);
    std::this_thread::yield();  // other threads polling the fake time still get to run
  }

  void set(int64_t micros) { _now.store(micros); }
  void setSeconds(int64_t seconds) { _now.store(seconds * 1000000); }
  void advance(int64_t micros) { _now.fetch_add(micros); }
  // Steps the wall clock by micros (back when negative); the monotonic
  // reading does not move.
  void step(int64_t micros) {
    std::lock_guard<std::mutex> lock(_stepMutex);
    _stepped += micros;
    _now.fetch_add(micros);
  }
  // Stands seconds after the newest of the file's modification, change and
  // access times, so its age is exact whatever the real clock does; false
  // when the file cannot be read.
  bool setAfterNewestChange(const std::string& path, int seconds) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return false;
    const time_t newest = std::max({st.st_mtime, st.st_ctime, st.st_atime});
    set((static_cast<int64_t>(newest) + seconds) * 1000000);
    return true;
  }
  std::vector<int64_t> sleeps() {
    std::lock_guard<std::mutex> lock(_mutex);
    return _sleeps;
  }
  void clearSleeps() {
    std::lock_guard<std::mutex> lock(_mutex);
    _sleeps.clear();
  }

 private:
  std::atomic<int64_t> _now;
  Clock* _previous = nullptr;
  std::mutex _mutex;              // guards _sleeps
  std::vector<int64_t> _sleeps;   // every requested sleep, in microseconds
  std::mutex _stepMutex;          // a step moves _now and _stepped together
  int64_t _stepped = 0;           // the sum of every step(): wall minus monotonic
};
