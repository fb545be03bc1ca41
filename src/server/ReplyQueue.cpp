/*
 * Turns queued reply files into numbered parts. addFile opens a file at once, and addBuilt waits
 * on a BuiltFile that settleBuilt converts once it is done. Both paths end in prepare, which
 * fstats the descriptor, marks the reply endOnly when it cannot go whole, and builds the INFO
 * text. take then sends the front file's INFO at index 0, then 510-byte slices read with pread,
 * then the empty end marker, and pops the file.
 */
#include "server/ReplyQueue.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "link/Upload.h"
#include "server/BuiltFile.h"
#include "shared/Log.h"
#include "shared/files.h"
#include "shared/fixedText.h"

static_assert(ReplyQueue::kPartData == Upload::kPartData, "reply parts are cut as upload parts are");

namespace {

// The last element of path, of at most its first 199 characters.
std::string lastElement(const char* path) {
  // copyCut into kNameSize keeps at most 199 characters, so a longer path yields the last element
  // of its first 199 characters.
  char cut[ReplyQueue::kNameSize];
  copyCut(cut, path);
  const char* slash = std::strrchr(cut, '/');
  return slash != nullptr ? slash + 1 : cut;
}

// Up to n bytes of fd from offset into out; fewer only at the file's end.
// -1 (errno set) on a read error.
long readAt(int fd, long offset, uint8_t* out, long n) {
  long got = 0;
  while (got < n) {
    // pread leaves the descriptor's own offset alone, so each part reads exactly its position.
    // EINTR retries, and 0 means end of file.
    const ssize_t r = ::pread(fd, out + got, static_cast<std::size_t>(n - got), offset + got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) break;
    got += r;
  }
  return got;
}

}  // namespace

std::vector<uint8_t> SendPart::payload() const {
  std::vector<uint8_t> out;
  out.reserve(2 + data.size());
  // Little-endian order: index 258 gives the bytes 0x02 then 0x01.
  out.push_back(static_cast<uint8_t>(index & 0xFF));
  out.push_back(static_cast<uint8_t>(index >> 8));
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

void ReplyQueue::prepare(ReplyFile& reply, UniqueFd file, const char* path, const char* type, Log* log) {
  reply.path = path != nullptr ? path : "";
  struct stat st {};
  // The checks run in order, and the first to fail makes the reply the end marker alone.
  // kMaxFileBytes is 30000 * 510 = 15300000, so a file of 15300001 bytes is refused.
  if (!file.isOpen()) {
    reply.endOnly = true;
  } else if (::fstat(file.get(), &st) != 0) {
    Log::logf(log, "ReplyQueue.addFile(), cannot read %s: %s", reply.path.c_str(), std::strerror(errno));
    reply.endOnly = true;
  } else if (!S_ISREG(st.st_mode)) {
    Log::logf(log, "ReplyQueue.addFile(), cannot read %s: no regular file", reply.path.c_str());
    reply.endOnly = true;
  } else if (st.st_size > kMaxFileBytes) {
    // More parts than a reply may carry: a cut file must not pass as whole.
    Log::logf(log, "ReplyQueue.addFile(), %s is above %ld bytes: end marker alone", reply.path.c_str(),
              kMaxFileBytes);
    reply.endOnly = true;
  }
  if (reply.endOnly) {
    reply.next = 1;
    return;
  }
  // The descriptor moves into the reply and stays open until take pops it.
  reply.file = std::move(file);
  reply.size = static_cast<long>(st.st_size);
  char info[kInfoSize];
  // formatCut into kInfoSize cuts the INFO text at 94 characters.
  formatCut(info, sizeof info, "INFO:bytes=%ld,filename=%s,type=%s", reply.size, lastElement(path).c_str(),
            type != nullptr ? type : "");
  reply.info = info;
}

bool ReplyQueue::addFile(const char* path, const char* type, Log* log) {
  ReplyFile reply;
  UniqueFd file;
  // With a null or empty path the descriptor stays closed, and prepare queues the end marker
  // without a log line.
  if (path != nullptr && path[0] != '\0') {
    // The one open rule: a link, FIFO or folder under the name is refused.
    file = UniqueFd(openForRead(path));
    if (!file.isOpen()) Log::logf(log, "ReplyQueue.addFile(), cannot read %s: %s", path, openErrorText(errno));
  }
  prepare(reply, std::move(file), path, type, log);
  // endOnly is read here because reply is moved into the deque on the next line.
  const bool queued = !reply.endOnly;
  _files.push_back(std::move(reply));
  return queued;
}

void ReplyQueue::addBuilt(std::shared_ptr<BuiltFile> built, const char* type) {
  ReplyFile reply;
  if (built == nullptr) {
    reply.endOnly = true;
    reply.next = 1;
  } else {
    reply.type = type != nullptr ? type : "";
    reply.built = std::move(built);
  }
  _files.push_back(std::move(reply));
}

bool ReplyQueue::settleBuilt(ReplyFile& reply, Log* log) {
  if (reply.built == nullptr) return true;
  // take looks only at the front, so an unfinished build holds back every file queued behind it.
  if (!reply.built->isDone()) return false;
  std::string failure;
  UniqueFd file = reply.built->take(failure);
  // The path is copied before reset releases the BuiltFile.
  const std::string path = reply.built->path();
  reply.built.reset();
  if (!file.isOpen()) {
    Log::logf(log, "ReplyQueue.take(), no file %s: %s", path.c_str(), failure.c_str());
  }
  const std::string type = reply.type;
  prepare(reply, std::move(file), path.c_str(), type.c_str(), log);
  return true;
}

bool ReplyQueue::take(SendPart& part, Log* log) {
  if (_files.empty()) return false;
  ReplyFile& reply = _files.front();
  if (!settleBuilt(reply, log)) return false;
  part.data.clear();
  reply.started = true;
  if (reply.endOnly) {
    part.index = 1;
    _files.pop_front();
    return true;
  }
  if (reply.next == 0) {
    part.index = 0;
    part.data.assign(reply.info.begin(), reply.info.end());
    ++reply.next;
    return true;
  }
  // Part n starts at (n - 1) * 510. For a 1000-byte file, part 1 reads 0..509, part 2 reads
  // 510..999 (490 bytes), and part 3 starts at 1020, past the size, so nothing is read.
  const long offset = static_cast<long>(reply.next - 1) * kPartData;
  long got = 0;
  if (offset < reply.size) {
    const long want = std::min<long>(kPartData, reply.size - offset);
    part.data.resize(static_cast<std::size_t>(want));
    got = readAt(reply.file.get(), offset, part.data.data(), want);
    if (got < 0) {
      Log::logf(log, "ReplyQueue.take(), cannot read %s: %s", reply.path.c_str(), std::strerror(errno));
      got = 0;
    } else if (got < want) {
      Log::logf(log, "ReplyQueue.take(), %s ends at %ld of the %ld bytes announced", reply.path.c_str(),
                offset + got, reply.size);
    }
    part.data.resize(static_cast<std::size_t>(got));
    _bytesRead += static_cast<std::size_t>(got);
    // A file cut short sends no more data: the next read would find nothing.
    if (got < want) reply.size = offset + got;
  }
  if (got == 0) {
    // The read that found nothing used up reply.next; the end marker follows it.
    part.index = static_cast<uint16_t>(reply.next + 1);
    part.data.clear();
    _files.pop_front();
    return true;
  }
  part.index = static_cast<uint16_t>(reply.next);
  ++reply.next;
  return true;
}

void ReplyQueue::clear() {
  for (ReplyFile& reply : _files) {
    // Each build still pending is withdrawn before the deque drops its reference.
    if (reply.built != nullptr) reply.built->withdraw();
  }
  _files.clear();
}
