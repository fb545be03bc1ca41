#include "server/stopSignals.h"

#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <thread>

#include <gtest/gtest.h>

// In a child process, since the handler and the masks are the process's.
// Until the main thread accepts them, SIGTERM, SIGINT and SIGHUP wait; then
// they are noted and the process lives on. A thread started after the
// handler was installed keeps them blocked, so no call of it is interrupted.
TEST(StopSignals, HeldUntilAcceptedThenNotedOnTheMainThreadOnly) {
  const pid_t child = fork();
  ASSERT_NE(-1, child);
  if (child == 0) {
    int failures = 0;
    installStopSignals();
    bool threadBlocks = false;
    std::thread worker([&] {
      sigset_t now;
      pthread_sigmask(SIG_SETMASK, nullptr, &now);
      threadBlocks = sigismember(&now, SIGTERM) == 1 && sigismember(&now, SIGINT) == 1 &&
                     sigismember(&now, SIGHUP) == 1;
    });
    worker.join();
    if (!threadBlocks) failures |= 1;
    kill(getpid(), SIGTERM);
    if (stopSignalReceived() != 0) failures |= 2;  // still waiting
    acceptStopSignals();                           // delivered here
    if (stopSignalReceived() != SIGTERM) failures |= 4;
    kill(getpid(), SIGINT);
    if (stopSignalReceived() != SIGINT) failures |= 8;
    kill(getpid(), SIGHUP);
    if (stopSignalReceived() != SIGHUP) failures |= 16;
    _exit(failures);
  }
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(0, WEXITSTATUS(status));
}

// Started under nohup (SIGHUP ignored), the hub outlives its terminal: a
// hang-up is not noted, while SIGTERM still is.
TEST(StopSignals, AHangUpIgnoredByTheStarterStaysIgnored) {
  const pid_t child = fork();
  ASSERT_NE(-1, child);
  if (child == 0) {
    int failures = 0;
    signal(SIGHUP, SIG_IGN);
    installStopSignals();
    acceptStopSignals();
    kill(getpid(), SIGHUP);
    if (stopSignalReceived() != 0) failures |= 1;
    kill(getpid(), SIGTERM);
    if (stopSignalReceived() != SIGTERM) failures |= 2;
    _exit(failures);
  }
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(0, WEXITSTATUS(status));
}
