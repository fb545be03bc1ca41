/*
 * Builds one "<quarnelformat>" XML bundle from a list of files. writeBundle hands each path to
 * addFile, which chooses by the path's last three characters. XML files are copied line by line
 * without their prolog declarations, and ".ms" files become "<quarnelwave>" blocks whose peaks
 * gather in _peaks. ".ss" settings files are read and queued, and zips are unpacked into a
 * temporary folder and their members added in turn. After all inputs come the merged peaks, then
 * the queued settings as "<quarnelmeta>" blocks, at most one per serial over the object's life.
 * Any short or failed write sets _outputFailed, which turns the bundle's result into 0.
 */
#include "products/QuarnelXmlFormat.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "products/SsFile.h"
#include "products/Wavexml.h"
#include "shared/Log.h"
#include "shared/files.h"
#include "shared/folders.h"
#include "shared/keyValueLine.h"
#include "shared/miniseed.h"
#include "shared/printing.h"
#include "shared/xmlEscape.h"
#include "shared/zipFiles.h"

namespace {

// Lets unique_ptr close an input file on every return path.
struct FileCloser {
  void operator()(FILE* f) const {
    if (f != nullptr) std::fclose(f);
  }
};
using InputFile = std::unique_ptr<FILE, FileCloser>;

// getline allocates with malloc, so its buffer is released with free.
struct FreeDeleter {
  void operator()(char* p) const { std::free(p); }
};

bool isNameStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }

bool isNameChar(char c) { return isNameStart(c) || (c >= '0' && c <= '9') || c == '-' || c == '.'; }

// A letter or '_', then letters, digits, '_', '-', '.': usable as an element
// name as it is (no ':', which would make it a namespace prefix).
bool isXmlName(const char* text) {
  // An empty text fails here, since the terminator is not a name start.
  if (!isNameStart(text[0])) return false;
  for (const char* p = text + 1; *p != '\0'; ++p) {
    if (!isNameChar(*p)) return false;
  }
  return true;
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool startsWith(const std::string& text, std::size_t pos, const char* prefix) {
  // compare clips the length at the end of text, so a short tail simply does not match.
  return text.compare(pos, std::strlen(prefix), prefix) == 0;
}

// Drops the XML declaration and any document type declaration from the
// prolog of an XML file read line by line: in the middle of a bundle either
// would make it malformed. Everything from the first element on passes
// untouched, as do comments and processing instructions of the prolog.
class PrologFilter {
 public:
  // The part of line to write; dropped is set when something was taken out.
  std::string take(const std::string& line, bool& dropped) {
    dropped = false;
    // Once the first element or text has been met, every later line passes unchanged.
    if (!_inProlog) return line;
    std::string kept;
    std::size_t pos = 0;
    if (_firstLine && startsWith(line, 0, "\xEF\xBB\xBF")) {
      pos = 3;  // a byte order mark only belongs at the start of a document
      dropped = true;
    }
    _firstLine = false;
    // The state lives in the object, so a declaration, comment or instruction that spans lines is
    // carried into the next call.
    while (pos < line.size() && _inProlog) {
      if (_state == State::kDeclaration || _state == State::kDoctype) {
        dropped = true;
        pos = skipDeclaration(line, pos);
        continue;
      }
      if (_state == State::kComment || _state == State::kInstruction) {
        const char* end = _state == State::kComment ? "-->" : "?>";
        const std::size_t at = line.find(end, pos);
        // An unclosed comment or instruction keeps the rest of the line and stays open for the
        // next line.
        const std::size_t stop = at == std::string::npos ? line.size() : at + std::strlen(end);
        kept.append(line, pos, stop - pos);
        if (at != std::string::npos) _state = State::kNone;
        pos = stop;
        continue;
      }
      if (isBlank(line[pos])) {
        kept += line[pos++];
        continue;
      }
      // "<?xml" counts as the declaration only before any other markup and when a blank, '?' or
      // the line end follows it; "<?xml-stylesheet" is kept as an instruction.
      if (!_seenMarkup && startsWith(line, pos, "<?xml") &&
          (pos + 5 >= line.size() || isBlank(line[pos + 5]) || line[pos + 5] == '?')) {
        _state = State::kDeclaration;
        _seenMarkup = true;
        pos += 5;
        continue;
      }
      // From here on, a later "<?xml" is treated as an ordinary instruction.
      _seenMarkup = true;
      if (startsWith(line, pos, "<!DOCTYPE")) {
        _state = State::kDoctype;
        // Each document type declaration starts with no bracket nesting and no open quote.
        _depth = 0;
        _quote = '\0';
        pos += 9;
        continue;
      }
      if (startsWith(line, pos, "<!--")) {
        _state = State::kComment;
        kept.append("<!--");
        pos += 4;
        continue;
      }
      if (startsWith(line, pos, "<?")) {
        _state = State::kInstruction;
        kept.append("<?");
        pos += 2;
        continue;
      }
      _inProlog = false;  // the root element, or text: the rest is content
    }
    if (pos < line.size()) kept.append(line, pos, std::string::npos);
    // When nothing was taken out, the line is returned exactly as read.
    return dropped ? kept : line;
  }

 private:
  enum class State { kNone, kDeclaration, kDoctype, kComment, kInstruction };

  // Skips declaration text from pos; returns where the line goes on.
  std::size_t skipDeclaration(const std::string& line, std::size_t pos) {
    if (_state == State::kDeclaration) {
      // The declaration ends at the first "?>", however many lines it covers.
      const std::size_t at = line.find("?>", pos);
      if (at == std::string::npos) return line.size();
      _state = State::kNone;
      return at + 2;
    }
    // The document type ends at a '>' outside quotes and brackets: in <!DOCTYPE a [<!ENTITY x
    // "y>">]> both inner '>' are passed over.
    for (; pos < line.size(); ++pos) {
      const char c = line[pos];
      if (_quote != '\0') {
        if (c == _quote) _quote = '\0';
      } else if (c == '"' || c == '\'') {
        _quote = c;
      } else if (c == '[') {
        ++_depth;
      } else if (c == ']') {
        if (_depth > 0) --_depth;
      } else if (c == '>' && _depth == 0) {
        _state = State::kNone;
        return pos + 1;
      }
    }
    // Reaching the line end leaves the state at kDoctype, so the next line goes on skipping.
    return pos;
  }

  bool _inProlog = true;
  bool _firstLine = true;
  bool _seenMarkup = false;  // the XML declaration may only come first
  State _state = State::kNone;
  int _depth = 0;  // '[' nesting of a document type declaration
  char _quote = '\0';
};

// Empty text counts as blank.
bool isAllBlank(const std::string& text) {
  for (const char c : text) {
    if (!isBlank(c)) return false;
  }
  return true;
}

// One line of f without its line end; false at the end of the file.
bool readWholeLine(FILE* f, std::string& line) {
  char* data = nullptr;
  std::size_t capacity = 0;
  const ssize_t n = getline(&data, &capacity, f);
  // Taken before the result is checked, so a buffer getline allocated is freed at the end of the
  // file as well.
  std::unique_ptr<char, FreeDeleter> owned(data);
  if (n < 0) return false;
  line.assign(data, static_cast<std::size_t>(n));
  // Only '\n' is removed; a '\r' of a CRLF line stays.
  if (!line.empty() && line.back() == '\n') line.pop_back();
  return true;
}

}  // namespace

bool settingToXml(const char* line, std::string& out) {
  char plain[QuarnelXmlFormat::kSettingLineSize];
  // The plain element's length decides, so escaping never drops a line.
  if (!keyValueToXml(line, plain, sizeof plain)) return false;
  char key[kKeyValueKeySize];
  char value[kKeyValueValueSize];
  if (!parseKeyValue(line, key, value, 0)) return false;
  // A usable key becomes the element name; any other key, for example "2nd gain", goes into a key
  // attribute of a <setting> element.
  if (isXmlName(key)) {
    out = "<" + std::string(key) + ">" + xmlEscape(value) + "</" + key + ">";
  } else {
    out = "<setting key=\"" + xmlEscape(key) + "\">" + xmlEscape(value) + "</setting>";
  }
  return true;
}

QuarnelXmlFormat::QuarnelXmlFormat(Log* log) : _log(log) {}

QuarnelXmlFormat::~QuarnelXmlFormat() = default;

void QuarnelXmlFormat::put(FILE* output, const char* data, std::size_t size) {
  // A short write marks the bundle failed without stopping it.
  if (size > 0 && std::fwrite(data, 1, size, output) != size) _outputFailed = true;
}

int QuarnelXmlFormat::writeBundle(const char* outputPath, const std::list<std::string>& files,
                                  float multiplier, int64_t from, int64_t to) {
  Log::logf(_log, "OPEN XML output %s", outputPath != nullptr ? outputPath : "(null)");
  // A null path is logged as "(null)" before giving up.
  if (outputPath == nullptr) return 0;
  FILE* output = fopenForWrite(outputPath, true);
  if (output == nullptr) {
    Log::logf(_log, "QuarnelXmlFormat.writeBundle(), cannot open %s: %s", outputPath, openErrorText(errno));
    return 0;
  }
  // A failure left over from an earlier bundle must not fail this one.
  _outputFailed = false;
  put(output, "<quarnelformat>\n");
  for (const std::string& path : files) {
    Log::logf(_log, "quarnelxmlformat read %s\n", path.c_str());
    addFile(output, path.c_str(), multiplier, from, to);
  }
  if (!_peaks.write(output, multiplier)) _outputFailed = true;
  int result = 1;
  // The result is that of the last queued settings block, and 1 when none was queued: an
  // unreadable first file followed by a readable one gives 1.
  while (!_pendingSettings.empty()) {
    result = writeSettings(output, _pendingSettings.front());
    _pendingSettings.pop_front();
  }
  put(output, "</quarnelformat>\n");
  // ferror also catches failures of buffered writes made earlier.
  if (std::fflush(output) != 0 || std::ferror(output) != 0) _outputFailed = true;
  // fclose may overwrite errno, so the earlier value is kept as a fallback for the message.
  const int savedErrno = errno;
  if (std::fclose(output) != 0) _outputFailed = true;
  Log::logf(_log, "CLOSED XML output %s", outputPath);
  if (_outputFailed) {
    Log::logf(_log, "QuarnelXmlFormat.writeBundle(), cannot write %s: %s", outputPath,
              std::strerror(errno != 0 ? errno : savedErrno));
    // Cleared so that the next bundle starts without a failure.
    _outputFailed = false;
    return 0;
  }
  return result;
}

int QuarnelXmlFormat::addFile(FILE* output, const char* path, float multiplier, int64_t from, int64_t to) {
  return addFileAt(output, path, multiplier, from, to, 0);
}

int QuarnelXmlFormat::addFileAt(FILE* output, const char* path, float multiplier, int64_t from, int64_t to,
                                int depth) {
  if (output == nullptr || path == nullptr) return 0;
  const std::size_t length = std::strlen(path);
  // Paths shorter than four characters are left out.
  if (length < 4) return 0;
  const char* last3 = path + length - 3;
  // Only names whose third-last character is 'x', 'z' or '.' are looked at: "a.csv" is passed over
  // without a log line, while "a.xyz" is logged as unknown.
  if (last3[0] == 'x' || last3[0] == 'z' || last3[0] == '.') {
    Log::logf(_log, "WRITING TO XML  %s  last3=%s", path, last3);
    if (std::strcmp(last3, "xml") == 0) {
      writeXML(output, path);
    } else if (std::strcmp(last3, ".ss") == 0) {
      // Settings are only queued here, so they come after the peaks in the bundle.
      _pendingSettings.push_back(readSettings(path));
    } else if (std::strcmp(last3, ".ms") == 0) {
      writeWave(output, path, multiplier, from, to);
    } else if (std::strcmp(last3, "zip") == 0) {
      addZip(output, path, multiplier, from, to, depth);
    } else {
      Log::logf(_log, "Huh?  Unknown file: %s", path);
    }
  }
  // Every file is flushed on its own; the result is 1 whatever happened to the file.
  if (std::fflush(output) != 0) _outputFailed = true;
  return 1;
}

void QuarnelXmlFormat::addZip(FILE* output, const char* path, float multiplier, int64_t from, int64_t to,
                              int depth) {
  // A zip may hold itself: without a limit it would be opened until the
  // stack or the disk runs out.
  if (depth >= kMaxZipDepth) {
    Log::logf(_log, "QuarnelXmlFormat.addFile(), %s is nested too deep, left out", path);
    return;
  }
  char tmpDir[kTempDirSize] = {};
  if (makeTempDir(tmpDir) == nullptr) {
    Log::logf(_log, "QuarnelXmlFormat.addFile(), no temporary folder for %s, left out", path);
    return;
  }
  std::list<char*> members;
  // A failed unzip is logged, but any members it did list are still added and freed.
  if (!unzipIfZip(path, tmpDir, members)) {
    Log::logf(_log, "QuarnelXmlFormat.addFile(), cannot open the zip %s", path);
  }
  for (const char* member : members) {
    if (member == nullptr) continue;
    Log::logf(_log, "quarnelxmlformat read %s\n", member);
    addFileAt(output, member, multiplier, from, to, depth + 1);
  }
  for (char* member : members) std::free(member);
  // The temporary folder is removed only after every member has been added.
  removeTree(tmpDir);
}

int QuarnelXmlFormat::writeXML(FILE* output, const char* path) {
  if (output == nullptr || path == nullptr) return 0;
  InputFile in(fopenForRead(path));
  if (in == nullptr) {
    Log::logf(_log, "writeXML FAILED TO OPEN %s", path);
    return 0;
  }
  Log::logf(_log, "writeXML OPEN %s", path);
  PrologFilter prolog;
  std::string line;
  int count = 0;
  while (readWholeLine(in.get(), line)) {
    bool dropped = false;
    const std::string kept = prolog.take(line, dropped);
    // A line that held only dropped prolog parts and blanks disappears entirely instead of leaving
    // an empty line.
    if (dropped && isAllBlank(kept)) continue;
    // An included bundle loses its own opening and closing this way.
    if (kept.find("quarnelformat") != std::string::npos) continue;
    put(output, kept);
    // readWholeLine strips the line end, so "\n" puts it back.
    put(output, "\n", 1);
    ++count;
  }
  // A read error is logged, but the lines already written stay and the result is still 1.
  if (std::ferror(in.get()) != 0) {
    Log::logf(_log, "writeXML, cannot read all of %s: %s", path, std::strerror(errno));
  }
  Log::logf(_log, "%d xml lines written", count);
  Log::logf(_log, "closed");
  return 1;
}

int QuarnelXmlFormat::writeWave(FILE* output, const char* path, float multiplier, int64_t from, int64_t to) {
  if (output == nullptr || path == nullptr) return 0;
  InputFile in(fopenForRead(path));
  if (in == nullptr) {
    Log::logf(_log, "writeWave FAILED TO OPEN %s: %s", path, std::strerror(errno));
    return 0;
  }
  std::vector<uint8_t> data;
  uint8_t chunk[8192];
  std::size_t n = 0;
  while ((n = std::fread(chunk, 1, sizeof chunk, in.get())) > 0) data.insert(data.end(), chunk, chunk + n);
  if (std::ferror(in.get()) != 0) {
    Log::logf(_log, "writeWave, cannot read all of %s: %s", path, std::strerror(errno));
  }
  put(output, "<quarnelwave>\n");
  Wavexml wave(_log);
  int skipped = 0;
  std::size_t pos = 0;
  // Bytes that are not a record are passed over kRecordSize at a time, so the scan can find a
  // later record again.
  while (data.size() - pos >= kRecordSize) {
    const RecordSpan span = recordSpanAt(data.data() + pos, data.size() - pos);
    if (!span.isRecord) {
      ++skipped;
      pos += kRecordSize;
      continue;
    }
    if (span.length > data.size() - pos) break;  // a cut last record
    PeakRecord peak;
    // Starts the peak with empty codes for findPeak to fill.
    peak.clear();
    const char* text =
        wave.findPeak(data.data() + pos, static_cast<int>(span.length), multiplier, from, to, peak);
    // A record for which findPeak gives no text adds neither output nor a peak.
    if (text != nullptr) {
      put(output, text, std::strlen(text));
      put(output, "\n", 1);
      // _peaks merges this peak with earlier ones of the same four codes, so the end of the bundle
      // holds one peak per channel.
      _peaks.add(peak);
    }
    pos += span.length;
  }
  if (skipped > 0) {
    Log::logf(_log, "writeWave, %d pieces of %zu bytes without a record skipped in %s", skipped, kRecordSize,
              path);
  }
  put(output, "</quarnelwave>\n\n");
  return 1;
}

QuarnelXmlFormat::PendingSettings QuarnelXmlFormat::readSettings(const char* path) {
  PendingSettings settings;
  settings.path = path;
  SsFile ss;
  ss.load(path);
  // The serial comes from SsFile's own load, even when the file then cannot be opened below.
  settings.serial = ss.getSerialNumber();
  InputFile in(fopenForRead(path));
  // An unreadable file keeps readable false, yet its serial still counts in writeSettings.
  if (in == nullptr) return settings;
  settings.readable = true;
  std::string line;
  std::string element;
  while (readWholeLine(in.get(), line)) {
    // Removes the '\r' of CRLF lines, which readWholeLine keeps.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (settingToXml(line.c_str(), element)) settings.elements.push_back(element);
  }
  return settings;
}

int QuarnelXmlFormat::writeMeta(FILE* output, const char* path) {
  if (path == nullptr) {
    printMsg("path is NULL\n");
    return 0;
  }
  // Unlike a ".ss" file inside a bundle, this writes the block at once.
  return writeSettings(output, readSettings(path));
}

int QuarnelXmlFormat::writeSettings(FILE* output, const PendingSettings& settings) {
  // A serial already written gives 1 and no output.
  if (_written.count(settings.serial) != 0) {
    printMsg("... already in there\n");
    return 1;
  }
  // The serial is recorded before the checks, so an unreadable or unwritten file still blocks
  // later files with the same serial.
  _written.insert(settings.serial);
  if (!settings.readable) {
    printMsg("Cant open file [%s]\n", settings.path.c_str());
    return 0;
  }
  if (output == nullptr) return 0;
  put(output, "<quarnelmeta>\n");
  for (const std::string& element : settings.elements) {
    put(output, "  ", 2);
    put(output, element);
    put(output, "\n", 1);
  }
  put(output, "</quarnelmeta>\n");
  return 1;
}
