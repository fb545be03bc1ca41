#pragma once

#include <chrono>
#include <functional>
#include <thread>

// Waits until pred holds, asking every poll (5 ms unless a costly pred
// asks for less often), at most seconds in all: a deadline, never a fixed
// sleep. The last answer of pred.
inline bool waitFor(const std::function<bool()>& pred, double seconds = 3,
                    std::chrono::milliseconds poll = std::chrono::milliseconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(poll);
  }
  return pred();
}
