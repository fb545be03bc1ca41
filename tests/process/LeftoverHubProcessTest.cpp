#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "server/HubGlobalsGuard.h"
#include "support/HubProcess.h"
#include "support/TempDir.h"
#include "support/simStation.h"
#include "support/waitFor.h"

namespace {

// Whether pid is gone or only a zombie no one has reaped yet.
bool hasEnded(pid_t pid) {
  FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (f == nullptr) return true;
  char state = '?';
  const int got = std::fscanf(f, "%*d (%*[^)]) %c", &state);
  std::fclose(f);
  return got == 1 && (state == 'Z' || state == 'X');
}

}  // namespace

// A test process killed outright (a crash, a limit, kill -9) leaves no hub
// behind to hold its port or write into the serial lines of later tests.
TEST(LeftoverHubProcess, AHubEndsWithTheTestThatStartedIt) {
  TempDir tmp;
  const int port = HubProcess::freeLoopbackPort();
  ASSERT_GT(port, 0);
  tmp.write("work/settings/quarnelhub.props", portProps(port));
  int fds[2];
  ASSERT_EQ(0, pipe(fds));
  const pid_t test = fork();
  ASSERT_GE(test, 0);
  if (test == 0) {
    // The dying test: starts its hub, says which, and waits to be killed.
    close(fds[0]);
    HubProcess hub(tmp.file("work/"), tmp.file("output.txt"));
    const pid_t started = hub.pid();
    if (write(fds[1], &started, sizeof started) != static_cast<ssize_t>(sizeof started)) _exit(1);
    for (;;) pause();
  }
  close(fds[1]);
  pid_t hub = -1;
  const bool told = read(fds[0], &hub, sizeof hub) == static_cast<ssize_t>(sizeof hub);
  close(fds[0]);
  // Running for real, configuration logged, before its test dies.
  const bool running =
      told && waitFor([&] { return readLogs(tmp.file("work/"), "qh").find("backfill=") != std::string::npos; }, 20,
                      std::chrono::milliseconds(50));
  kill(test, SIGKILL);
  waitpid(test, nullptr, 0);
  ASSERT_TRUE(told);
  EXPECT_TRUE(running) << tmp.read("output.txt");
  const bool ended = waitFor([&] { return hasEnded(hub); }, 20, std::chrono::milliseconds(20));
  if (!ended) kill(hub, SIGKILL);  // not to be left over by this test either
  EXPECT_TRUE(ended) << "hub " << hub << " still runs";
}
