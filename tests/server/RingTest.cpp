#include "server/Ring.h"

#include <atomic>
#include <cerrno>
#include <sys/wait.h>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "server/HubGlobalsGuard.h"
#include "shared/Log.h"
#include "support/TempDir.h"

// Switching the ring on and off from many sessions at once never fails and
// starts nothing outside the hub.
TEST(Ring, SwitchingFromManyThreadsStartsNothing) {
  TempDir tmp;
  HubGlobalsGuard globals(tmp.path());
  Log logs[4];
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        hubRing.setLog(&logs[t]);
        if ((i + t) % 2 == 0) {
          if (hubRing.start() != 1) failures.fetch_add(1);
        } else {
          hubRing.stop();
        }
      }
    });
  }
  for (std::thread& th : threads) th.join();
  hubRing.setLog(nullptr);
  EXPECT_EQ(0, failures.load());
  // No child process was ever made.
  errno = 0;
  EXPECT_EQ(-1, waitpid(-1, nullptr, WNOHANG));
  EXPECT_EQ(ECHILD, errno);
}
