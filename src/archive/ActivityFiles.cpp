/*
 * Publishes small text files for one recorder: per-topic activity texts in a folder built from the
 * station code and serial, and backfill markers beside extract-archive minutes. Folder, recorder
 * id and marker paths are rebuilt on every call from the borrowed archive and serial, so init must
 * come first; before it every writer returns false. Activity texts go through a ReplacementFile,
 * and each gets a modification time later than the last one kept in _lastStamp.
 */
#include "archive/ActivityFiles.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>

#include "archive/PacketArchive.h"
#include "shared/Clock.h"
#include "shared/Log.h"
#include "shared/ReplacementFile.h"
#include "shared/calendar.h"
#include "shared/files.h"
#include "shared/fixedText.h"
#include "shared/folders.h"
#include "shared/hubGlobals.h"
#include "shared/safeName.h"

ActivityFiles::ActivityFiles() = default;

ActivityFiles::~ActivityFiles() = default;

void ActivityFiles::init(PacketArchive* archive, const uint32_t* serial) {
  _archive = archive;
  _serial = serial;
  recorderId();
}

const char* ActivityFiles::recorderId() {
  const char* station = _archive != nullptr ? _archive->getStation() : "";
  const uint32_t serial = _serial != nullptr ? *_serial : 0;
  // Rebuilt on each call because the serial is read through the pointer and may change after init;
  // station "ABC" with serial 255 gives "ABC.000000ff".
  formatCut(_recorderId, sizeof _recorderId, "%s.%08x", station, serial);
  return _recorderId;
}

bool ActivityFiles::makeFolder() {
  // Cleared first so that a failed call leaves an empty folder, never the previous one.
  _folder[0] = '\0';
  if (_archive == nullptr || _archive->getStation()[0] == '\0') return false;
  recorderId();
  if (!formatCut(_folder, sizeof _folder, "%s/download/%s/activity/", baseDir, _recorderId)) {
    _folder[0] = '\0';
    return false;
  }
  return true;
}

bool ActivityFiles::write(const char* name, const char* text) {
  if (_archive == nullptr || name == nullptr) return false;
  const char* station = _archive->getStation();
  // strstr refuses any station code that contains "nil", not only one equal to it.
  if (station[0] == '\0' || std::strstr(station, "nil") != nullptr) return false;
  if (name[0] == '\0' || !isSafePathCode(name) || std::strchr(name, '%') != nullptr) return false;
  if (!makeFolder()) return false;
  char path[kPathSize];
  if (!formatCut(path, sizeof path, "%s%s", _folder, name)) return false;
  // The return is ignored: if the folders cannot be made, the open below fails and reports it.
  makeDirs(path, false);
  // Clients read these texts: each appears whole.
  ReplacementFile file(path);
  if (!file.open()) {
    // Clients miss the texts; said once until a text is written again.
    if (!_failureLogged) {
      Log::logf(_archive->getLog(), "ActivityFiles.write(), cannot write %s: %s", path, openErrorText(errno));
    }
    _failureLogged = true;
    return false;
  }
  _failureLogged = false;
  const char* body = text != nullptr ? text : "";
  std::fputs(body, file.file());
  const time_t now = clockNowSeconds();
  // Two writes in one second, with _lastStamp 1000 and now 1000, give 1001; a clock set back to
  // 990 also gives 1001.
  const time_t stamp = now > _lastStamp ? now : _lastStamp + 1;
  // Stamped through the descriptor once every byte is out, so the rename
  // carries the times: nothing at the name is touched by them afterwards.
  const timespec times[2] = {{stamp, 0}, {stamp, 0}};
  if (std::fflush(file.file()) != 0 || futimens(fileno(file.file()), times) != 0 || !file.commit()) {
    return false;
  }
  // Advanced only after a successful commit, so a failed write does not use up a stamp.
  _lastStamp = stamp;
  return true;
}

bool ActivityFiles::backfillPath(time_t t, bool createFolders) {
  _backfillPath[0] = '\0';
  if (t <= 0 || _archive == nullptr || _archive->getStation()[0] == '\0') return false;
  const uint32_t serial = _serial != nullptr ? *_serial : 0;
  ArchiveFile& extract = _archive->getExtractArchive();
  tm when;
  gmtimeSafe(&when, t);
  // Writing uses getPathAt and removal uses makePath; either way an empty path means failure.
  if (createFolders) {
    extract.getPathAt(_backfillPath, sizeof _backfillPath, _archive->getNetwork(),
                      _archive->getStation(), serial, when, 0, ".backfill.txt", false);
  } else {
    extract.makePath(_backfillPath, sizeof _backfillPath, _archive->getNetwork(),
                     _archive->getStation(), serial, when, 0, ".backfill.txt", false);
  }
  return _backfillPath[0] != '\0';
}

bool ActivityFiles::writeBackfill(time_t t, const char* format, ...) {
  if (!backfillPath(t, true)) return false;
  char text[kTextSize];
  va_list args;
  va_start(args, format);
  formatCutV(text, sizeof text, format != nullptr ? format : "", args);
  va_end(args);
  FILE* f = fopenForWrite(_backfillPath, false);
  if (f == nullptr) return false;
  std::fputs(text, f);
  // The fputs result is ignored; fclose also reports buffered bytes that could not be written.
  return std::fclose(f) == 0;
}

void ActivityFiles::removeBackfill(time_t t) {
  if (backfillPath(t, false)) removeFile(_backfillPath);
}

void ActivityFiles::purge() {
  if (!makeFolder() || std::strlen(_folder) <= 5) return;
  deleteFilesOlderThan(_folder, kPurgeAgeSeconds);
}
