#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "shared/UniqueFd.h"

class BuiltFile;
class Log;

// One part of a reply file as it leaves in a FILPART: index 0 is the INFO
// text, 1..N the file's bytes, N + 2 the empty end marker (1 when the file
// could not be sent at all).
struct SendPart {
  uint16_t index = 0;
  std::vector<uint8_t> data;
  // The FILPART payload: the index as u16 little-endian, then the data.
  std::vector<uint8_t> payload() const;
};

// The reply files a session owes its recorder, sent one part per idle pass.
// Files leave whole and in the order queued: a file queued while another is
// going out waits behind it, and so does everything behind a file that is
// still being built. Only a new recorder request (clear) drops what is
// still waiting. A file is opened when it is queued (or handed over opened
// by its builder) and each part is read from it as it goes out: no whole
// copy is held, and a file renamed over the same name later cannot change a
// reply already on its way.
//
// Used by its session's thread only; a BuiltFile is the one thing it shares
// with a builder thread.
class ReplyQueue {
 public:
  static constexpr int kPartData = 510;      // file bytes per part, as uploads carry
  static constexpr int kMaxDataParts = 30000;
  static constexpr long kMaxFileBytes = static_cast<long>(kMaxDataParts) * kPartData;
  static constexpr std::size_t kInfoSize = 95;  // the INFO text: 94 characters
  static constexpr std::size_t kNameSize = 200; // the file name in it: 199 characters at most

  ReplyQueue() = default;
  ReplyQueue(const ReplyQueue&) = delete;
  ReplyQueue& operator=(const ReplyQueue&) = delete;

  // Queues the file at path as a reply of type ("STATUS", "SITES", "WAVE").
  // A file that cannot be opened, a null or empty path, or a file above
  // kMaxFileBytes queues the end marker alone (index 1); the last two are
  // logged on log (may be null). True when the file itself is queued.
  bool addFile(const char* path, const char* type, Log* log);
  // Queues a reply of type whose file built is still making (named after
  // built's path); its parts wait until it is done. A build that yields no
  // file goes out as the end marker alone.
  void addBuilt(std::shared_ptr<BuiltFile> built, const char* type);
  // The next part, in sending order; false when nothing waits or the front
  // file is still being built. A build that failed, a file above
  // kMaxFileBytes once built, and a file that ends before its announced size
  // are logged on log (may be null).
  bool take(SendPart& part, Log* log = nullptr);
  // Drops every reply; builds not yet done are withdrawn.
  void clear();
  bool empty() const { return _files.empty(); }
  std::size_t fileCount() const { return _files.size(); }
  // The front file has begun to go out (its first part has left) and has
  // parts left.
  bool isSending() const { return !_files.empty() && _files.front().started; }
  // File bytes read for parts so far, over the queue's life.
  std::size_t bytesRead() const { return _bytesRead; }

 private:
  struct ReplyFile {
    std::string info;     // "INFO:bytes=..." without terminator
    std::string type;     // for the INFO text of a file still being built
    std::string path;     // for the log lines
    UniqueFd file;        // open while data parts are read
    long size = 0;        // the bytes announced
    bool endOnly = false; // nothing but the end marker, index 1
    bool started = false; // a part has left
    int next = 0;         // index of the part that leaves next
    std::shared_ptr<BuiltFile> built;  // set while the file is being made
  };
  // Opens the reply of file (fstat for its size); endOnly when it cannot go.
  static void prepare(ReplyFile& reply, UniqueFd file, const char* path, const char* type, Log* log);
  // A built front file, once done, becomes an ordinary one; false while not done.
  static bool settleBuilt(ReplyFile& reply, Log* log);

  std::deque<ReplyFile> _files;  // the front file is going out
  std::size_t _bytesRead = 0;
};
