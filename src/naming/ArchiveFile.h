#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>

#include "shared/folders.h"

class Log;

// Index into archiveExtensions: the kind of file an archive holds.
enum ArchiveFileType {
  kFileTypeMs = 0,    // ".ms", the minute files
  kFileTypeXml = 1,   // ".xml"
  kFileTypeCsv = 2,   // ".csv", the histogram tables
  kFileTypeXxx3 = 3,
  kFileTypeXxx4 = 4,
  kFileTypeXxx5 = 5,
};
constexpr int kFileTypeCount = 6;
extern const char* const archiveExtensions[kFileTypeCount];

// The format setting of an archive ("archive1format", "archive2format").
enum ArchiveFormat {
  kFormatMiniSeed = 0,
  kFormatXml = 1,
};

// Lower-cases name in place; false when it contains "miniseed" or "ms",
// otherwise true when it contains "xml".
bool isXmlFormat(char* name);

// A path template with %-codes, turned into file paths for one recorder and
// one instant, plus the little state the minute-file writer keeps: the path
// written now, the one written before it and when that one is due to be
// finished, and the open file of a downloaded minute.
//
// Codes, expanded in this order from a UTC time: %USB (first removable
// drive), %U (user folder), %N (network), %S (station), %I (serial "%08x"),
// %Y, %M, %D, %d (day of the year), %H, %m (minute), %s (second), %u
// (microseconds). The text put in for a code is not searched again for that
// code, but later codes apply to it. Network and station codes pass
// isSafePathCode (after bytes outside 0x20-0x7E became 'X') or nothing is
// composed. A template without a time code gets the default tail
// "/%S/%Y/%M/%D/%H/%Y-%M-%D %H%m 00 %S.ms".
//
// Messages of replace and getPath go to standard output whatever the print
// switch says; the searches log through the Log they are given.
//
// No lock: an object belongs to one session (or one thread) and is used on
// its thread only. The searches may sleep on it (1 s per retry).
class ArchiveFile {
 public:
  static constexpr std::size_t kTemplateSize = 200;    // templates: 199 characters
  static constexpr std::size_t kExpandSize = 220;      // expansions: 219 characters
  static constexpr std::size_t kPathSize = 200;        // composed paths: 199 characters
  static constexpr std::size_t kFileNameSize = 100;    // fileNameOnly: 99 characters
  static constexpr std::size_t kFoundPathSize = 300;   // findFiles candidates: 299 characters
  static constexpr int kHoldOffSeconds = 10;           // a changed path is tracked at most this often
  static constexpr int kMaxFindTries = 5;              // findFiles with retry
  static constexpr int64_t kRetryWaitMicros = 1000000; // between two findFiles tries
  static constexpr time_t kRetryWithinSeconds = 300;   // only minutes this near now may still appear

  ArchiveFile();
  // Closes an open download file (without removing it).
  ~ArchiveFile();
  ArchiveFile(const ArchiveFile&) = delete;
  ArchiveFile& operator=(const ArchiveFile&) = delete;

  // Empties every text, closes the download file, clears the hold-off;
  // file type 0, no purge, enabled.
  void init();

  // Sets the template (cut at 199 characters, the default tail added when it
  // holds none of %Y %M %D %H %m) and the purge root derived from it. A
  // template with a ".." path element is refused: the template becomes
  // empty (the archive is off) and false comes back, without a line (the
  // caller knows the setting's name).
  bool setTemplate(const char* text);
  bool setTemplateIfGiven(const char* text);  // only for a non-empty text
  // False when text has a ".." path element ('/' or '\' separate).
  static bool isSafeTemplate(const char* text);
  const char* getTemplate() const { return _template; }
  // The fixed leading folders of the template (%USB and %U still in it), ""
  // when their names hold neither "rchive" nor "data".
  const char* getPurgeRoot() const { return _purgeRoot; }
  // getPurgeRoot with %USB (the first removable drive) and %U put in; empty
  // when there is none or no drive.
  std::string rootFolder();

  void setEnabled(bool enabled) { _enabled = enabled; }
  // True when there is a template and the archive is switched on.
  bool isEnabled() const { return _template[0] != '\0' && _enabled; }
  void setFileType(int type) { _fileType = type; }
  int getFileType() const { return _fileType; }

  // Retention from days: days x 86400 in 64 bits, clamped to 0..INT32_MAX
  // seconds (0 and below: no purge).
  void setKeepDays(int days);
  int getKeepSeconds() const { return _keepSeconds; }

  // Expands the codes of text in place, cut at min(size, 220) - 1
  // characters. Returns the new length, or 0 with text "" when it cannot be
  // expanded: "%USB" in the template without a removable drive ("firstDrive=
  // nuthin" line), or an unsafe network or station code (one line).
  int replace(char* text, std::size_t size, const char* network, const char* station,
              uint32_t serial, const tm& tm, int usec);

  // Composes a path from templat (its first 219 characters) into out and
  // returns out; null, with a line on standard output, when templat is null
  // or empty. out becomes "" when this object has no template, the codes
  // cannot be expanded, or the path (with suffix) would not fit in
  // min(size, 200) - 1 characters (one line). Bytes outside 0x20-0x7E
  // become 'X'; suffix is appended unless the path already contains it.
  // With track on, the path handed out is tracked: see previousDue.
  char* getPath(char* out, std::size_t size, const char* templat, const char* network,
                const char* station, uint32_t serial, const tm& tm, int usec, const char* suffix,
                bool track);
  // getPath with the object's own template.
  char* makePath(char* out, std::size_t size, const char* network, const char* station,
                 uint32_t serial, const tm& tm, int usec, const char* suffix, bool track);
  // makePath, then the folders of a non-empty path are created when the
  // year is 2000 or later.
  char* getPathAt(char* out, std::size_t size, const char* network, const char* station,
                  uint32_t serial, const tm& tm, int usec, const char* suffix, bool track);
  // getPathAt for the UTC time of t.
  char* getPathAtTime(char* out, std::size_t size, const char* network, const char* station,
                      uint32_t serial, time_t t, int usec, const char* suffix, bool track);
  // Only the file name of the untracked path (after the last '/'), cut at
  // min(size, 100) - 1; "" when no path results.
  char* fileNameOnly(char* out, std::size_t size, const char* network, const char* station,
                     uint32_t serial, const tm& tm, int usec, const char* suffix);

  // Hold-off. A tracked path that differs from the current one (and from the
  // previous one) makes the current path the previous one and sets the
  // finish time to now + 10 s; until that second has passed nothing is
  // tracked. previousDue is true once, after that second; otherwise it sets
  // the times of the previous and current files (when they exist) to now.
  // A finish time further ahead than the hold-off (the clock went back)
  // counts as passed.
  bool previousDue();
  const char* getCurrentPath() const { return _currentPath; }
  const char* getPreviousPath() const { return _previousPath; }
  time_t getZipDue() const { return _zipDue; }

  // Searches. Each appends the paths it finds to list and returns the list's
  // size. findFiles tries, for each minute from tm to tm + minutes, the
  // minute path followed by ".trig.ms.zip", ".ms.zip", ".xml.zip", ".ms",
  // ".xml", ".zip"; with retry, a minute of which none exists is tried again
  // after 1 s, 5 tries in all, when it starts within 5 minutes of now (an
  // older minute that is missing stays missing).
  int findFiles(NameList& list, const char* network, const char* station, uint32_t serial,
                const tm& tm, int minutes, bool retry, Log* log);
  // findFiles for each name "STATION.serial" (serial in hexadecimal; without
  // '.' the name is the station, serial 0), at most 9999 names.
  int getFiles(NameList& list, const char* network, const NameList& names, const tm& tm,
               int minutes, bool retry, Log* log);
  // The files of the minute of tm whatever their second: each "%s" of the
  // template is tried with 00..59, "%u" is dropped, suffix appended.
  int findTrigFiles(NameList& list, const char* network, const char* station, uint32_t serial,
                    const tm& tm, const char* suffix, Log* log);
  // The files of the seconds tm - before .. tm + after ("%u" dropped).
  int findSecTrigFiles(NameList& list, const char* network, const char* station, uint32_t serial,
                       const tm& tm, int before, int after, const char* suffix, Log* log);

  // Removes the files this kind of archive writes (minute archives: ".ms",
  // ".zip", ".xml", ".ss"; histogram tables: ".csv") that are older than the
  // retention below the purge root, and the folders that leaves empty;
  // nothing else (purgeArchiveTree). Runs only with a retention, only when the template's own folder
  // names before its first recorder or time code hold "rchive" or "data",
  // and only when that folder (%USB and %U put in) exists and is neither the
  // base folder, the user folder, "/" nor a folder above them; a refused
  // root prints one line (printMsg). True when the walk ran.
  bool purgeOld();

  // The open file of a minute being downloaded and its path. The object
  // owns the handle: a new one closes the old one.
  void setDownloadFile(const char* path, FILE* file);
  FILE* getDownloadFile() const { return _file; }
  const char* getDownloadPath() const { return _path; }
  // Closes the download file; false when there was none or closing failed.
  bool closeDownloadFile();

 private:
  // Replaces each occurrence of code in text (limit bytes with terminator);
  // the inserted text is not searched again for code.
  void replaceCode(char* text, std::size_t limit, const char* code, const char* value);
  // Expands and composes; "" when the path cannot be made or would be cut.
  bool composePath(char* path, std::size_t limit, const char* templat, const char* network,
                   const char* station, uint32_t serial, const tm& tm, int usec,
                   const char* suffix);
  void trackPath(const char* path, const char* suffix);
  bool findOneMinute(NameList& list, const char* path, Log* log);

  char _path[kExpandSize];           // download minute file of _file
  FILE* _file = nullptr;             // open handle for _path, or null
  char _work[kExpandSize];           // scratch while one code is replaced
  char _template[kTemplateSize];
  char _purgeRoot[kTemplateSize];    // leading folders of _template, %U and %USB not yet put in
  char _currentPath[kExpandSize];    // the last path handed out with tracking on
  char _previousPath[kExpandSize];   // the path before it, with its suffix
  time_t _zipDue = 0;                // UTC second after which _previousPath is due; 0 none
  int _fileType = kFileTypeMs;
  bool _enabled = true;
  int _keepSeconds = 0;              // retention; 0 = no purge
};
