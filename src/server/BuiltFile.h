#pragma once

#include <mutex>
#include <string>

#include "shared/UniqueFd.h"

// A reply file that another thread is making. The maker finishes it once:
// with the made file opened for reading (so a later file renamed over the
// same name cannot change what is sent), or with the reason there is none.
// The waiting side may withdraw it at any time; a maker that has not begun
// then builds nothing. Shared (std::shared_ptr) by the two sides, so either
// may let go first.
class BuiltFile {
 public:
  explicit BuiltFile(std::string path) : _path(std::move(path)) {}
  BuiltFile(const BuiltFile&) = delete;
  BuiltFile& operator=(const BuiltFile&) = delete;

  // The name the made file gets: fixed at construction, read by both sides.
  const std::string& path() const { return _path; }

  // The maker: hands over the made file (file open) or, with file closed, why
  // there is none. Only the first call counts.
  void finish(UniqueFd file, const std::string& failure);
  bool isWithdrawn() const;

  // The waiting side.
  void withdraw();
  bool isDone() const;
  // Once done: the made file (closed when there is none, failure then says
  // why). The file can be taken once.
  UniqueFd take(std::string& failure);

 private:
  const std::string _path;
  mutable std::mutex _mutex;  // guards everything below
  bool _done = false;
  bool _withdrawn = false;
  UniqueFd _file;
  std::string _failure;
};
