#pragma once

#include <atomic>

class Log;

// The hub's control point for an outside ring server that reads the spool
// folder. The hub neither starts, watches nor stops such a server: start
// reports success and does nothing, stop does nothing, and no command is ever
// run. Whether spool files are written is the archive's own setting.
// Any session thread may call any operation at any time.
class Ring {
 public:
  Ring() = default;
  virtual ~Ring() = default;
  Ring(const Ring&) = delete;
  Ring& operator=(const Ring&) = delete;

  // Remembers log (borrowed; nothing reads it). Safe against concurrent calls.
  void setLog(Log* log);
  // When log is the one held, replacement takes its place (a Log about to
  // end hands back a longer-lived one); another Log stays.
  void releaseLog(Log* log, Log* replacement);
  Log* getLog() const { return _log.load(); }
  // Always 1 (started).
  int start();
  void stop();

 private:
  std::atomic<Log*> _log{nullptr};  // the last Log given; may be null
};

// The one Ring of the process; it exists before main runs.
extern Ring hubRing;
