#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <mutex>

// A named log writer. Each Log writes one text file per UTC day,
// "<baseDir>log/log.YYYYMMDD.<name>.txt", keeps ordinary lines in a 4096-byte
// pending text and writes them in bursts, echoes every line to standard
// output while printing is on, and now and then deletes old log files.
// Any thread may call a Log; distinct Logs may share a file.
class Log {
 public:
  static constexpr std::size_t kNameSize = 30;       // 29 characters
  static constexpr std::size_t kLineSize = 600;      // 599 characters
  static constexpr std::size_t kPendingSize = 4096;
  static constexpr std::size_t kFilePathSize = 298;  // 297 characters
  static constexpr std::size_t kLogDirSize = 152;

  // For global objects: usable once init() has named it.
  Log();
  explicit Log(const char* name);
  // Writes out the pending text.
  virtual ~Log();
  Log(const Log&) = delete;
  Log& operator=(const Log&) = delete;

  // The name a Log writes under when the one it was given is refused.
  static constexpr const char* kSafeName = "refusedname";

  // Names the log (null: "log"), takes its folder from baseDir, and resets
  // verbosity, id and the pending text. A name holding '/', ".." or a byte
  // outside printable ASCII never reaches a path: it is refused with a
  // line (console and the log itself) and the Log writes as kSafeName.
  void init(const char* name);

  // 0 and below: short lines. 1: long lines with date and id, verbose-only
  // lines written. 2 and above: every line reaches the file at once.
  void setVerbose(int verbosity);
  int getVerbose() const;
  bool isVerbose() const;
  void setName(const char* name);     // refuses a name as init does; ends shareFileOf
  const char* getName() const;
  void setId(uint32_t id);            // printed "%08x" in long lines
  const char* getLogDir();            // rebuilt from the current baseDir
  int secondsSinceLastLine() const;

  // From now on the lines of this Log go through owner: into its pending
  // text, or with it to the file at once. Two Logs writing one file (a
  // session Log named like the hub Log) so keep their lines in time order.
  // Ends with setName or init; null ends it too. owner must outlive this
  // Log while it is set.
  void shareFileOf(Log* owner);

  // Buffered write of one line; verbose-only lines need verbosity 1.
  virtual void print(const char* message, bool verboseOnly);
  // Writes the pending text and the line (if any) at once, whatever the
  // verbosity.
  void println(const char* message);
  void printVerbose(const char* text);

  // printf-style front ends; the message is cut at 599 characters. A null
  // log is ignored.
  static void logf(Log* log, const char* format, ...) __attribute__((format(printf, 2, 3)));
  static void logVerbose(Log* log, const char* format, ...) __attribute__((format(printf, 2, 3)));
  static void logNow(Log* log, const char* format, ...) __attribute__((format(printf, 2, 3)));

  // One line into out (kLineSize bytes): "HHMMSS.mmm message\n", or at
  // verbosity 1 and above "YYYYMMDD HHMMSS.mmm %08x message\n", in UTC. A
  // line cut at 599 characters has no line end. Sets the last line time.
  void formatLine(char* out, const char* message);
  // Writes pending and line to today's file (takes the Log's mutex). On
  // failure pending is kept for the next write and a console line says so,
  // once until a write succeeds again.
  void appendToFile(const char* line);

 private:
  void appendToFileLocked(const char* line);  // caller holds _mutex
  // Formats message (null: no line) in the form of from under _mutex and
  // stores it: at once (pending first) when atOnce or when pending would
  // overflow, else into pending; then echoes it. countWrite: a file write
  // made this way counts toward the purge.
  void putLine(Log* from, const char* message, bool atOnce, bool countWrite);
  // Sets _name (caller holds _mutex); a refused name gives the message to
  // log once the mutex is released (a thread-local text), else null.
  const char* setNameLocked(const char* name);

  char _name[kNameSize] = {};
  std::atomic<int> _verbosity{0};
  std::atomic<uint32_t> _id{0};
  char _filePath[kFilePathSize] = {};   // guarded by _mutex
  char _logDir[kLogDirSize] = {};       // guarded by _mutex
  std::atomic<time_t> _lastLineTime{0};
  std::atomic<Log*> _fileOwner{nullptr};  // set by shareFileOf
  // Guards _pending, _filePath, _logDir, _writeCount and the file.
  std::mutex _mutex;
  char _pending[kPendingSize] = {};
  std::size_t _pendingLength = 0;
  int _writeCount = 0;                  // file writes by print since the last purge
  bool _writeFailed = false;            // the last file write failed (said once)
};
