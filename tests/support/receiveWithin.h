#pragma once

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

// Reads n bytes from fd (a socket or a terminal), waiting at most
// timeoutMillis in all; returns what came, fewer bytes once the time is up
// or the other end closed.
inline std::vector<uint8_t> receiveWithin(int fd, std::size_t n, int timeoutMillis) {
  std::vector<uint8_t> got;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMillis);
  while (got.size() < n) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) break;
    uint8_t buf[4096];
    const std::size_t want = n - got.size() < sizeof buf ? n - got.size() : sizeof buf;
    const ssize_t r = ::read(fd, buf, want);
    if (r <= 0) break;
    got.insert(got.end(), buf, buf + r);
  }
  return got;
}
