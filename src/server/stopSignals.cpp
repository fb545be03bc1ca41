#include "server/stopSignals.h"

#include <pthread.h>

#include <atomic>
#include <csignal>
#include <cstring>

namespace {

// Written by the handler, read by the main thread. A lock-free atomic is
// safe to store from a signal handler.
std::atomic<int> stopSignal{0};
static_assert(std::atomic<int>::is_always_lock_free, "the handler needs a lock-free flag");

void stopSignalSet(sigset_t* set) {
  sigemptyset(set);
  sigaddset(set, SIGTERM);
  sigaddset(set, SIGINT);
  sigaddset(set, SIGHUP);
}

}  // namespace

void noteStopSignal(int sig) {
  stopSignal.store(sig);
}

void installStopSignals() {
  struct sigaction action;
  std::memset(&action, 0, sizeof(action));
  action.sa_handler = noteStopSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  // Started under nohup, the hub is meant to outlive its terminal.
  struct sigaction hangUp;
  if (sigaction(SIGHUP, nullptr, &hangUp) != 0 || hangUp.sa_handler != SIG_IGN) {
    sigaction(SIGHUP, &action, nullptr);
  }
  sigset_t set;
  stopSignalSet(&set);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void acceptStopSignals() {
  sigset_t set;
  stopSignalSet(&set);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

int stopSignalReceived() {
  return stopSignal.load();
}

void forgetStopSignal() {
  stopSignal.store(0);
}
