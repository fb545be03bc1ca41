#include "server/Ring.h"

#include <signal.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "server/HubGlobalsGuard.h"
#include "shared/Log.h"
#include "support/TempDir.h"

namespace {

// Every child that ends while it is installed, reaped by whoever: a command
// run and waited for (as system() does) still shows here.
std::atomic<int> childrenEnded{0};

class ChildWatch {
 public:
  ChildWatch() {
    childrenEnded.store(0);
    struct sigaction on {};
    on.sa_handler = [](int) { childrenEnded.fetch_add(1); };
    sigemptyset(&on.sa_mask);
    on.sa_flags = SA_RESTART;
    sigaction(SIGCHLD, &on, &_previous);
  }
  ~ChildWatch() { sigaction(SIGCHLD, &_previous, nullptr); }
  ChildWatch(const ChildWatch&) = delete;
  ChildWatch& operator=(const ChildWatch&) = delete;

 private:
  struct sigaction _previous {};
};

// A Log that counts the lines it is given (it keeps none).
class CountingLog : public Log {
 public:
  CountingLog() : Log("ring") {}
  void print(const char*, bool) override { lines.fetch_add(1); }
  std::atomic<int> lines{0};
};

}  // namespace

// The hub leaves the ring server to others: switching the ring on and off,
// from many sessions at once, always answers "started", runs no command,
// writes no line to the Logs it was given and no file anywhere.
TEST(Ring, SwitchingFromManyThreadsRunsNothingAndWritesNothing) {
  TempDir tmp;
  HubGlobalsGuard globals(tmp.path());
  ChildWatch children;
  CountingLog logs[4];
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
  EXPECT_EQ(0, childrenEnded.load());
  for (const CountingLog& log : logs) EXPECT_EQ(0, log.lines.load());
  std::error_code ec;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(tmp.path(), ec)) {
    ADD_FAILURE() << "made " << entry.path();
  }
}
