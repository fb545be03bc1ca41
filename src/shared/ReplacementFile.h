#pragma once

#include <cstdio>
#include <string>

// Writes a new version of a file that other threads and programs may be
// reading: the text goes to a hidden temporary file beside the target
// (".<name>.XXXXXX", which the hub's own folder walks skip), and commit()
// renames it over the target in one step, so a reader sees either the old
// file or the whole new one. The new file gets mode 0666. A target that is
// a symbolic link stays one: the file it points to is replaced, beside it.
// Dropping the object without a successful commit() removes the temporary.
class ReplacementFile {
 public:
  explicit ReplacementFile(const std::string& path);
  ~ReplacementFile();
  ReplacementFile(const ReplacementFile&) = delete;
  ReplacementFile& operator=(const ReplacementFile&) = delete;

  // Creates the temporary file; false (errno set) when it cannot be created.
  bool open();
  FILE* file() const { return _file; }  // null until open() succeeded
  // Flushes, closes and renames over the target. False, with the temporary
  // removed and errno set, when any of it failed; the target is then untouched.
  bool commit();

 private:
  void discard();

  std::string _path;      // the target
  std::string _tempPath;  // the temporary file while one exists
  FILE* _file = nullptr;  // open on _tempPath between open() and commit()
};
