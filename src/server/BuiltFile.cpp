/*
 * Each member holds _mutex for its whole body, so the maker's finish and the waiter's checks may
 * run on different threads.
 */
#include "server/BuiltFile.h"

void BuiltFile::finish(UniqueFd file, const std::string& failure) {
  std::lock_guard<std::mutex> lock(_mutex);
  if (_done) return;
  _done = true;
  _file = std::move(file);
  _failure = failure;
}

bool BuiltFile::isWithdrawn() const {
  std::lock_guard<std::mutex> lock(_mutex);
  return _withdrawn;
}

void BuiltFile::withdraw() {
  std::lock_guard<std::mutex> lock(_mutex);
  _withdrawn = true;
}

bool BuiltFile::isDone() const {
  std::lock_guard<std::mutex> lock(_mutex);
  return _done;
}

// The file is moved out, so only the first take receives it.
UniqueFd BuiltFile::take(std::string& failure) {
  std::lock_guard<std::mutex> lock(_mutex);
  failure = _failure;
  return std::move(_file);
}
