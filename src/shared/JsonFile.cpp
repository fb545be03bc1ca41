/*
 * Keeps string settings in a key-to-value map that is filled from a fixed-capacity text buffer of
 * one key/value line each and written back as such lines. load copies a file into the buffer and
 * parseBuffer adds its pairs to the map without clearing earlier ones. set, put and putInt change
 * the map and raise the dirty flag only on a real change. write emits the first key, a two-line
 * comment header, then every other key through a ReplacementFile, and leaves the dirty flag as it
 * was.
 */
#include "shared/JsonFile.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "shared/Clock.h"
#include "shared/ReplacementFile.h"
#include "shared/files.h"
#include "shared/fixedText.h"
#include "shared/folders.h"
#include "shared/keyValueLine.h"
#include "shared/printing.h"

namespace {

constexpr int kNumberChars = 32;  // getInt/getFloat look at this much of a value
constexpr int kBlockSize = 512;   // load() reads in blocks of this size

bool isLineBreak(char c) { return c == '\n' || c == '\r'; }

// The first 32 characters of text, terminated, for the number conversions.
void numberText(const std::string& text, char (&out)[kNumberChars + 1]) {
  // A longer value is cut, so only its first 32 characters count: a number written with 40 digits
  // reads as its first 32.
  const std::size_t n = text.size() < kNumberChars ? text.size() : kNumberChars;
  std::memcpy(out, text.data(), n);
  out[n] = '\0';
}

}  // namespace

JsonFile::JsonFile(int capacity)
    : _capacity(capacity), _buffer(new char[capacity > 0 ? capacity : 1]) {
  _buffer[0] = '\0';
}

JsonFile::~JsonFile() = default;

void JsonFile::clearBuffer() {
  _length = 0;
  _readPos = 0;
  _buffer[0] = '\0';
}

bool JsonFile::append(const char* text, int n) {
  if (text == nullptr || n < 0) return false;
  const std::size_t count = n > 0 ? static_cast<std::size_t>(n) : std::strlen(text);
  // One byte is kept for the terminator: with capacity 10 and length 5, five more bytes are
  // refused (10 >= 10) and four fit, ending at index 9. An n of 0 means the whole C string.
  if (static_cast<long long>(_length) + static_cast<long long>(count) >= _capacity) {
    printMsg("FULL.\n");
    return false;
  }
  std::memcpy(_buffer.get() + _length, text, count);
  _length += static_cast<int>(count);
  _buffer[_length] = '\0';
  return true;
}

bool JsonFile::nextPair(char* key, char* value) {
  value[0] = '\0';
  const char first = _buffer[_readPos];
  // An empty line returns false without moving _readPos, which is what ends the loop in
  // parseBuffer.
  if (first == '\0' || isLineBreak(first)) return false;
  int end = _readPos;
  while (end < _length && _buffer[end] != '\0' && !isLineBreak(_buffer[end])) ++end;
  const bool accepted = parseKeyValue(_buffer.get() + _readPos, key, value, end - _readPos);
  _readPos = end;
  skipLineBreaks();
  return accepted;
}

void JsonFile::skipLineBreaks() {
  // Breaks are skipped only while _readPos is at most kLastSkippableBreak; a break further on
  // stays, the next nextPair stops on it and parsing ends there.
  while (_readPos <= kLastSkippableBreak && _readPos < _length && isLineBreak(_buffer[_readPos])) {
    ++_readPos;
  }
}

int JsonFile::parseBuffer() {
  _readPos = 0;
  if (_capacity < 1) return static_cast<int>(_values.size());
  // A file written without a first key starts with an empty line; without
  // this skip, nothing of it would be read back.
  skipLineBreaks();
  char key[kKeyValueKeySize];
  char value[kKeyValueValueSize];
  for (int lines = 0; _readPos < _length && lines < kMaxLinesPerParse; ++lines) {
    const int before = _readPos;
    // A key seen again replaces its earlier value, so the last line wins. A line parseKeyValue
    // rejects is still passed over.
    if (nextPair(key, value)) _values[key] = value;
    if (_readPos == before || _readPos >= _capacity) break;
  }
  return static_cast<int>(_values.size());
}

bool JsonFile::load(const std::string& path) {
  FILE* f = fopenForRead(path.c_str());
  if (f == nullptr) {
    // Something else than a file of ours there counts as no file.
    if (isRefusedEntry(errno)) {
      printMsg("JsonFile.load(), %s: %s, left alone\n", path.c_str(), openErrorText(errno));
    }
    // With no readable file the buffer keeps its earlier text, which is parsed again into the map.
    parseBuffer();
    return false;
  }
  clearBuffer();
  bool whole = true;
  char block[kBlockSize];
  for (;;) {
    const std::size_t got = std::fread(block, 1, sizeof block, f);
    // A block that does not fit is dropped whole; the blocks before it are still parsed, but load
    // reports false.
    if (got > 0 && !append(block, static_cast<int>(got))) {
      whole = false;
      break;
    }
    if (got < sizeof block) {
      if (std::ferror(f) != 0) whole = false;
      break;
    }
  }
  std::fclose(f);
  parseBuffer();
  return whole;
}

bool JsonFile::set(const std::string& key, const std::string& value) {
  const auto it = _values.find(key);
  if (it == _values.end()) {
    _values.emplace(key, value);
    // A new key with an empty value is stored but does not count as a change and leaves the dirty
    // flag alone.
    if (value.empty()) return false;
  } else {
    if (it->second == value) return false;
    it->second = value;
  }
  _dirty = true;
  return true;
}

bool JsonFile::put(const std::string& key, const char* text) {
  if (text == nullptr) return false;
  return set(key, std::string(text));
}

bool JsonFile::putInt(const std::string& key, int n) { return put(key, std::to_string(n).c_str()); }

bool JsonFile::get(const std::string& key, std::string& out) const {
  const auto it = _values.find(key);
  if (it == _values.end()) return false;
  out = it->second;
  return true;
}

bool JsonFile::getString(const std::string& key, char* buffer, int size) const {
  if (size < 1 || buffer == nullptr || key.empty()) return false;
  const auto it = _values.find(key);
  if (it == _values.end()) return false;
  copyCutTo(buffer, static_cast<std::size_t>(size), it->second.c_str());
  return true;
}

int JsonFile::getInt(const std::string& key, int def) const {
  const auto it = _values.find(key);
  if (it == _values.end() || it->second.empty()) return def;
  char text[kNumberChars + 1];
  numberText(it->second, text);
  char* end = nullptr;
  const long n = std::strtol(text, &end, 10);
  // Text that does not start with a number gives def; a trailing rest is ignored, so "12abc" reads
  // as 12.
  if (end == text) return def;
  if (n > INT_MAX) return INT_MAX;  // as a 32-bit long would read it
  if (n < INT_MIN) return INT_MIN;
  return static_cast<int>(n);
}

float JsonFile::getFloat(const std::string& key, float def) const {
  const auto it = _values.find(key);
  if (it == _values.end() || it->second.empty()) return def;
  char text[kNumberChars + 1];
  numberText(it->second, text);
  char* end = nullptr;
  const float f = std::strtof(text, &end);
  return end == text ? def : f;
}

void JsonFile::erase(const std::string& key) { _values.erase(key); }

bool JsonFile::has(const std::string& key) const { return _values.find(key) != _values.end(); }

bool JsonFile::parseLine(const char* line) {
  char key[kKeyValueKeySize];
  char value[kKeyValueValueSize];
  if (!parseKeyValue(line, key, value, 0)) return false;
  put(key, value);
  return true;
}

bool JsonFile::write(const std::string& path) {
  // A call made while a write is still running writes nothing and reports success.
  if (_writing) {
    printMsg("STOP DOUBLE JsonFile.write\n");
    return true;
  }
  _writing = true;
  const bool wasDirty = _dirty;
  set("datalogger", "Zenpo");
  _dirty = wasDirty;

  ReplacementFile out(path);
  if (!out.open()) {
    // The first open may fail only because the folders are missing; they are made and the open is
    // tried once more.
    makeDirs(path.c_str(), false);
    if (!out.open()) {
      printMsg("FAILED TO OPEN [%s]\n", path.c_str());
      _writing = false;
      return false;
    }
  }
  FILE* f = out.file();
  writeKey(f, _firstKey);

  tm local{};
  const time_t now = clockNowSeconds();
  localtime_r(&now, &local);
  char stamp[100];
  if (std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M", &local) == 0) stamp[0] = '\0';
  std::fprintf(f, "\n# %s\n", path.c_str());
  std::fprintf(f, "# %s\n\n", stamp);
  for (const auto& entry : _values) {
    // _firstKey was written above the header and is skipped here so it appears once.
    if (entry.first != _firstKey) writeKey(f, entry.first);
  }
  const bool written = out.commit();
  if (!written) {
    printMsg("JsonFile.write(), cannot write %s: %s\n", path.c_str(), std::strerror(errno));
  }
  _writing = false;
  return written;
}

bool JsonFile::writeKey(FILE* file, const std::string& key) {
  if (key.empty()) return false;
  const auto it = _values.find(key);
  if (it == _values.end()) {
    printMsg("NO VALUE FOR KEY=%s\n", key.c_str());
    return false;
  }
  return writePair(file, key, it->second.c_str());
}

bool JsonFile::writePair(FILE* file, const std::string& key, const char* value) {
  if (file == nullptr || value == nullptr) return false;
  bool bare = false;
  if (value[0] != '\0') {
    char* end = nullptr;
    std::strtod(value, &end);
    // A value that is a whole number, or begins with a quote, is written as it is; anything else
    // is quoted: "3.5" stays bare, "3.5x" and an empty value become "3.5x" and "".
    bare = (end != value && *end == '\0') || value[0] == '"';
  }
  if (bare) {
    std::fprintf(file, "\"%s\"=%s\n", key.c_str(), value);
  } else {
    std::fprintf(file, "\"%s\"=\"%s\"\n", key.c_str(), value);
  }
  return true;
}

bool JsonFile::shouldWrite() { return _dirty; }
