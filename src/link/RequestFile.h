#pragma once

#include <cstdio>
#include <memory>
#include <vector>

#include "link/RequestItem.h"

class Log;

// The requests of one request file, in file order.
class RequestFile {
 public:
  RequestFile() = default;
  virtual ~RequestFile() = default;
  RequestFile(const RequestFile&) = delete;
  RequestFile& operator=(const RequestFile&) = delete;

  static constexpr int kMaxLines = 1000;  // lines read from one file, comments included

  // Appends one request per line of the file: lines are split at line feeds
  // only, whatever their length; lines starting with '#' and lines of fewer
  // than 2 characters are skipped. Reads at most kMaxLines lines; a longer
  // file logs "request file cut at 1000 lines: <path>" on log (borrowed, may
  // be null). False, with "Error Opening File: %s\n" on the console, when
  // the file cannot be opened; opened by the one open rule (shared/files.h),
  // a link or non-regular file there is also logged "RequestFile.load(), %s:
  // %s, left alone" on log.
  bool load(const char* path, Log* log = nullptr);
  // The same from a file already opened (and checked) by the caller; f is
  // closed. path only names the file in the log line.
  bool load(FILE* f, const char* path, Log* log);

  const std::vector<std::unique_ptr<RequestItem>>& items() const { return _items; }
  int count() const { return static_cast<int>(_items.size()); }
  // Hands every item to the caller and leaves the list empty.
  std::vector<std::unique_ptr<RequestItem>> takeItems();

 private:
  std::vector<std::unique_ptr<RequestItem>> _items;
};
