#include "server/sessionRegistry.h"

#include <atomic>
#include <map>
#include <mutex>

#include "server/SeisServerState.h"
#include "shared/Clock.h"

namespace {

enum FlushState { kFlushNone, kFlushAsked, kFlushWriting, kFlushDone };

// Guards sessions. Never held while a session writes.
std::mutex registryMutex;
std::map<SeisServerState*, FlushState> sessions;
// Set once a flush was asked for, so the sessions' passes skip the lock
// until then.
std::atomic<bool> flushAsked{false};

}  // namespace

bool registerSession(SeisServerState* session) {
  std::lock_guard<std::mutex> lock(registryMutex);
  // flushAsked changes only under the lock, so a session is either asked by
  // the flush or told here that it came too late to be asked.
  const bool late = flushAsked.load();
  sessions.emplace(session, late ? kFlushDone : kFlushNone);
  return late;
}

void unregisterSession(SeisServerState* session) {
  std::lock_guard<std::mutex> lock(registryMutex);
  sessions.erase(session);
}

bool takeFlushRequest(SeisServerState* session) {
  if (!flushAsked.load()) return false;
  std::lock_guard<std::mutex> lock(registryMutex);
  auto it = sessions.find(session);
  if (it == sessions.end() || it->second != kFlushAsked) return false;
  it->second = kFlushWriting;
  return true;
}

void flushDone(SeisServerState* session) {
  std::lock_guard<std::mutex> lock(registryMutex);
  auto it = sessions.find(session);
  if (it != sessions.end()) it->second = kFlushDone;
}

int flushLiveSessions(int64_t boundMicros, SeisServerState* self) {
  {
    std::lock_guard<std::mutex> lock(registryMutex);
    for (auto& entry : sessions) entry.second = entry.first == self ? kFlushDone : kFlushAsked;
    flushAsked.store(true);
  }
  if (self != nullptr) self->writeBufferedRecords();
  const int64_t deadline = clockNowMicros() + boundMicros;
  for (;;) {
    int waiting = 0;
    {
      std::lock_guard<std::mutex> lock(registryMutex);
      for (const auto& entry : sessions) {
        if (entry.second != kFlushDone) ++waiting;
      }
    }
    if (waiting == 0 || clockNowMicros() >= deadline) return waiting;
    clockSleepMicros(kShutdownFlushPollMicros);
  }
}

bool isFlushBegun() {
  return flushAsked.load();
}

int liveSessionCount() {
  std::lock_guard<std::mutex> lock(registryMutex);
  return static_cast<int>(sessions.size());
}

void forgetFlushForTests() {
  std::lock_guard<std::mutex> lock(registryMutex);
  flushAsked.store(false);
  for (auto& entry : sessions) entry.second = kFlushNone;
}
