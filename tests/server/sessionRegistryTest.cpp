#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "server/SeisServerState.h"
#include "server/sessionRegistry.h"
#include "support/FakeClock.h"

namespace {

// A session's thread as the run loop serves the registry: it answers a
// flush request by writing its records and reporting back.
class Responder {
 public:
  explicit Responder(SeisServerState* session) : _session(session) {
    registerSession(session);
    _thread = std::thread([this] {
      while (!_stop.load()) {
        if (takeFlushRequest(_session)) {
          _session->writeBufferedRecords();
          ++flushes;
          flushDone(_session);
        }
        std::this_thread::yield();
      }
    });
  }
  ~Responder() {
    _stop.store(true);
    _thread.join();
    unregisterSession(_session);
  }
  std::atomic<int> flushes{0};

 private:
  SeisServerState* _session;
  std::atomic<bool> _stop{false};
  std::thread _thread;
};

TEST(SessionRegistry, EverySessionWritesOnItsOwnThreadAndTheCallerWaits) {
  SeisServerState a;
  SeisServerState b;
  Responder ra(&a);
  Responder rb(&b);
  EXPECT_EQ(2, liveSessionCount());
  EXPECT_EQ(0, flushLiveSessions(kShutdownFlushMicros));
  EXPECT_EQ(1, ra.flushes.load());
  EXPECT_EQ(1, rb.flushes.load());
}

TEST(SessionRegistry, ASilentSessionIsGivenUpAfterTheBoundAndTheCallerIsNotWaitedFor) {
  FakeClock clock;
  SeisServerState silent;
  SeisServerState self;
  registerSession(&silent);
  registerSession(&self);
  const int64_t start = clock.nowMicros();
  EXPECT_EQ(1, flushLiveSessions(kShutdownFlushMicros, &self));
  EXPECT_GE(clock.nowMicros() - start, kShutdownFlushMicros);
  // The request stays for a session that answers late.
  EXPECT_TRUE(takeFlushRequest(&silent));
  EXPECT_FALSE(takeFlushRequest(&self));
  unregisterSession(&silent);
  unregisterSession(&self);
  EXPECT_EQ(0, liveSessionCount());
}

TEST(SessionRegistry, ASessionThatLeavesCountsAsDone) {
  FakeClock clock;
  SeisServerState gone;
  registerSession(&gone);
  unregisterSession(&gone);
  unregisterSession(&gone);  // leaving twice is harmless
  EXPECT_EQ(0, flushLiveSessions(kShutdownFlushMicros));
  EXPECT_TRUE(clock.sleeps().empty());
}

// A session that starts while the flush waits for a slow one is told that
// it came late: it writes through on its own, and the flush neither asks it
// nor waits for it.
TEST(SessionRegistry, ASessionStartingDuringTheFlushIsNotWaitedFor) {
  // Registers the late session while the flush sleeps for the first time.
  class LateStartClock : public FakeClock {
   public:
    void sleepMicros(int64_t micros) override {
      if (!_started) {
        _started = true;
        lateWasTold = registerSession(&late);
      }
      FakeClock::sleepMicros(micros);
    }
    SeisServerState late;
    bool lateWasTold = false;

   private:
    bool _started = false;
  };
  forgetFlushForTests();  // an earlier test of this process may have flushed
  LateStartClock clock;
  SeisServerState slow;
  EXPECT_FALSE(registerSession(&slow));
  EXPECT_EQ(1, flushLiveSessions(kShutdownFlushMicros));
  EXPECT_TRUE(clock.lateWasTold);
  EXPECT_TRUE(isFlushBegun());
  EXPECT_FALSE(takeFlushRequest(&clock.late));
  EXPECT_TRUE(takeFlushRequest(&slow));
  unregisterSession(&clock.late);
  unregisterSession(&slow);
  forgetFlushForTests();
  EXPECT_FALSE(isFlushBegun());
}

}  // namespace
