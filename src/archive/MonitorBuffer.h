#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

class Log;
class MorvathPacket;

// The UTC second of t as monitor and ring file names start: "2023-04-07_1234_56".
void monitorNameStamp(char (&out)[40], time_t t);

// Feeds the monitor folder that outside viewers follow: small MiniSEED files
// of the newest records ("<dir>/<start>.<usec>.<net>.<loc>.<sta>.<chan>.ms",
// named by the first record of the file whatever channels follow it),
// trigger records ("....trig.xml") and copies of settings files. It stops
// adding data files and trigger records once the folder holds maxFiles
// entries. Messages go to standard output, never to a Log.
//
// One MonitorBuffer belongs to one session (or to the start-up) and is used
// by its thread only; several of them write into the same folder under names
// that differ by recorder codes and time.
class MonitorBuffer {
 public:
  static constexpr std::size_t kDirSize = 256;          // 255 characters
  static constexpr std::size_t kTriggerPathSize = 320;  // 319 characters
  static constexpr std::size_t kDataPathSize = 360;     // 359 characters
  static constexpr int kCapacity = 10000;               // bytes of buffered records
  static constexpr int kFullMark = 9400;                // flushed above this
  static constexpr int kMinFlushBytes = 256;            // a timed flush needs this many
  static constexpr int64_t kFlushMillis = 500;
  static constexpr int kMaxPayload = 1024;
  static constexpr int kRecountCalls = 22;  // the folder is counted once per 22 calls

  MonitorBuffer();
  virtual ~MonitorBuffer();
  MonitorBuffer(const MonitorBuffer&) = delete;
  MonitorBuffer& operator=(const MonitorBuffer&) = delete;

  // The folder: one trailing '/' or '\\' dropped, a leading "%U" (text of 3
  // characters or more) is the user directory. A folder the monitor guard
  // refuses (a ".." element, or the base folder or a folder above it) is not
  // taken: the folder stays empty, nothing is created, and false comes back
  // (logged on log when given). Otherwise it is created with its parents
  // when missing, a folder made here with mode 0777; one that was there
  // keeps its mode.
  bool setDir(const char* dir, Log* log = nullptr);
  const char* getDir() const { return _dir; }
  // Why setDir refused its folder (words that finish "<folder> ...").
  const std::string& getRefusal() const { return _refusal; }
  void setEnabled(bool enabled) { _enabled = enabled; }
  bool isEnabled() const { return _enabled; }
  void setMaxFiles(int maxFiles) { _maxFiles = maxFiles; }

  // Buffers a MINSEED record of 1 to 1024 bytes and flushes when the buffer
  // passes 9400 bytes, or when 500 ms have passed since the last flush and at
  // least 256 bytes wait. Anything else is ignored. log is unused.
  void addPacket(const MorvathPacket& packet, Log* log);
  // Writes the buffer as one monitor data file (nothing when empty).
  void flush();
  int bufferedBytes() const { return _length; }

  // Removals take only the hub's own files (a regular file with one name,
  // owned by root, the hub's user or the operator) under the names the hub
  // writes here: the folder may be a shared one, with other programs' files.
  // clearStation drops the buffer and deletes the folder's files of this
  // station: data and trigger files whose station field (between the fourth
  // and fifth dot) is the station, and copies "<station>.<serial>.<name>".
  // Files of a station that merely contains the text are spared.
  void clearStation(const char* station);
  // Deletes the hub's files of every station, and the copies of archive
  // files (".zip", ".csv"), when the folder has been taken.
  void clearDir();

  // Entries of the folder ("." and ".." included), recounted once every 22
  // calls; -1 when it cannot be read.
  int countFiles();
  bool isFull();

  // A trigger record file for a TRIGGER packet; nothing when a code is
  // missing or the packet holds no trigger record. False when nothing was
  // written.
  bool writeTriggerXml(const MorvathPacket& packet, const char* network, const char* station,
                       const char* location, const char* channel);
  // A peak record file from values; t in Unix seconds (UTC).
  bool writeTriggerXmlValues(const char* network, const char* station, const char* location,
                             const char* channel, float peak, const char* units, time_t t,
                             int usec);
  const char* getTriggerPath() const { return _triggerPath; }

  // Copies a file into the folder under its own name (when enabled and not
  // full).
  bool copyFile(const char* path);

 private:
  // Makes the monitor folder when it is missing (mode 0777, set through its
  // own descriptor); a link at its name is not entered.
  void openMonitorFolder();
  // The trigger record file name for UTC time t and usec into _triggerPath;
  // false (path "") when it does not fit.
  bool triggerFileName(time_t t, int usec, const char* network, const char* station,
                       const char* location, const char* channel);

  bool _enabled = false;
  int _maxFiles = 1000;
  char _dir[kDirSize] = {};  // no trailing separator; "" until setDir took one
  char _triggerPath[kTriggerPathSize] = {};
  int64_t _lastFlush = 0;  // nowMillis of the last flush
  uint8_t _data[kCapacity] = {};
  int _length = 0;      // bytes in _data
  int _countCalls = 0;  // 0..21
  int _fileCount = 0;   // -1 when the folder cannot be read
  std::string _refusal;
};
