/*
 * Implements the send queue and the upload-folder bookkeeping around it. Packets enter the deque
 * owned by it and leave from the front; a packet can be found by the printable form of its first
 * payload bytes. getUploadDir and makeUploadDir both rebuild the path into one member buffer and
 * return it. That buffer is "" after any refusal: an unsafe id, a path that would be cut, or a
 * folder that is a symbolic link. markSent moves a sent file aside under the next ".sent.NN" name.
 */
#include "link/PacketList.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <utility>

#include "link/SettingsMirror.h"
#include "shared/Clock.h"
#include "shared/Log.h"
#include "shared/UniqueFd.h"
#include "shared/files.h"
#include "shared/fixedText.h"
#include "shared/folders.h"
#include "shared/hubGlobals.h"
#include "shared/linkedPath.h"
#include "shared/printing.h"
#include "shared/safeName.h"
#include "shared/sharedFolder.h"
#include "shared/walkedEntries.h"

namespace {

// With the counter starting at 999, calls one to three see old values 999, 1000 and 1001. Only the
// third passes the test; it touches the folder and resets the counter to 0.
constexpr int kTouchEvery = 1000;   // touch when the counter was above this
constexpr int kContainsBytes = 39;  // contains() compares this much of a payload

}  // namespace

PacketList::PacketList() = default;

PacketList::~PacketList() = default;

void PacketList::add(std::unique_ptr<MorvathPacket> pkt) {
  if (pkt != nullptr) _packets.push_back(std::move(pkt));
}

void PacketList::setSsFile(SettingsMirror* settings) {
  _settings = settings;
  _buildNumber = settings != nullptr ? settings->getBuildNumber() : 0;
}

bool PacketList::addText(const char* text) {
  auto pkt = std::make_unique<MorvathPacket>();
  if (!pkt->setText(kPacketCommand, 0, 0, 0, text)) {
    Log::logf(_log, "PacketList.addText(), text refused: longer than %d bytes or missing", kMaxPayload);
    return false;
  }
  _packets.push_back(std::move(pkt));
  return true;
}

bool PacketList::contains(const char* text) const {
  if (text == nullptr) return false;
  char shown[kContainsBytes + 1];
  for (const auto& pkt : _packets) {
    // Payload bytes past the 39th are ignored, and control bytes show as '~'. A text containing
    // such bytes, or longer than 39 characters, therefore never matches.
    if (std::strcmp(pkt->payloadText(0, kContainsBytes, shown), text) == 0) return true;
  }
  return false;
}

void PacketList::clear() {
  _packets.clear();
}

std::unique_ptr<MorvathPacket> PacketList::takeFirst() {
  if (_packets.empty()) return nullptr;
  std::unique_ptr<MorvathPacket> pkt = std::move(_packets.front());
  _packets.pop_front();
  return pkt;
}

void PacketList::acknowledge(uint8_t seq) {
  if (seq == _lastSeq || seq == nextSequence(_lastSeq)) _acknowledged = true;
}

void PacketList::setTimeout(int ms) {
  _timeoutMs = ms;
  _minIntervalMs = ms < 200 ? ms : 200;
}

bool PacketList::buildUploadPath(const char* recorderId, const char* caller) {
  // Cleared first so that every refusal below leaves callers an empty path.
  _uploadPath[0] = '\0';
  if (recorderId == nullptr || !isSafePathCode(recorderId)) {
    Log::logf(_log, "PacketList.%s(), recorder id [%s] cannot name a folder", caller,
              recorderId == nullptr ? "(null)" : recorderId);
    return false;
  }
  // 198 characters at most; a cut path would name some other folder.
  if (!formatCut(_uploadPath, kUploadPathSize - 1, "%s%s/", uploadDir, recorderId)) {
    Log::logf(_log, "PacketList.%s(), upload folder for [%s] too long", caller, recorderId);
    _uploadPath[0] = '\0';
    return false;
  }
  // The upload root is the operator's and may be a link; a recorder's folder
  // below it is open to every user, and a link there would have the hub
  // send, rename, purge and write files wherever it points.
  if (isSymbolicLink(_uploadPath)) {
    if (!_linkedFolderLogged) {
      Log::logf(_log, "PacketList.%s(), upload folder %s is a link: refused", caller, _uploadPath);
    }
    _linkedFolderLogged = true;
    _uploadPath[0] = '\0';
    return false;
  }
  // Cleared only once a path passes, so a folder that becomes a link again is logged again.
  _linkedFolderLogged = false;
  return true;
}

const char* PacketList::getUploadDir(const char* recorderId) {
  if (!buildUploadPath(recorderId, "getUploadDir")) return _uploadPath;
  // The old value is tested, not the incremented one.
  const int old = _touchCounter++;
  if (old > kTouchEvery) {
    setFileAge(_uploadPath, 0);
    _touchCounter = 0;
  }
  return _uploadPath;
}

const char* PacketList::makeUploadDir(const char* recorderId) {
  if (!buildUploadPath(recorderId, "makeUploadDir")) return _uploadPath;
  UniqueFd folder(openSharedFolder(_uploadPath));
  const time_t now = clockNowSeconds();
  const timespec times[2] = {{now, 0}, {now, 0}};
  // Access and modification times both become now; if the folder cannot be opened, its times stay
  // as they were.
  if (folder.isOpen()) futimens(folder.get(), times);  // the upload purge spares it
  return _uploadPath;
}

void PacketList::markSent(const char* path) {
  if (path == nullptr || path[0] == '\0') return;
  char copy[kSentPathSize];
  int last = -1;
  // All ten names are checked without stopping at a gap. With copies 00 and 03 present, last is 3
  // and the file becomes ".sent.04".
  for (int i = 0; i < kMaxSendCopies; ++i) {
    if (formatCut(copy, sizeof copy, "%s.sent.%02d", path, i) && isRegularFile(copy)) last = i;
  }
  if (last >= kMaxSendCopies - 1) {
    removeFile(path);
    printMsg("MAX_SEND_RETRIES reached.  Giving up.  %s\n", path);
  } else if (!formatCut(_sentPath, kSentPathSize - 1, "%s.sent.%02d", path, last + 1) ||
             renameWalked(path, _sentPath) != 0) {
    removeFile(path);  // either way the file must leave the folder's search
  }
  // When last was 8 the rename produced ".sent.09", and this removes it at once.
  if (formatCut(copy, sizeof copy, "%s.sent.%02d", path, kMaxSendCopies - 1)) removeFile(copy);
}
