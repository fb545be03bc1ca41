#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "link/MorvathPacket.h"
#include "link/RequestItem.h"

class Log;

// The request and response folders under the request base. Other programs
// (and the hub itself) drop request files into "request/" whose names say
// which recorder they are for: "_%08x." or "_%08x_" of its serial, the
// wildcards "_00000000.", "_00000000_", "_0." and "_0_", or "%s." of its
// station code found anywhere in the name. Each session takes the files
// meant for its recorder and turns their lines into packets.
//
// Each session owns one and calls it from its own thread; all sessions share
// the folder. A file is claimed by renaming it to a hidden name first, so
// only one session ever reads it.
class RequestFolders {
 public:
  static constexpr std::size_t kBaseSize = 200;      // 199 characters
  static constexpr std::size_t kFolderSize = 220;    // 219 characters
  static constexpr std::size_t kWorkPathSize = 300;  // 298 characters are used
  static constexpr int kStaleSeconds = 120;          // unclaimed and claimed files go after this

  RequestFolders() = default;
  RequestFolders(const RequestFolders&) = delete;
  RequestFolders& operator=(const RequestFolders&) = delete;

  // Copies baseDir ("%U" at its start stands for the user folder), creates
  // it and its "request/" and "response/" folders (mode 0777 whatever the
  // umask, as other programs write and read them). log is borrowed and must
  // outlive this object's use.
  void init(const char* baseDir, Log* log);
  const char* getBaseDir() const { return _baseDir; }
  const char* getRequestDir() const { return _requestDir; }
  const char* getResponseDir() const { return _responseDir; }

  // Writes "<requestDir><name>.%08x" holding "86-/<path>" (or "86-<path>"
  // when path starts with '/'), no line feed, mode 0666, through a hidden
  // temporary file. Refuses (logging "FAILED to write request file ...") a
  // name that is empty or no safe path code, a path with bytes outside
  // 0x20..0x7E and a file name that is taken by a link. False when nothing
  // was written.
  bool writeRequest(const char* name, const char* path, uint32_t serial);

  // Appends one new packet per request meant for this recorder (the caller
  // owns them) and returns how many. A look that found nothing is not
  // repeated within a second.
  int loadRequestPackets(uint32_t serial, const char* station,
                         std::deque<std::unique_ptr<MorvathPacket>>& packets);

 private:
  // Claims, reads and removes the files meant for this recorder; removes
  // stale files and claims.
  void collect(uint32_t serial, const char* station, std::vector<std::unique_ptr<RequestItem>>& items);

  char _baseDir[kBaseSize] = {};
  char _requestDir[kFolderSize] = {};
  char _responseDir[kFolderSize] = {};
  char _workPath[kWorkPathSize] = {};  // the entry being looked at
  Log* _log = nullptr;                 // borrowed: the session's Log
  int64_t _nextScanMs = 0;             // nowMillis before which an empty look is not repeated
  bool _refusalLogged = false;         // a request folder that could not be opened was named once
};
