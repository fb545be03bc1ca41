/*
 * Expands a path template of % codes into archive paths and uses the same template to find, time
 * and purge archive files. setTemplate stores the template, adding kDefaultTail when it has no
 * time code, and derives the purge root from its leading fixed folders. replace expands the codes
 * with replaceCode, which rebuilds the text through the shared _work buffer. getPath and its
 * wrappers compose a path and may hand it to trackPath; that makes the old current path the
 * previous one and starts the hold-off whose end previousDue reports. The find methods collect
 * readable files for given minutes or seconds, and purgeOld deletes old files under the expanded
 * root.
 */
#include "naming/ArchiveFile.h"

#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <unistd.h>

#include "naming/removableDrive.h"
#include "shared/calendar.h"
#include "shared/files.h"
#include "shared/folderGuard.h"
#include "shared/Clock.h"
#include "shared/Log.h"
#include "shared/dueTime.h"
#include "shared/fixedText.h"
#include "shared/folders.h"
#include "shared/hubGlobals.h"
#include "shared/printing.h"
#include "shared/safeName.h"
#include "shared/textHelpers.h"
#include "shared/userFolders.h"

// Indexed by file type; purgeOld deletes only the entry of a type after kFileTypeCsv.
const char* const archiveExtensions[kFileTypeCount] = {".ms", ".xml", ".csv", ".xxx3", ".xxx4", ".xxx5"};

namespace {

// Station, year, month, day and hour folders, then a minute file named after the time and the
// station.
const char kDefaultTail[] = "/%S/%Y/%M/%D/%H/%Y-%M-%D %H%m 00 %S.ms";

// Stands for each "%s" of a trigger template while the other codes are put
// in; no code and no template byte can be 0x01 by then (such bytes became 'X').
constexpr char kSecondMark = '\x01';

// The suffixes findFiles tries, in this order.
const char* const kFoundSuffixes[] = {".trig.ms.zip", ".ms.zip", ".xml.zip", ".ms", ".xml", ".zip"};

// Only %Y, %M, %D, %H and %m count; a template using just %d, %s or %u still gets the default
// tail.
bool hasTimeCode(const char* text) {
  return std::strstr(text, "%Y") != nullptr || std::strstr(text, "%M") != nullptr ||
         std::strstr(text, "%D") != nullptr || std::strstr(text, "%H") != nullptr ||
         std::strstr(text, "%m") != nullptr;
}

void replaceUnprintable(char* text, char keep) {
  for (char* p = text; *p != '\0'; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    // A tab or a byte above 0x7E becomes 'X'; keep spares findTrigFiles' 0x01 second marks.
    if ((c < 0x20 || c > 0x7E) && *p != keep) *p = 'X';
  }
}

// Drops every occurrence of code from text.
void dropCode(char* text, const char* code) {
  const std::size_t len = std::strlen(code);
  // Searching again from p, where the following text has moved up, catches adjacent codes: "%u%u"
  // loses both.
  for (char* p = std::strstr(text, code); p != nullptr; p = std::strstr(p, code)) {
    std::memmove(p, p + len, std::strlen(p + len) + 1);
  }
}

// A recorder code as it may enter a path: bytes outside 0x20-0x7E become
// 'X', then the shared validator decides.
bool safeCode(const char* code, char* out, std::size_t size) {
  copyCutTo(out, size, code);
  replaceUnprintable(out, 'X');
  return isSafePathCode(out);
}

// What an archive of each kind writes, and so all that its purge may
// remove: minute files, their zips, the StationXML and settings companions
// of unzipped minutes (an XML-format minute archive keeps ".ms" minutes
// too); histogram tables.
const char* const kMinuteEndings[] = {".ms", ".zip", ".xml", ".ss"};
const char* const kTableEndings[] = {".csv"};

bool isReadableFile(const char* path) {
  return isRegularFile(path) && access(path, R_OK) == 0;
}

// The hold-off is over from the second after zipDue (0: none). A zipDue
// further ahead than the hold-off means the clock went back: over now.
bool holdOffOver(time_t now, time_t zipDue) {
  return isDueNow(now, zipDue + 1, ArchiveFile::kHoldOffSeconds + 1);
}

}  // namespace

bool isXmlFormat(char* name) {
  if (name == nullptr) return false;
  // Lowercases the caller's buffer in place; "ms" or "miniseed" anywhere wins over "xml", so
  // "msxml" is not XML while "StationXML" is.
  for (char* p = name; *p != '\0'; ++p) *p = static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
  if (std::strstr(name, "miniseed") != nullptr || std::strstr(name, "ms") != nullptr) return false;
  return std::strstr(name, "xml") != nullptr;
}

ArchiveFile::ArchiveFile() { init(); }

// Closes any download file still held.
ArchiveFile::~ArchiveFile() { closeDownloadFile(); }

void ArchiveFile::init() {
  closeDownloadFile();
  _path[0] = '\0';
  _work[0] = '\0';
  _template[0] = '\0';
  _purgeRoot[0] = '\0';
  _currentPath[0] = '\0';
  _previousPath[0] = '\0';
  _zipDue = 0;
  _fileType = kFileTypeMs;
  _keepSeconds = 0;
  _enabled = true;
}

bool ArchiveFile::isSafeTemplate(const char* text) {
  return text == nullptr || !hasParentElement(text);
}

bool ArchiveFile::setTemplate(const char* text) {
  // Cleared first, so every refusal below leaves no archive and no purge root.
  _template[0] = '\0';
  _purgeRoot[0] = '\0';
  // No text, no archive: the default tail alone would name folders under "/".
  if (text == nullptr || text[0] == '\0') return true;
  // ".." would write, and purge, outside the folders the template names.
  if (!isSafeTemplate(text)) return false;
  std::string full = text;
  if (!hasTimeCode(full.c_str())) {
    // "/data/" becomes "/data" followed by kDefaultTail, i.e. "/data/%S/%Y/%M/%D/%H/...".
    if (full.back() == '/') full.pop_back();
    full += kDefaultTail;
  }
  copyCut(_template, full.c_str());
  if (!isSafeTemplate(_template)) {  // the cut made one
    _template[0] = '\0';
    return false;
  }

  // The purge starts from the folders before the first code that depends on
  // the recorder or the time; %U and %USB are the same for every path.
  std::size_t fixed = 0;
  // fixed stops at the first % code other than %USB or a two-character "%U"; each of those is
  // stepped over whole.
  while (_template[fixed] != '\0') {
    if (_template[fixed] == '%') {
      if (std::strncmp(_template + fixed, "%USB", 4) == 0) {
        fixed += 4;
        continue;
      }
      if (_template[fixed + 1] == 'U') {
        fixed += 2;
        continue;
      }
      break;
    }
    ++fixed;
  }
  std::size_t rootLen = fixed;
  while (rootLen > 0 && _template[rootLen - 1] != '/') --rootLen;
  std::memcpy(_purgeRoot, _template, rootLen);
  _purgeRoot[rootLen] = '\0';
  char root[kExpandSize];
  copyCut(root, _purgeRoot);
  // Only the template's own folder names count, not the drive's or the user's.
  replaceCode(root, sizeof root, "%USB", "");
  replaceCode(root, sizeof root, "%U", "");
  // The check "rchive" matches both "archive" and "Archive"; a root naming neither it nor "data"
  // is cleared, and purgeOld then refuses.
  if (std::strstr(root, "rchive") == nullptr && std::strstr(root, "data") == nullptr) _purgeRoot[0] = '\0';
  return true;
}

bool ArchiveFile::setTemplateIfGiven(const char* text) {
  // Unlike setTemplate, a null or empty text keeps the template already set.
  if (text != nullptr && text[0] != '\0') return setTemplate(text);
  return true;
}

void ArchiveFile::setKeepDays(int days) {
  // Widened before multiplying: 30 days give 2592000 s; 30000 days pass INT_MAX and are held at
  // 2147483647; zero or negative days turn purging off.
  const int64_t seconds = static_cast<int64_t>(days) * 86400;
  if (seconds <= 0) {
    _keepSeconds = 0;
  } else {
    _keepSeconds = seconds > INT_MAX ? INT_MAX : static_cast<int>(seconds);
  }
}

void ArchiveFile::replaceCode(char* text, std::size_t limit, const char* code, const char* value) {
  const std::size_t codeLen = std::strlen(code);
  const std::size_t valueLen = std::strlen(value);
  std::size_t from = 0;
  for (;;) {
    const char* hit = std::strstr(text + from, code);
    if (hit == nullptr) return;
    // _work = text before the code, the value, text after it; cut at limit - 1.
    const std::size_t at = static_cast<std::size_t>(hit - text);
    const std::size_t restLen = std::strlen(hit + codeLen);
    const std::size_t room = limit - 1 - at;  // at < strlen(text) <= limit - 1
    // "a%Sb", limit 6, %S to "XYZ": at 1, room 4, value 3, rest 1, giving "aXYZb"; to "WXYZ": rest
    // 0, giving the cut "aWXYZ".
    const std::size_t valueKept = valueLen < room ? valueLen : room;
    const std::size_t restKept = restLen < room - valueKept ? restLen : room - valueKept;
    // Building in _work lets the rest shift left or right without overwriting itself before it is
    // copied.
    std::memcpy(_work, text, at);
    std::memcpy(_work + at, value, valueKept);
    std::memcpy(_work + at + valueKept, hit + codeLen, restKept);
    _work[at + valueKept + restKept] = '\0';
    std::memcpy(text, _work, at + valueKept + restKept + 1);
    // Searching resumes after the whole value, so a value that contains the code is not expanded
    // again.
    from = at + valueLen;
    if (valueKept < valueLen || restKept < restLen) return;  // cut: nothing further to expand
  }
}

int ArchiveFile::replace(char* text, std::size_t size, const char* network, const char* station,
                         uint32_t serial, const tm& tm, int usec) {
  const std::size_t limit = size < kExpandSize ? size : kExpandSize;
  if (text == nullptr || limit == 0) return 0;
  if (strnlen(text, limit) == limit) text[limit - 1] = '\0';  // only the first 219 characters count
  // %USB must go before %U, which would match its first two characters; whether a drive is needed
  // is judged from _template, not from text.
  if (std::strstr(_template, "%USB") != nullptr) {
    char drive[kExpandSize];
    if (!firstDrive(drive, sizeof drive)) {
      text[0] = '\0';
      // With no drive the text is emptied and 0 returned, which composePath takes as refusal.
      std::printf("ArchiveFile.replace _template=[%s] firstDrive=nuthin\n", _template);
      return 0;
    }
    replaceCode(text, limit, "%USB", drive);
  }
  replaceCode(text, limit, "%U", userDir);
  const struct {
    const char* code;
    const char* value;
  } codes[] = {{"%N", network}, {"%S", station}};
  for (const auto& c : codes) {
    if (std::strstr(text, c.code) == nullptr) continue;
    char value[kExpandSize];
    // A network or station value failing safeCode empties the whole text; a code absent from the
    // text is not checked at all.
    if (!safeCode(c.value, value, sizeof value)) {
      std::printf("ArchiveFile.replace(), unsafe code [%s] for %s refused\n", value, c.code);
      text[0] = '\0';
      return 0;
    }
    replaceCode(text, limit, c.code, value);
  }
  char number[16];
  std::snprintf(number, sizeof number, "%08x", serial);
  replaceCode(text, limit, "%I", number);
  // Case matters: %M month, %m minute, %D day of month, %d day of year in three digits (1 February
  // gives "032"), %s seconds, %u six-digit microseconds.
  const struct {
    const char* code;
    const char* format;
    int value;
  } fields[] = {
      {"%Y", "%04d", tm.tm_year + 1900}, {"%M", "%02d", tm.tm_mon + 1}, {"%D", "%02d", tm.tm_mday},
      {"%d", "%03d", tm.tm_yday + 1},    {"%H", "%02d", tm.tm_hour},    {"%m", "%02d", tm.tm_min},
      {"%s", "%02d", tm.tm_sec},         {"%u", "%06d", usec},
  };
  for (const auto& f : fields) {
    if (std::strstr(text, f.code) == nullptr) continue;
    std::snprintf(number, sizeof number, f.format, f.value);
    replaceCode(text, limit, f.code, number);
  }
  return static_cast<int>(std::strlen(text));
}

bool ArchiveFile::composePath(char* path, std::size_t limit, const char* templat, const char* network,
                              const char* station, uint32_t serial, const tm& tm, int usec,
                              const char* suffix) {
  // Cut to kExpandSize, expanded and sanitised before the caller's limit applies.
  copyCutTo(path, kExpandSize, templat);
  if (replace(path, kExpandSize, network, station, serial, tm, usec) == 0) return false;
  replaceUnprintable(path, 'X');
  std::size_t len = std::strlen(path);
  bool fits = len < kExpandSize - 1;  // a text that filled the buffer may have been cut
  // The suffix is added only when the path holds it nowhere: a template ending ".ms" with suffix
  // ".ms" is not doubled.
  if (fits && suffix != nullptr && suffix[0] != '\0' && std::strstr(path, suffix) == nullptr) {
    fits = formatCut(path + len, kExpandSize - len, "%s", suffix);
    len = std::strlen(path);
  }
  // A path that may have been cut or reaches limit is refused, leaving path empty, rather than
  // shortened.
  if (!fits || len >= limit) {
    std::printf("ArchiveFile.getPath(), path over %zu characters refused: [%.80s...]\n", limit - 1,
                path);
    path[0] = '\0';
    return false;
  }
  return true;
}

void ArchiveFile::trackPath(const char* path, const char* suffix) {
  const time_t now = clockNowSeconds();
  // While a hold-off runs neither tracked path changes, so a new minute is not recorded.
  if (!holdOffOver(now, _zipDue)) return;  // the tracked paths stay as they are
  // Rotates only when path is not a leading part of _currentPath, a current path exists and path
  // is not the previous one: moving from minute 1200 to 1201 makes 1200 previous and starts
  // kHoldOffSeconds.
  if (std::strncmp(path, _currentPath, std::strlen(path)) != 0 && _currentPath[0] != '\0' &&
      std::strcmp(path, _previousPath) != 0) {
    copyCut(_previousPath, _currentPath);
    if (suffix != nullptr && suffix[0] != '\0' && std::strstr(_previousPath, suffix) == nullptr) {
      const std::size_t len = std::strlen(_previousPath);
      formatCut(_previousPath + len, sizeof _previousPath - len, "%s", suffix);
    }
    _zipDue = now + kHoldOffSeconds;
  }
  copyCut(_currentPath, path);
}

char* ArchiveFile::getPath(char* out, std::size_t size, const char* templat, const char* network,
                           const char* station, uint32_t serial, const tm& tm, int usec,
                           const char* suffix, bool track) {
  // A missing template argument gives null; an archive with an empty _template gives an empty
  // string instead, whatever templat holds.
  if (templat == nullptr || templat[0] == '\0') {
    std::printf("ArchiveFile.getPath()  templat==null");
    return nullptr;
  }
  if (out == nullptr || size == 0) return nullptr;
  out[0] = '\0';
  if (_template[0] == '\0') return out;
  const std::size_t limit = size < kPathSize ? size : kPathSize;
  char path[kExpandSize];
  if (!composePath(path, limit, templat, network, station, serial, tm, usec, suffix)) return out;
  // Only a composed path is tracked; a refused one leaves out empty and the tracking untouched.
  if (track) trackPath(path, suffix);
  copyCutTo(out, limit, path);
  return out;
}

char* ArchiveFile::makePath(char* out, std::size_t size, const char* network, const char* station,
                            uint32_t serial, const tm& tm, int usec, const char* suffix, bool track) {
  if (_template[0] == '\0') {
    if (out != nullptr && size > 0) out[0] = '\0';
    return out;
  }
  return getPath(out, size, _template, network, station, serial, tm, usec, suffix, track);
}

char* ArchiveFile::getPathAt(char* out, std::size_t size, const char* network, const char* station,
                             uint32_t serial, const tm& tm, int usec, const char* suffix, bool track) {
  char* path = makePath(out, size, network, station, serial, tm, usec, suffix, track);
  // Folders are made only for years from 2000 (tm_year 100): a clock still at 1970 gives a path
  // but no folders.
  if (path != nullptr && path[0] != '\0' && tm.tm_year >= 100) makeDirs(path, false);
  return path;
}

char* ArchiveFile::getPathAtTime(char* out, std::size_t size, const char* network,
                                 const char* station, uint32_t serial, time_t t, int usec,
                                 const char* suffix, bool track) {
  tm utc;
  gmtimeSafe(&utc, t);
  return getPathAt(out, size, network, station, serial, utc, usec, suffix, track);
}

char* ArchiveFile::fileNameOnly(char* out, std::size_t size, const char* network,
                                const char* station, uint32_t serial, const tm& tm, int usec,
                                const char* suffix) {
  if (out == nullptr || size == 0) return out;
  char path[kPathSize];
  // Built without tracking, so asking for a name does not rotate the current path.
  const char* made = makePath(path, sizeof path, network, station, serial, tm, usec, suffix, false);
  if (made == nullptr) made = "";
  const char* slash = std::strrchr(made, '/');
  copyCutTo(out, size < kFileNameSize ? size : kFileNameSize, slash == nullptr ? made : slash + 1);
  return out;
}

bool ArchiveFile::previousDue() {
  const time_t now = clockNowSeconds();
  // True once when the hold-off ends: _zipDue is cleared, so later calls return false until
  // trackPath rotates again.
  if (_zipDue > 0 && holdOffOver(now, _zipDue)) {
    _zipDue = 0;
    return true;
  }
  if (isRegularFile(_previousPath)) setFileTime(_previousPath, now);
  if (isRegularFile(_currentPath)) setFileTime(_currentPath, now);
  return false;
}

bool ArchiveFile::findOneMinute(NameList& list, const char* path, Log* log) {
  bool found = false;
  // Every suffix is tried and every readable match kept, so one minute can give several files,
  // e.g. path + ".ms" and path + ".ms.zip".
  for (const char* suffix : kFoundSuffixes) {
    char candidate[kFoundPathSize];
    formatCut(candidate, sizeof candidate, "%s%s", path, suffix);
    if (!isReadableFile(candidate)) continue;
    list.emplace_back(candidate);
    Log::logf(log, "*Found %s", candidate);
    found = true;
  }
  return found;
}

int ArchiveFile::findFiles(NameList& list, const char* network, const char* station, uint32_t serial,
                           const tm& tm, int minutes, bool retry, Log* log) {
  // minutes + 1 minutes are searched from tm itself: minutes 2 covers tm, tm + 1 and tm + 2.
  for (int i = 0; i <= minutes; ++i) {
    struct tm minute;
    addToTmUtc(&tm, &minute, 0, 0, 0, 0, i, 0);
    char path[kPathSize];
    if (makePath(path, sizeof path, network, station, serial, minute, 0, "", false) == nullptr ||
        path[0] == '\0') {
      continue;
    }
    struct tm fields = minute;
    // timegm may normalise its argument, so a copy is passed; distance is how far the minute lies
    // from now.
    const time_t distance = timegm(&fields) - clockNowSeconds();
    // Retries only when asked for and only for a minute within kRetryWithinSeconds of now, before
    // or after; any other minute gets one look.
    const bool mayAppear = retry && distance <= kRetryWithinSeconds && distance >= -kRetryWithinSeconds;
    for (int attempt = 0; attempt < kMaxFindTries; ++attempt) {
      // At most kMaxFindTries looks, sleeping kRetryWaitMicros between them and not after the
      // last.
      if (findOneMinute(list, path, log) || !mayAppear || attempt == kMaxFindTries - 1) break;
      clockSleepMicros(kRetryWaitMicros);
      Log::logf(log, "Nothing found.  Try again (%d)", attempt);
    }
  }
  // The count includes entries the list held before the call.
  return static_cast<int>(list.size());
}

int ArchiveFile::getFiles(NameList& list, const char* network, const NameList& names, const tm& tm,
                          int minutes, bool retry, Log* log) {
  int taken = 0;
  for (const std::string& name : names) {
    if (taken++ >= 9999) break;
    char station[kPathSize];
    char serialText[kPathSize];
    uint32_t serial = 0;
    // "ABC.1000a3f" gives station ABC and serial 0x1000A3F; a name that splitAt does not split is
    // the station alone with serial 0.
    if (splitAt(name.c_str(), '.', station, serialText)) {
      serial = static_cast<uint32_t>(std::strtoul(serialText, nullptr, 16));
    } else {
      copyCut(station, name.c_str());
    }
    findFiles(list, network, station, serial, tm, minutes, retry, log);
  }
  return static_cast<int>(list.size());
}

int ArchiveFile::findTrigFiles(NameList& list, const char* network, const char* station,
                               uint32_t serial, const tm& tm, const char* suffix, Log* log) {
  if (tm.tm_year + 1900 < 2010) printMsg("Year = %d\n?", tm.tm_year + 1900);
  char text[kExpandSize];
  copyCut(text, _template);
  replaceUnprintable(text, 'X');
  int seconds = 0;
  // Each "%s" becomes one 0x01 byte before replace runs, so replace cannot put tm's seconds there;
  // the count chooses between one path and 60.
  for (char* p = std::strstr(text, "%s"); p != nullptr; p = std::strstr(p, "%s")) {
    *p = kSecondMark;
    std::memmove(p + 1, p + 2, std::strlen(p + 2) + 1);
    ++seconds;
  }
  // %u is removed, not expanded to 000000.
  dropCode(text, "%u");
  if (text[0] == '\0' || replace(text, sizeof text, network, station, serial, tm, 0) == 0) {
    return static_cast<int>(list.size());
  }
  replaceUnprintable(text, kSecondMark);
  const std::size_t len = std::strlen(text);
  formatCut(text + len, sizeof text - len, "%s", suffix == nullptr ? "" : suffix);

  // With marks, seconds 00 to 59 are tried, each mark taking two digits: second 7 writes "07" at
  // every mark.
  for (int second = 0; second < (seconds > 0 ? 60 : 1); ++second) {
    // The path is built byte by byte: the expanded text is never a format.
    char path[kExpandSize];
    std::size_t n = 0;
    for (const char* p = text; *p != '\0' && n < sizeof path - 1; ++p) {
      if (*p != kSecondMark) {
        path[n++] = *p;
        continue;
      }
      path[n++] = static_cast<char>('0' + second / 10);
      if (n < sizeof path - 1) path[n++] = static_cast<char>('0' + second % 10);
    }
    path[n] = '\0';
    if (!isReadableFile(path)) continue;
    list.emplace_back(path);
    Log::logf(log, "FOUND trig file: [%s]=%d", path, 0);
  }
  return static_cast<int>(list.size());
}

int ArchiveFile::findSecTrigFiles(NameList& list, const char* network, const char* station,
                                  uint32_t serial, const tm& tm, int before, int after,
                                  const char* suffix, Log* log) {
  if (_template[0] == '\0') return static_cast<int>(list.size());
  // One path per second from before seconds earlier to after seconds later: before 2, after 3 give
  // six paths.
  for (int k = -before; k <= after; ++k) {
    struct tm second;
    addToTmUtc(&tm, &second, 0, 0, 0, 0, 0, k);
    char path[kExpandSize];
    copyCut(path, _template);
    dropCode(path, "%u");
    if (replace(path, sizeof path, network, station, serial, second, 0) == 0) continue;
    replaceUnprintable(path, 'X');
    const std::size_t len = std::strlen(path);
    formatCut(path + len, sizeof path - len, "%s", suffix == nullptr ? "" : suffix);
    if (!isReadableFile(path)) continue;
    list.emplace_back(path);
    Log::logf(log, "FOUND SEC trig file: [%s]=%d", path, 0);
  }
  return static_cast<int>(list.size());
}

std::string ArchiveFile::rootFolder() {
  if (_purgeRoot[0] == '\0') return std::string();
  char root[kExpandSize];
  copyCut(root, _purgeRoot);
  if (std::strstr(root, "%USB") != nullptr) {
    char drive[kExpandSize];
    if (!firstDrive(drive, sizeof drive)) return std::string();
    replaceCode(root, sizeof root, "%USB", drive);
  }
  replaceCode(root, sizeof root, "%U", userDir);
  return root;
}

bool ArchiveFile::purgeOld() {
  if (_keepSeconds < 1 || _template[0] == '\0') return false;
  if (_purgeRoot[0] == '\0') {
    printMsg("ArchiveFile.purgeOld(), no purge: the folders before the first code of [%s] name no "
             "archive or data folder\n", _template);
    return false;
  }
  const std::string expanded = rootFolder();
  if (expanded.empty()) return false;  // no drive, nothing to purge
  char root[kExpandSize];
  copyCut(root, expanded.c_str());
  const std::string target = realPathOf(root);
  if (target.empty()) return false;  // nothing archived there yet
  // Refused when the root is "/", the base folder, the user folder or any folder above them.
  if (target == "/" || isFolderOrAbove(target, baseDir) || isFolderOrAbove(target, userDir)) {
    printMsg("ArchiveFile.purgeOld(), no purge: [%s] is the base or user folder or above it\n", root);
    return false;
  }
  // The endings deleted follow the file type: tables for CSV, the single extension of a later
  // type, otherwise every minute ending.
  if (_fileType == kFileTypeCsv) {
    purgeArchiveTree(root, _keepSeconds, kTableEndings, static_cast<int>(std::size(kTableEndings)));
  } else if (_fileType > kFileTypeCsv && _fileType < kFileTypeCount) {
    const char* const own[] = {archiveExtensions[_fileType]};
    purgeArchiveTree(root, _keepSeconds, own, 1);
  } else {
    purgeArchiveTree(root, _keepSeconds, kMinuteEndings, static_cast<int>(std::size(kMinuteEndings)));
  }
  return true;
}

void ArchiveFile::setDownloadFile(const char* path, FILE* file) {
  // Any file held before is closed first; the new FILE* is then owned here until
  // closeDownloadFile, init or destruction closes it.
  closeDownloadFile();
  copyCut(_path, path);
  _file = file;
}

bool ArchiveFile::closeDownloadFile() {
  // False both when nothing is open and when fclose fails; the pointer is cleared either way.
  if (_file == nullptr) return false;
  const bool closed = std::fclose(_file) == 0;
  _file = nullptr;
  return closed;
}
