#include "server/ReplyQueue.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "link/Upload.h"
#include "shared/Log.h"
#include "shared/files.h"
#include "shared/fixedText.h"

static_assert(ReplyQueue::kPartData == Upload::kPartData, "reply parts are cut as upload parts are");

namespace {

// The last element of path, of at most its first 199 characters.
std::string lastElement(const char* path) {
  char cut[ReplyQueue::kNameSize];
  copyCut(cut, path);
  const char* slash = std::strrchr(cut, '/');
  return slash != nullptr ? slash + 1 : cut;
}

// The whole regular file at path into bytes, at most limit + 1 of them (so
// a file that grew past the limit is seen as too long). False when it cannot
// be opened or read; errno tells why.
bool readCapped(const char* path, long limit, std::vector<uint8_t>& bytes, bool& tooLong) {
  tooLong = false;
  FILE* f = fopenForRead(path);  // the one open rule: a link, FIFO or folder is refused
  if (f == nullptr) return false;
  struct stat st {};
  if (fstat(fileno(f), &st) != 0) {
    const int saved = errno;
    std::fclose(f);
    errno = saved;
    return false;
  }
  if (st.st_size > limit) {
    std::fclose(f);
    tooLong = true;
    return true;
  }
  bytes.clear();
  uint8_t block[8192];
  std::size_t got = 0;
  while ((got = std::fread(block, 1, sizeof block, f)) > 0) {
    bytes.insert(bytes.end(), block, block + got);
    if (static_cast<long>(bytes.size()) > limit) {
      tooLong = true;
      break;
    }
  }
  const bool failed = std::ferror(f) != 0;
  std::fclose(f);
  return !failed;
}

}  // namespace

std::vector<uint8_t> SendPart::payload() const {
  std::vector<uint8_t> out;
  out.reserve(2 + data.size());
  out.push_back(static_cast<uint8_t>(index & 0xFF));
  out.push_back(static_cast<uint8_t>(index >> 8));
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

bool ReplyQueue::addFile(const char* path, const char* type, Log* log) {
  ReplyFile file;
  bool tooLong = false;
  if (path == nullptr || path[0] == '\0') {
    file.endOnly = true;
  } else if (!readCapped(path, kMaxFileBytes, file.bytes, tooLong)) {
    Log::logf(log, "ReplyQueue.addFile(), cannot read %s: %s", path, openErrorText(errno));
    file.endOnly = true;
  } else if (tooLong) {
    // More parts than a reply may carry: a cut file must not pass as whole.
    Log::logf(log, "ReplyQueue.addFile(), %s is above %ld bytes: end marker alone", path, kMaxFileBytes);
    file.endOnly = true;
  }
  if (file.endOnly) {
    file.bytes.clear();
    file.next = 1;
    _files.push_back(std::move(file));
    return false;
  }
  char info[kInfoSize];
  formatCut(info, sizeof info, "INFO:bytes=%d,filename=%s,type=%s", static_cast<int>(file.bytes.size()),
            lastElement(path).c_str(), type != nullptr ? type : "");
  file.info = info;
  _files.push_back(std::move(file));
  return true;
}

bool ReplyQueue::take(SendPart& part) {
  if (_files.empty()) return false;
  ReplyFile& file = _files.front();
  part.data.clear();
  if (file.endOnly) {
    part.index = 1;
    _files.pop_front();
    return true;
  }
  const std::size_t offset = static_cast<std::size_t>(file.next > 0 ? file.next - 1 : 0) * kPartData;
  if (file.next == 0) {
    part.index = 0;
    part.data.assign(file.info.begin(), file.info.end());
  } else if (offset < file.bytes.size()) {
    const std::size_t n = std::min<std::size_t>(kPartData, file.bytes.size() - offset);
    part.index = static_cast<uint16_t>(file.next);
    part.data.assign(file.bytes.begin() + static_cast<long>(offset),
                     file.bytes.begin() + static_cast<long>(offset + n));
  } else {
    // The read that found nothing used up file.next; the end marker follows it.
    part.index = static_cast<uint16_t>(file.next + 1);
    _files.pop_front();
    return true;
  }
  ++file.next;
  return true;
}
