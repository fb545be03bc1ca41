#include "archive/MonitorBuffer.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "link/MorvathPacket.h"
#include "products/Trigger.h"
#include "shared/Log.h"
#include "shared/UniqueFd.h"
#include "shared/calendar.h"
#include "shared/files.h"
#include "shared/fixedText.h"
#include "shared/folderGuard.h"
#include "shared/folderWalk.h"
#include "shared/folders.h"
#include "shared/hubGlobals.h"
#include "shared/milliseconds.h"
#include "shared/miniseed.h"
#include "shared/safeName.h"
#include "shared/sharedFolder.h"
#include "shared/textHelpers.h"
#include "shared/userFolders.h"

namespace {

constexpr int kMaxMonitorEntries = 9999;  // entries of the folder looked at per clearing

// The dot-separated field number index of name ("" when it has fewer).
std::string nameField(const char* name, int index) {
  const char* p = name;
  for (int i = 0; i < index; ++i) {
    p = std::strchr(p, '.');
    if (p == nullptr) return std::string();
    ++p;
  }
  const char* end = std::strchr(p, '.');
  return end == nullptr ? std::string(p) : std::string(p, static_cast<std::size_t>(end - p));
}

bool isDigits(const char* text, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  return true;
}

// "<date>.<usec>." as data and trigger files start: "2023-04-07_1234_56.123456."
bool hasStampStart(const char* name) {
  static const char kShape[] = "dddd-dd-dd_dddd_dd.dddddd.";
  if (std::strlen(name) < sizeof kShape - 1) return false;
  for (std::size_t i = 0; i + 1 < sizeof kShape; ++i) {
    if (kShape[i] == 'd' ? !isDigits(name + i, 1) : name[i] != kShape[i]) return false;
  }
  return true;
}

// "<sta>.<serial %08x>.<name>": copies of a recorder's files (its settings).
bool hasRecorderStart(const char* name) {
  const std::string serial = nameField(name, 1);
  if (nameField(name, 0).empty() || serial.size() != 8 || nameField(name, 2).empty()) return false;
  for (const char c : serial) {
    if (std::isxdigit(static_cast<unsigned char>(c)) == 0) return false;
  }
  return true;
}

// The names the hub writes in the monitor folder: data files and trigger
// records, copies of a recorder's files, and the copies of archive files
// (trigger wave zips, histograms) under their own names. Nothing else there
// is the hub's to remove: the folder may be one the operator shares with
// other programs.
bool isMonitorName(const char* name) {
  if (hasStampStart(name)) return endsWith(name, ".ms") || endsWith(name, ".trig.xml");
  return hasRecorderStart(name) || endsWith(name, ".zip") || endsWith(name, ".csv");
}

// Monitor data and trigger files: "<date>.<usec>.<net>.<loc>.<sta>.<chan>...",
// copies: "<sta>.<serial>.<name>".
bool belongsToStation(const char* name, const char* station) {
  if (hasRecorderStart(name)) return nameField(name, 0) == station;
  return hasStampStart(name) && isMonitorName(name) && nameField(name, 4) == station &&
         !nameField(name, 5).empty();
}

// Removes the hub's own files (isHubOwnFile) in dir whose names take, by
// descriptor; a link, a folder, another account's file or a second name of
// a file elsewhere stays.
template <typename Takes>
void removeOwnFiles(const char* dir, Takes takes) {
  const int folder = openFolder(dir, false);
  DIR* d = folder >= 0 ? fdopendir(folder) : nullptr;
  if (d == nullptr) {
    if (folder >= 0) close(folder);
    return;
  }
  std::string victims[64];
  int seen = 0;
  for (;;) {
    // Collect a few names, then delete them, so the listing is not changed
    // under the walk.
    int n = 0;
    while (n < 64 && seen < kMaxMonitorEntries) {
      const dirent* e = readdir(d);
      if (e == nullptr) break;
      ++seen;
      if (e->d_name[0] == '.') continue;
      if (takes(e->d_name)) victims[n++] = e->d_name;
    }
    for (int i = 0; i < n; ++i) {
      struct stat st;
      if (fstatat(dirfd(d), victims[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && isHubOwnFile(st)) {
        unlinkat(dirfd(d), victims[i].c_str(), 0);
      }
    }
    if (n < 64) break;
  }
  closedir(d);
}

}  // namespace

void monitorNameStamp(char (&out)[40], time_t t) {
  tm when;
  gmtimeSafe(&when, t);
  std::strftime(out, sizeof out, "%Y-%m-%d_%H%M_%S", &when);
}

MonitorBuffer::MonitorBuffer() : _lastFlush(nowMillis()) {}

MonitorBuffer::~MonitorBuffer() = default;

bool MonitorBuffer::setDir(const char* dir, Log* log) {
  char resolved[kDirSize];
  userFolderPath(resolved, dir);
  _dir[0] = '\0';
  _refusal.clear();
  const auto refused = [&] {
    Log::logf(log, "MonitorBuffer.setDir(), monitor folder refused: %s %s", resolved,
              _refusal.c_str());
    return false;
  };
  // Judged on its text before anything is made, and again where it leads
  // once it exists, before its mode changes or anything in it is deleted.
  if (!monitorFolderAllowed(resolved, baseDir, _refusal)) return refused();
  makeDirs(resolved, true);
  if (!isDirectory(resolved)) {
    _refusal = "cannot be made";
    return refused();
  }
  if (!monitorFolderAllowed(resolved, baseDir, _refusal)) return refused();
  // A folder made here gets its mode through its own descriptor; one that
  // was there, or is swapped in at its name after the checks, keeps its own.
  UniqueFd folder(openSharedFolder(resolved));
  copyCut(_dir, resolved);
  return true;
}

void MonitorBuffer::openMonitorFolder() {
  UniqueFd folder(openSharedFolder(_dir));
}

void MonitorBuffer::addPacket(const MorvathPacket& packet, Log* log) {
  (void)log;
  if (packet.type != kPacketMinSeed || packet.payload == nullptr) return;
  const int size = packet.payloadLen;
  if (size < 1 || size > kMaxPayload) return;
  if (_length + size <= kCapacity) {
    std::memcpy(_data + _length, packet.payload.get(), static_cast<std::size_t>(size));
    _length += size;
    if (_length > kFullMark) {
      std::printf(" BUFFER FULL pos=%d ", _length);
      flush();
      return;
    }
    if (nowMillis() - _lastFlush < kFlushMillis) return;
  } else {
    std::printf("MonitorBuffer.addPacket TOO BIG PAYLOADLEN=%d\n", size);
  }
  if (_length >= kMinFlushBytes) flush();
}

void MonitorBuffer::flush() {
  if (_length <= 0 || _dir[0] == '\0') {
    _length = 0;
    _lastFlush = nowMillis();
    return;
  }
  MSTrace trace;
  getMSTrace(_data, static_cast<std::size_t>(_length), trace);
  if (!isSafePathCode(trace.network) || !isSafePathCode(trace.location) ||
      !isSafePathCode(trace.station) || !isSafePathCode(trace.channel)) {
    // The codes name the file: records that could name another are dropped.
    std::printf(" CANT WRITE [%s] n=%d ", trace.station, 0);
    _length = 0;
    _lastFlush = nowMillis();
    return;
  }
  const time_t seconds = static_cast<time_t>(MS_HPTIME2EPOCH(trace.starttime));
  long usec = static_cast<long>(trace.starttime - static_cast<hptime_t>(seconds) * HPTMODULUS);
  if (usec < 0) usec = 0;
  char stamp[40];
  monitorNameStamp(stamp, seconds);
  char path[kDataPathSize];
  formatCut(path, sizeof path, "%s/%s.%06d.%s.%s.%s.%s.ms", _dir, stamp, static_cast<int>(usec),
            trace.network, trace.location, trace.station, trace.channel);
  const std::size_t want = static_cast<std::size_t>(_length);
  FILE* f = fopenForWrite(path, false);
  if (f == nullptr) {
    openMonitorFolder();
    f = fopenForWrite(path, false);
  }
  if (f != nullptr) {
    std::size_t written = std::fwrite(_data, 1, want, f);
    if (written != want) {
      openMonitorFolder();
      std::clearerr(f);
      std::rewind(f);
      written = std::fwrite(_data, 1, want, f);
      if (written != want) std::printf(" CANT WRITE [%s] n=%d ", path, static_cast<int>(written));
    }
    std::fclose(f);
  }
  _length = 0;
  _lastFlush = nowMillis();
}

void MonitorBuffer::clearStation(const char* station) {
  _length = 0;
  if (station == nullptr || station[0] == '\0' || std::strlen(_dir) < 2) return;
  removeOwnFiles(_dir, [station](const char* name) { return belongsToStation(name, station); });
}

void MonitorBuffer::clearDir() {
  if (std::strlen(_dir) < 2) return;
  removeOwnFiles(_dir, isMonitorName);
}

int MonitorBuffer::countFiles() {
  if (_countCalls == 0) {
    const int folder = _dir[0] != '\0' ? openFolder(_dir, false) : -1;
    DIR* d = folder >= 0 ? fdopendir(folder) : nullptr;
    if (d == nullptr) {
      if (folder >= 0) close(folder);
      _fileCount = -1;
    } else {
      int count = 0;
      while (readdir(d) != nullptr) ++count;
      closedir(d);
      _fileCount = count;
    }
  }
  _countCalls = (_countCalls + 1) % kRecountCalls;
  return _fileCount;
}

bool MonitorBuffer::isFull() { return countFiles() >= _maxFiles; }

bool MonitorBuffer::copyFile(const char* path) {
  const bool full = isFull();
  std::printf("isEnabled=%d  isFull=%d\n", _enabled ? 1 : 0, full ? 1 : 0);
  if (!_enabled || full || path == nullptr || _dir[0] == '\0') return false;
  const char* name = path;
  for (const char* p = path; *p != '\0'; ++p) {
    if (*p == '/' || *p == '\\') name = p + 1;
  }
  char dest[kDataPathSize];
  if (!formatCut(dest, sizeof dest, "%s/%s", _dir, name)) return false;
  std::printf("filepath=%s  monpath=%s\n", path, dest);
  return ::copyFile(path, dest);
}

bool MonitorBuffer::triggerFileName(time_t t, int usec, const char* network, const char* station,
                                    const char* location, const char* channel) {
  char stamp[40];
  monitorNameStamp(stamp, t);
  if (!formatCut(_triggerPath, sizeof _triggerPath, "%s/%s.%06d.%s.%s.%s.%s.trig.xml", _dir, stamp,
                 usec, network, location, station, channel)) {
    _triggerPath[0] = '\0';
    return false;
  }
  return true;
}

bool MonitorBuffer::writeTriggerXml(const MorvathPacket& packet, const char* network,
                                    const char* station, const char* location,
                                    const char* channel) {
  if (network == nullptr || station == nullptr || location == nullptr || channel == nullptr ||
      _dir[0] == '\0') {
    return false;
  }
  TriggerRecord record;
  if (!packet.getTrigger(record)) return false;
  const time_t t = fromEpoch2000(record.seconds);
  const int usec = clampTriggerMicros(record.micros);
  if (!triggerFileName(t, usec, network, station, location, channel)) return false;
  char typeText[kTriggerTypeTextSize];
  triggerTypeText(typeText, record.type);
  tm when;
  gmtimeSafe(&when, t);
  return Trigger::writeTriggerRecord(_triggerPath, network, station, location, channel, typeText,
                                     when, usec, nullptr);
}

bool MonitorBuffer::writeTriggerXmlValues(const char* network, const char* station,
                                          const char* location, const char* channel, float peak,
                                          const char* units, time_t t, int usec) {
  if (network == nullptr || station == nullptr || location == nullptr || channel == nullptr ||
      _dir[0] == '\0') {
    return false;
  }
  if (!triggerFileName(t, usec, network, station, location, channel)) return false;
  tm when;
  gmtimeSafe(&when, t);
  return Trigger::writePeakRecord(_triggerPath, network, station, location, channel, peak, units,
                                  when, usec, nullptr);
}
