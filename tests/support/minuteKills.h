#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "archive/minuteFiles.h"
#include "archive/minuteJournal.h"
#include "support/FakeClock.h"
#include "support/TempDir.h"
#include "support/archiveRecords.h"

// Kills a child process in the middle of a minute's zip, dezip or merge, at a step
// the code names (minuteStep) or at a pause of the zip maker, to show what
// the next start makes of it.

constexpr int kKillRecords = 6;  // records of one minute, 0 to 5
constexpr int kKillLate = 5;     // the one that arrives while the minute is taken

// Real records of minute 2023-04-07 12:34, one second apart, so that each is unique.
inline std::string killRecord(int i) {
  RecordFields fields;
  fields.startMicros = (1680870840LL + i) * 1000000;  // 12:34:00 UTC + i s
  const std::vector<uint8_t> r = makeRecord(fields);
  return std::string(r.begin(), r.end());
}

inline std::string killRecords(int from, int to) {
  std::string all;
  for (int i = from; i <= to; ++i) all += killRecord(i);
  return all;
}

// Which records bytes holds, in order; -1 for 512 bytes that are none of them.
inline std::vector<int> killRecordIndices(const std::string& bytes) {
  std::vector<int> found;
  for (std::size_t at = 0; at < bytes.size(); at += 512) {
    const std::string one = bytes.substr(at, 512);
    int index = -1;
    for (int i = 0; i < kKillRecords; ++i) {
      if (one == killRecord(i)) index = i;
    }
    found.push_back(index);
  }
  return found;
}

// What the child does before it dies; set before the fork.
struct KillPlan {
  const char* killAt = nullptr;  // the step after which it dies
  int killAtSleep = 0;           // or the n-th pause of the zip maker (one per member)
  bool late = false;             // the late record arrives once the minute is taken
  std::string minute;
  std::string lateWritten;       // made once the late record is stored
};
inline KillPlan killPlan;

inline void killNow() { kill(getpid(), SIGKILL); }

// Appends the late record to the minute, as a session would.
inline void appendLateRecord() {
  const std::string late = killRecord(kKillLate);
  if (appendToMinute(killPlan.minute.c_str(), reinterpret_cast<const uint8_t*>(late.data()),
                     late.size(), nullptr)) {
    writeWholeFile(killPlan.lateWritten, "");
  }
}

// Merges a download into the minute, as a session stores one: records 4
// and 2 the minute holds already, 5 it does not.
inline bool mergeDownload() {
  int added = 0;
  return mergeIntoMinute(killPlan.minute.c_str(), killRecord(4) + killRecord(5) + killRecord(2), added,
                         nullptr) == MinuteMerge::kMerged &&
         added == 1;
}

inline void killingStep(const char* step) {
  if (killPlan.late && std::strcmp(step, "zip.taken") == 0) appendLateRecord();
  if (killPlan.killAt != nullptr && std::strcmp(step, killPlan.killAt) == 0) killNow();
}

class KillingClock : public FakeClock {
 public:
  void sleepMicros(int64_t micros) override {
    FakeClock::sleepMicros(micros);
    if (++_count == killPlan.killAtSleep) killNow();
  }

 private:
  int _count = 0;
};

// Runs body in a child process under killPlan; true when the child died by
// the given signal (SIGKILL: it reached its step), false when it ended
// otherwise.
inline bool runKilled(const std::function<void()>& body, int signal = SIGKILL) {
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child < 0) return false;
  if (child == 0) {
    KillingClock clock;
    setMinuteStepHookForTest(killingStep);
    body();
    _exit(0);
  }
  int status = 0;
  if (waitpid(child, &status, 0) != child) return false;
  return WIFSIGNALED(status) && WTERMSIG(status) == signal;
}
