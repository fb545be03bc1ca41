#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

class PacketArchive;

// Small text files that tell outside clients what the hub does with one
// recorder:
// - activity texts, one file per topic in "<baseDir>/download/<recorderId>/
//   activity/" ("activity" for the latest session event, one per downloaded
//   file name), whose modification times strictly increase;
// - backfill markers "<extract archive minute path>.backfill.txt" beside a
//   minute being fetched, holding the state of the fetch.
// A file that cannot be written is silently lost (nothing else changes).
//
// The session owns one and uses it on its thread only.
class ActivityFiles {
 public:
  static constexpr std::size_t kFolderSize = 140;        // 139 characters
  static constexpr std::size_t kPathSize = 199;          // activity text paths: 198 characters
  static constexpr std::size_t kBackfillPathSize = 200;  // 199 characters
  static constexpr std::size_t kTextSize = 199;          // 198 characters
  static constexpr std::size_t kRecorderIdSize = 20;     // 18 characters
  static constexpr int kPurgeAgeSeconds = 1200;

  ActivityFiles();
  virtual ~ActivityFiles();
  ActivityFiles(const ActivityFiles&) = delete;
  ActivityFiles& operator=(const ActivityFiles&) = delete;

  // Keeps the session's archive and its recorder serial (the sender id of
  // the recorder's frames); both borrowed, and the session that owns all
  // three outlives every call. The session copies recorderId() into its own
  // _recorderId after this call.
  void init(PacketArchive* archive, const uint32_t* serial);
  // "<station>.<serial %08x>" of the archive's station code and the serial.
  const char* recorderId();

  // Writes text (no line end) as the topic's file, anew, and dates it after
  // every text written before. Nothing before the station code is known or
  // while it holds "nil". False when nothing was written.
  bool write(const char* name, const char* text);
  bool writeActivity(const char* text) { return write("activity", text); }
  bool writeNamed(const char* name, const char* text) { return write(name, text); }

  // The backfill marker of the minute of Unix time t (t > 0, station code
  // known), mode 0666, text printf-style (198 characters).
  bool writeBackfill(time_t t, const char* format, ...) __attribute__((format(printf, 3, 4)));
  void removeBackfill(time_t t);
  // Deletes activity texts older than 1200 s.
  void purge();

  const char* getBackfillPath() const { return _backfillPath; }

 private:
  // The activity folder of the current identity; false (folder "") when
  // there is none or it would not fit: a cut folder would name another one.
  bool makeFolder();
  bool backfillPath(time_t t, bool createFolders);

  char _folder[kFolderSize] = {};
  PacketArchive* _archive = nullptr;  // borrowed, see init
  const uint32_t* _serial = nullptr;  // borrowed, see init
  char _backfillPath[kBackfillPathSize] = {};
  time_t _lastStamp = 0;  // only grows
  bool _failureLogged = false;  // a text that could not be written was logged
  char _recorderId[kRecorderIdSize] = {};
};
