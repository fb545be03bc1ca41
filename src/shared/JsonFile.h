#pragma once

#include <cstddef>
#include <cstdio>
#include <map>
#include <memory>
#include <string>

// An ordered map of text keys and values that reads and writes the quoted
// settings file form:
//   "key"="text"        or      "key"=12.5
// (a value is written bare when strtod consumes it whole or it already starts
// with a double quote). The file begins with the first key's line, then an
// empty line, "# <path>" and "# <local time %Y-%m-%d %H:%M>", an empty line,
// and every other pair in key order. Reading keeps the later of two equal keys.
//
// Two separate stores: a fixed-capacity text buffer for raw text to be parsed
// (a file being loaded, or text arriving in pieces) and the key map that
// parsing, set() and the getters work on.
//
// No lock: one thread at a time uses an object.
class JsonFile {
 public:
  explicit JsonFile(int capacity);  // buffer bytes, terminator included
  virtual ~JsonFile();
  JsonFile(const JsonFile&) = delete;
  JsonFile& operator=(const JsonFile&) = delete;

  // Text buffer.
  void clearBuffer();                           // the map is untouched
  // Appends n bytes (0: strlen(text)). Refused whole, with "FULL.\n" through
  // printMsg, when the text would reach the capacity; a null text is refused
  // silently.
  bool append(const char* text, int n = 0);
  // Parses the buffer from its start into the map (at most 500 lines; line
  // breaks at the start are skipped; stops at a NUL or at a line break at
  // offset 20000 or beyond). A key seen again
  // replaces the earlier value without touching the changed flag. Returns
  // the number of keys in the map.
  int parseBuffer();
  // Reads the file into the buffer (512-byte blocks) and parses it. False
  // when it cannot be opened (the one open rule of shared/files.h: a link or
  // non-regular file there prints "JsonFile.load(), %s: %s, left alone"; the
  // buffer is then parsed as it stands) or did
  // not fit whole (the part that fitted is parsed). Keys not in the file stay.
  bool load(const std::string& path);

  // Key map.
  // Stores value; true, and the changed flag set, when the stored value
  // changed (a new key with an empty value counts as unchanged).
  virtual bool set(const std::string& key, const std::string& value);
  bool put(const std::string& key, const char* text);   // set(); false for a null text
  bool putInt(const std::string& key, int n);            // put("%d")
  bool get(const std::string& key, std::string& out) const;  // out untouched when absent
  // Copies at most size - 1 characters and terminates. False (buffer
  // untouched) when size < 1 or the key is empty or absent.
  bool getString(const std::string& key, char* buffer, int size) const;
  // Base-10 strtol of the value's first 32 characters, clamped to 32 bits;
  // def when the key is absent, the value empty or no digit converted.
  int getInt(const std::string& key, int def) const;
  float getFloat(const std::string& key, float def) const;  // strtof, as getInt
  void erase(const std::string& key);            // the changed flag stays
  bool has(const std::string& key) const;
  const std::map<std::string, std::string>& values() const { return _values; }

  // parseKeyValue() of line, then put(); false when the line was rejected.
  virtual bool parseLine(const char* line);
  // Writes the settings file to path, replacing any old one in one step
  // (temporary file and rename), after setting "datalogger" to "Zenpo"
  // without touching the changed flag. Creates missing folders when the
  // first try fails. Prints "FAILED TO OPEN [%s]\n" and returns false when
  // the file cannot be written. A write started while one of this object is
  // under way prints "STOP DOUBLE JsonFile.write\n" and returns true.
  virtual bool write(const std::string& path);
  // writePair() of key and its value; false for an empty key, and for a key
  // not in the map after printing "NO VALUE FOR KEY=%s\n".
  virtual bool writeKey(FILE* file, const std::string& key);
  // One key line; false when file or value is null.
  virtual bool writePair(FILE* file, const std::string& key, const char* value);
  virtual bool shouldWrite();                    // the changed flag

  bool isDirty() const { return _dirty; }
  void clearDirty() { _dirty = false; }          // the owner, after it has saved
  int bufferLength() const { return _length; }

 protected:
  static constexpr int kMaxLinesPerParse = 500;
  static constexpr int kLastSkippableBreak = 19999;  // line breaks beyond are not skipped

  // Parses the line at _readPos and moves past it and the line breaks after
  // it; false when the line was rejected or there was none (a NUL or a line
  // break that may not be skipped: the position then stays).
  bool nextPair(char* key, char* value);
  // Moves _readPos past line breaks, but not past offset kLastSkippableBreak.
  void skipLineBreaks();

  const int _capacity;             // bytes of _buffer
  std::unique_ptr<char[]> _buffer; // raw text, always NUL-terminated after _length
  int _length = 0;                 // bytes of text in _buffer, at most _capacity - 1
  int _readPos = 0;                // offset of the next line to parse
  bool _dirty = false;             // set by a changing set(); cleared only by the owner
  std::string _firstKey;           // key written first; empty for a plain file
  std::map<std::string, std::string> _values;  // the settings, keys in byte order
  bool _writing = false;           // true while write() runs
};
