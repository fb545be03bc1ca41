#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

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
// going out waits behind it. Only a new recorder request (clear) drops what
// is still waiting. A file is read when it is queued, so a later rewrite of
// it cannot change a reply already on its way.
//
// Used by its session's thread only.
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
  // A file that cannot be opened or read, a null or empty path, or a file
  // above kMaxFileBytes queues the end marker alone (index 1); the last two
  // are logged on log (may be null). True when the file itself is queued.
  bool addFile(const char* path, const char* type, Log* log);
  // The next part, in sending order; false when nothing waits.
  bool take(SendPart& part);
  void clear() { _files.clear(); }
  bool empty() const { return _files.empty(); }
  std::size_t fileCount() const { return _files.size(); }

 private:
  struct ReplyFile {
    std::string info;            // "INFO:bytes=..." without terminator
    std::vector<uint8_t> bytes;  // the whole file
    bool endOnly = false;        // nothing but the end marker, index 1
    int next = 0;                // index of the part that leaves next
  };
  std::deque<ReplyFile> _files;  // the front file is going out
};
