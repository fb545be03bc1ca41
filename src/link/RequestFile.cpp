#include "link/RequestFile.h"

#include <cerrno>
#include <cstdio>
#include <utility>

#include "shared/Log.h"
#include "shared/files.h"
#include "shared/printing.h"

namespace {

// A request needs the code, the separator and 299 characters of text; what
// lies beyond on the same line is read and dropped, never taken for a line
// of its own.
constexpr std::size_t kKeptLineSize = 3 + RequestItem::kTextSize;

// Reads one line up to its line feed (not kept) into line, keeping at most
// size - 1 characters. False at the end of the file with nothing read.
bool readRequestLine(FILE* f, char* line, std::size_t size) {
  std::size_t kept = 0;
  bool any = false;
  int c;
  while ((c = std::fgetc(f)) != EOF) {
    any = true;
    if (c == '\n') break;
    if (kept + 1 < size) line[kept++] = static_cast<char>(c);
  }
  line[kept] = '\0';
  return any;
}

}  // namespace

bool RequestFile::load(const char* path, Log* log) {
  FILE* f = path != nullptr ? fopenForRead(path) : nullptr;
  if (f == nullptr) {
    if (path != nullptr && isRefusedEntry(errno)) {
      Log::logf(log, "RequestFile.load(), %s: %s, left alone", path, openErrorText(errno));
    }
    printMsg("Error Opening File: %s\n", path != nullptr ? path : "(null)");
    return false;
  }
  return load(f, path, log);
}

bool RequestFile::load(FILE* f, const char* path, Log* log) {
  if (f == nullptr) return false;
  char line[kKeptLineSize + 1];
  int lines = 0;
  while (readRequestLine(f, line, sizeof line)) {
    ++lines;  // comments count: a file of nothing but comments is read no further either
    if (line[0] != '#') {
      auto item = std::make_unique<RequestItem>();
      if (item->parse(line)) _items.push_back(std::move(item));
    }
    if (lines == kMaxLines) {
      if (std::fgetc(f) != EOF) Log::logf(log, "request file cut at 1000 lines: %s", path);
      break;
    }
  }
  std::fclose(f);
  return true;
}

std::vector<std::unique_ptr<RequestItem>> RequestFile::takeItems() {
  std::vector<std::unique_ptr<RequestItem>> taken;
  taken.swap(_items);
  return taken;
}
