#pragma once

#include <cstdio>
#include <string>

#include "shared/UniqueFd.h"

class Log;

// Writes a new version of a file that other threads and programs may be
// reading: the text goes to a hidden temporary file beside the target
// (".<name>.XXXXXX", which the hub's own folder walks skip), and commit()
// renames it over the target in one step, so a reader sees either the old
// file or the whole new one. A regular file replaced (one with no other
// name) keeps its mode and owner; when the owner cannot be kept (this user
// may not give a file to that account) open() fails (EPERM) and the file is
// left alone, said in one line (operatorNotice: the hub Log and standard
// error too) once until it changes. A new file gets mode
// 0666. The temporary is always a new file (O_EXCL, so no link is followed)
// under a name drawn at random, made and renamed through the descriptor of
// the target's own folder, walked as folderWalk.h says. A link at the target that the walk
// follows (root's, the hub's user's or the folder owner's) stays a link:
// the file it names is rewritten. Any other link there is left alone and
// open() fails (ELOOP) with one line naming it ("left alone"). At commit()
// the rename replaces whatever entry the name then holds (a FIFO ..., or a
// link put there since open()), with one line ("replaced"); what a link
// points to is never touched. Lines go to log, or to the console without
// a log; a folder there makes commit() fail.
// Dropping the object without a successful commit() removes the temporary.
class ReplacementFile {
 public:
  // log (may be null) must outlive the object.
  explicit ReplacementFile(const std::string& path, Log* log = nullptr);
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
  Log* _log;              // borrowed; null: the console
  UniqueFd _folder;       // the target's folder, opened without following links, from open() on
  std::string _name;      // the target's last element
  std::string _tempName;  // the temporary file in _folder while one exists
  FILE* _file = nullptr;  // open on _tempName between open() and commit()
};
