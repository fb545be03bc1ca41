/*
 * Checks that closePthread ends the calling thread. It uses a thread-specific key whose destructor
 * runs only at thread exit.
 */
#include "shared/threadExit.h"

#include <atomic>
#include <ctime>
#include <pthread.h>

#include <gtest/gtest.h>

namespace {

std::atomic<int> threadEnded{0};

void markEnded(void*) {
  threadEnded.store(1);
}

void* endThroughClose(void* key) {
  // POSIX calls a key's destructor only for a non-null value, so setting one makes markEnded run
  // when the thread ends.
  pthread_setspecific(*static_cast<pthread_key_t*>(key), &threadEnded);
  closePthread();
}

}  // namespace

TEST(Threads, ClosePthreadEndsTheCallingThread) {
  pthread_key_t key;
  ASSERT_EQ(0, pthread_key_create(&key, markEnded));
  pthread_t id;
  ASSERT_EQ(0, pthread_create(&id, nullptr, endThroughClose, &key));
  // The key's destructor runs only when the thread really ends.
  for (int i = 0; i < 5000 && threadEnded.load() == 0; ++i) {
    // 1 ms pauses, at most 5000 of them, give the thread about five seconds.
    timespec pause{0, 1000000};
    nanosleep(&pause, nullptr);
  }
  EXPECT_EQ(1, threadEnded.load());
  pthread_key_delete(key);
}
