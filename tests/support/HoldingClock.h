#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "support/FakeClock.h"

// A FakeClock that, while armed, holds every other thread that asks to
// sleep exactly holdMicros (any sleep with kAnySleep) until release(): a
// worker can be stopped at a known wait while the test changes the world
// around it. The thread that made the clock is never held.
class HoldingClock : public FakeClock {
 public:
  static constexpr int64_t kAnySleep = -1;

  explicit HoldingClock(int64_t holdMicros) : _holdMicros(holdMicros), _owner(std::this_thread::get_id()) {}
  ~HoldingClock() override { release(); }

  void arm() {
    std::lock_guard<std::mutex> lock(_mutex);
    _armed = true;
  }
  void release() {
    std::lock_guard<std::mutex> lock(_mutex);
    _armed = false;
    _changed.notify_all();
  }
  // Waits until count threads have been held in all (a deadline of 10 s of
  // real time, never a fixed pause); false when they were not.
  bool waitHeld(int count) {
    std::unique_lock<std::mutex> lock(_mutex);
    return _changed.wait_for(lock, std::chrono::seconds(10), [&] { return _heldCount >= count; });
  }
  int holding() {
    std::lock_guard<std::mutex> lock(_mutex);
    return _holding;
  }

  void sleepMicros(int64_t micros) override {
    if ((micros == _holdMicros || _holdMicros == kAnySleep) && std::this_thread::get_id() != _owner) {
      std::unique_lock<std::mutex> lock(_mutex);
      if (_armed) {
        ++_heldCount;
        ++_holding;
        _changed.notify_all();
        _changed.wait(lock, [&] { return !_armed; });
        --_holding;
      }
    }
    FakeClock::sleepMicros(micros);
  }

 private:
  const int64_t _holdMicros;
  const std::thread::id _owner;
  std::mutex _mutex;  // guards the counts and _armed
  std::condition_variable _changed;
  bool _armed = false;
  int _heldCount = 0;  // threads held so far
  int _holding = 0;    // threads held now
};
