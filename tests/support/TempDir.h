#pragma once

#include <string>

// A fresh folder under the system's temporary folder, removed with all it
// holds when the object dies (kept when QH_KEEP_TMP is set, for debugging).
// path() ends with '/'.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return _path; }
  std::string file(const std::string& name) const { return _path + name; }
  // Writes text to path() + name, creating folders on the way.
  void write(const std::string& name, const std::string& text) const;
  // The whole content of path() + name, or "" when it cannot be read.
  std::string read(const std::string& name) const;
  bool exists(const std::string& name) const;

 private:
  std::string _path;
};

// Whole-file helpers for any path.
std::string readWholeFile(const std::string& path);
void writeWholeFile(const std::string& path, const std::string& text);

// The folder of the shared test data (MiniSEED recordings, StationXML schema).
std::string sharedDataDir();
