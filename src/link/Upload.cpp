#include "link/Upload.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "link/firmwareImage.h"
#include "link/packetText.h"
#include "shared/Log.h"
#include "shared/crc32.h"
#include "shared/dueTime.h"
#include "shared/files.h"
#include "shared/fixedText.h"
#include "shared/folders.h"
#include "shared/milliseconds.h"
#include "shared/printing.h"
#include "shared/walkedEntries.h"

namespace {

constexpr int kScanPauseMs = 1000;      // an empty folder is listed at most once a second
constexpr int kSleepRestMs = 1000;      // a swallowed "sleep" rests the queue this long
constexpr int kDefaultAckWaitMs = 300;  // for commands
constexpr int kRebootHoldMs = 3000;     // "reboot" waits this plus the interval after a send
constexpr int kPurgeAgeSeconds = 1800;  // every send purges older files of the folder
constexpr int kSentCopyAgeSeconds = 340;
constexpr int kMaxExamined = 999;
constexpr int kPacketTextAge = 1;
constexpr int kOtherFileAge = 4;
constexpr int64_t kSteppedBackMs = INT64_MAX / 2;  // "elapsed" after the clock went back: longer than any wait

constexpr int kLineReaderBytes = 1000;  // readLineFromBuffer takes no more bytes per call

bool isLineByte(char c) { return c >= 0x20 && c <= 0x7E; }

// The next line of packet text (heap, the caller frees it), or null at the
// end. When the reader stopped at its limit inside a line, the rest of that
// line and its ending byte are skipped as well, and cut is set: the caller
// drops the line.
char* nextTextLine(const char* data, int size, int* pos, bool* cut) {
  *cut = false;
  char* line = readLineFromBuffer(data, size, pos);
  // Stopped on a kept byte with another one following: the limit, not a line end.
  if (line == nullptr || *pos <= 0 || !isLineByte(data[*pos - 1]) || !isLineByte(data[*pos])) return line;
  *cut = true;
  while (*pos < size && isLineByte(data[*pos])) ++*pos;
  if (*pos < size) ++*pos;  // the byte that ends the line
  if (*pos >= size) *pos = -1;
  return line;
}

bool payloadHas(const MorvathPacket& pkt, int max, const char* word) {
  char text[kPacketTextPayload + 1];
  return std::strstr(pkt.payloadText(0, max, text), word) != nullptr;
}

using Queue = std::deque<std::unique_ptr<MorvathPacket>>;

// The first queued packet of type, or end().
Queue::iterator firstOfType(Queue& packets, uint8_t type) {
  return std::find_if(packets.begin(), packets.end(),
                      [type](const std::unique_ptr<MorvathPacket>& pkt) { return pkt->type == type; });
}

std::unique_ptr<MorvathPacket> makeData(uint8_t type, uint8_t seq, const uint8_t* data, int n) {
  auto pkt = std::make_unique<MorvathPacket>();
  pkt->setData(type, 0, 0, seq, data, n);
  return pkt;
}

}  // namespace

std::unique_ptr<MorvathPacket> Upload::nextPacket(const char* recorderId, uint8_t seq) {
  const int64_t now = nowMillis();
  int64_t elapsed = now - _lastSendMs;
  // A swallowed "sleep" puts the last send at most kSleepRestMs ahead; a
  // next send due further ahead than that means the clock went back, and
  // every wait counts as run out.
  const int64_t nextDue = _lastSendMs + _minIntervalMs;
  if (now < nextDue && isDueNow(now, nextDue, kSleepRestMs + _minIntervalMs)) elapsed = kSteppedBackMs;
  if (_ackWaitMs < elapsed) {
    _acknowledged = true;  // the wait for the last acknowledgement has run out
  } else if (!_acknowledged) {
    return nullptr;
  }
  if (elapsed < _minIntervalMs) return nullptr;
  if (_packets.empty()) {
    loadNext(recorderId);
    if (_packets.empty()) {
      _lastSendMs = now;
      return nullptr;
    }
  }
  _ackWaitMs = _timeoutMs;

  MorvathPacket& front = *_packets.front();
  if (front.type == kPacketCommand) {
    if (payloadHas(front, 20, "sleep ")) {
      // Never sent: the queue rests instead, whatever number followed.
      _lastSendMs = now + kSleepRestMs;
      Log::logf(_log, "Upload Sleep");
      _packets.pop_front();
      return nullptr;
    }
    if (payloadHas(front, 20, "sampling 0") || payloadHas(front, 20, "del")) {
      return takeFirst();  // outside the pacing: seq and state stay as they are
    }
    _ackWaitMs = kDefaultAckWaitMs;
  }

  auto chosen = firstOfType(_packets, kPacketStartSf);
  if (chosen == _packets.end()) chosen = firstOfType(_packets, kPacketFilPart);
  if (chosen == _packets.end()) {
    chosen = _packets.begin();
    if (front.type == kPacketCommand && payloadHas(front, kPacketTextPayload, "reboot") &&
        elapsed - kRebootHoldMs < _minIntervalMs) {
      return nullptr;
    }
  }
  std::unique_ptr<MorvathPacket> pkt = std::move(*chosen);
  _packets.erase(chosen);
  pkt->seq = seq;
  _lastSeq = seq;
  _acknowledged = false;
  const char* dir = getUploadDir(recorderId);
  if (dir[0] != '\0') deleteFilesOlderThan(dir, kPurgeAgeSeconds);
  _lastSendMs = now;
  return pkt;
}

void Upload::pushFront(std::unique_ptr<MorvathPacket> pkt) {
  if (pkt != nullptr) _packets.push_front(std::move(pkt));
}

int Upload::pendingCount(const char* recorderId) {
  if (_packets.empty()) loadNext(recorderId);
  return count();
}

bool Upload::hasFilePart(const char* recorderId) {
  if (_packets.empty()) loadNext(recorderId);
  return firstOfType(_packets, kPacketFilPart) != _packets.end();
}

void Upload::abortTransfer() {
  _fileLoaded = false;
  if (_packets.size() <= 1) return;
  // Only a real end part (a FILPART of the bare 2-byte index) may end the
  // transfer; anything else would reach the recorder as a made-up part.
  std::unique_ptr<MorvathPacket> end;
  for (auto it = _packets.rbegin(); it != _packets.rend(); ++it) {
    if ((*it)->type == kPacketFilPart && (*it)->payloadLen == 2) {
      end = std::move(*it);
      break;
    }
  }
  _packets.clear();
  add(std::move(end));
  addText("sampling 1");
  addText("sleep");
}

bool Upload::loadNext(const char* recorderId) {
  const int64_t now = nowMillis();
  if (!isDueNow(now, _nextScanMs, kScanPauseMs)) return false;
  char path[kFoundPathSize];
  if (!findFile(recorderId, path)) {
    _nextScanMs = now + kScanPauseMs;
    return false;
  }
  printMsg("getFile %s\n", path);
  int maxLines = kMaxTextLines;
  if (_convertFirmware && isFirmwareImageName(path)) {
    printMsg("strstr %s\n", path);
    if (!convertibleImage(path)) {
      _nextScanMs = now + kScanPauseMs;
      return false;
    }
    if (makeFirmwareText(_uploadPath, path) == 0) {  // findFile filled _uploadPath
      _nextScanMs = now + kScanPauseMs;  // the image stays for a later try
      return false;
    }
    maxLines = 0;  // the hub's own text goes whole
  }
  Log::logf(_log, "Upload reading file [%s]", path);
  _fileLoaded = true;
  if (std::strlen(path) < 4) return true;
  loadFile(path, recorderId, maxLines);
  markSent(path);
  return true;
}

bool Upload::convertibleImage(const char* path) {
  struct stat st {};
  if (lstat(path, &st) != 0 || !S_ISREG(st.st_mode)) return true;  // the conversion itself refuses it
  const long long textBytes = firmwareTextBytes(st.st_size);
  if (textBytes <= kMaxFileBytes) return true;
  // Converted, it could not be sent; the image stays for the operator.
  Log::logf(_log,
            "Upload.loadNext(), firmware image [%s] too large to convert: %lld bytes give %lld bytes of "
            "packet text, at most %ld",
            path, static_cast<long long>(st.st_size), textBytes, kMaxFileBytes);
  _refusedImage = {st.st_dev, st.st_ino, st.st_size, st.st_mtime};
  return false;
}

bool Upload::isRefusedImage(const char* path) const {
  struct stat st {};
  return lstat(path, &st) == 0 && _refusedImage.size > 0 &&
         FileIdentity{st.st_dev, st.st_ino, st.st_size, st.st_mtime} == _refusedImage;
}

bool Upload::findFile(const char* recorderId, char* out) {
  if (out == nullptr) return false;
  out[0] = '\0';
  const std::size_t idLen = recorderId != nullptr ? std::strlen(recorderId) : 0;
  if (idLen < 2 || idLen > 15) return false;
  const std::string dir = getUploadDir(recorderId);
  if (dir.empty()) return false;
  NameList names;
  listFiles(dir, names, true, ".pkt", kPacketTextAge, true);
  if (names.empty()) listFiles(dir, names, true, "", kOtherFileAge, true);
  if (names.empty()) return false;
  names.sort();
  int examined = 0;
  for (const std::string& listed : names) {
    if (++examined > kMaxExamined) break;
    std::string path = listed;
    if (path.find(".sent.") != std::string::npos) {
      if (fileAgeSeconds(path.c_str()) > kSentCopyAgeSeconds) removeFile(path.c_str());
      continue;
    }
    if (isFirmwareImageName(path.c_str())) {
      const std::string image = dir + "Morvath.bin";
      if (path != image && renameWalked(path.c_str(), image.c_str()) != 0) continue;
      path = image;
      // A refused image stays for the operator and is not tried again.
      if (_convertFirmware && isRefusedImage(path.c_str())) continue;
    }
    // Looked at on every pass: a link or FIFO planted here is passed over
    // without a line each time, and never read.
    FILE* f = fopenForRead(path.c_str());
    if (f == nullptr) continue;
    std::fclose(f);
    if (!copyCutTo(out, kFoundPathSize, path.c_str())) continue;  // a cut path names another file
    return true;
  }
  out[0] = '\0';
  return false;
}

void Upload::loadFile(const char* path, const char* recorderId, int maxLines) {
  if (path == nullptr || recorderId == nullptr) return;
  if (std::strlen(path) <= std::strlen(recorderId) + 8) return;
  setFileAge(path, -10);
  const char* found = std::strstr(path, recorderId);
  if (found == nullptr) return;
  const char* tail = found + std::strlen(recorderId);

  // The u16 part index numbers 65534 data parts and the end part; a larger
  // file would wrap to index 0, which reports a failure.
  const auto tooLarge = [&](long bytes) {
    if (bytes <= kMaxFileBytes) return false;
    Log::logf(_log, "Upload.loadFile(), [%s] too large to send: %ld bytes, at most %ld", path, bytes,
              kMaxFileBytes);
    return true;
  };
  if (tooLarge(fileSize(path))) return;
  long size = -1;
  char* data = readFile(path, &size);
  if (size < 0) {
    sleepMicros(500000);
    data = readFile(path, &size);
  }
  std::unique_ptr<char, decltype(&std::free)> owned(data, &std::free);
  if (size < 1 || data == nullptr) {
    Log::logf(_log, "Upload cannot read [%s] len=%d", path, static_cast<int>(size));
    return;
  }
  if (tooLarge(size)) return;  // grew since it was measured
  if (std::strstr(tail, ".pkt") != nullptr) {
    loadPacketText(data, static_cast<int>(size), maxLines);
    return;
  }
  if (isFirmwareImageName(tail)) {
    clear();
    addText("sampling 0");
    addText("sleep 10");
    addText("del /Morvath.bin");
    addText("sleep 5");
  }
  const auto* bytes = reinterpret_cast<const uint8_t*>(data);
  const std::size_t tailLen = std::strlen(tail);
  std::string start(8, '\0');
  putLe32(reinterpret_cast<uint8_t*>(&start[0]), static_cast<uint32_t>(size));
  putLe32(reinterpret_cast<uint8_t*>(&start[4]), crc32(bytes, static_cast<uint32_t>(size)));
  start.append(tail, tailLen);
  add(makeData(kPacketStartSf, 0, reinterpret_cast<const uint8_t*>(start.data()),
               static_cast<int>(start.size())));
  uint8_t part[2 + kPartData];
  int index = 1;
  for (long offset = 0; offset < size; offset += kPartData, ++index) {
    const long left = size - offset;
    const int n = left < kPartData ? static_cast<int>(left) : kPartData;
    putLe16(part, static_cast<uint16_t>(index));
    std::memcpy(part + 2, bytes + offset, static_cast<std::size_t>(n));
    add(makeData(kPacketFilPart, static_cast<uint8_t>(index), part, 2 + n));
  }
  putLe16(part, static_cast<uint16_t>(index));
  add(makeData(kPacketFilPart, static_cast<uint8_t>(index), part, 2));
}

void Upload::loadPacketText(const char* data, int size, int maxLines) {
  if (data == nullptr || size <= 0) return;
  int pos = 0;
  int lines = 0;
  int dropped = 0;
  int firstDropped = 0;
  while (maxLines <= 0 || lines < maxLines) {
    bool cut = false;
    char* raw = nextTextLine(data, size, &pos, &cut);
    if (raw == nullptr) break;
    const std::string line(raw);
    std::free(raw);
    ++lines;
    if (cut) {
      // Its head alone, or its tail read as a line of its own, would send
      // something nobody wrote.
      if (dropped++ == 0) firstDropped = lines;
      continue;
    }
    std::unique_ptr<MorvathPacket> pkt = parsePacketLine(line.c_str());
    if (pkt == nullptr) {
      printMsg("pkt==NULL\n\n");
      continue;
    }
    if (std::strstr(pkt->typeName(), "UNKNOWN") != nullptr) {
      pkt = parsePacketLine(("8A " + line).c_str());
      if (pkt == nullptr) {
        printMsg("repackaged==NULL\n");
        continue;
      }
    }
    add(std::move(pkt));
  }
  if (dropped > 0) {
    Log::logf(_log, "Upload.loadPacketText(), line %d longer than %d characters dropped (%d such lines)",
              firstDropped, kLineReaderBytes, dropped);
  }
  int left = 0;
  bool cut = false;
  while (char* raw = nextTextLine(data, size, &pos, &cut)) {
    if (raw[0] != '\0') ++left;
    std::free(raw);
  }
  if (left > 0) {
    Log::logf(_log, "Upload.loadPacketText(), text cut at %d lines: %d lines left unread", lines, left);
  }
}

bool Upload::isHeldDuringDownload(const MorvathPacket& pkt) {
  return pkt.type != kPacketCommand && pkt.local == 0;
}

bool Upload::isTransferPacket(const MorvathPacket& pkt) {
  return pkt.type == kPacketStartSf || pkt.type == kPacketFilPart;
}

bool Upload::isRestartCommand(const MorvathPacket& pkt) {
  if (pkt.type != kPacketCommand || pkt.local != 0) return false;
  char text[kPacketTextPayload + 1];
  const char* t = pkt.payloadText(0, kPacketTextPayload, text);
  for (const char* head : {"sampling 1", "sleep", "stream"}) {
    if (std::strncmp(t, head, std::strlen(head)) == 0) return true;
  }
  return isRebootCommand(pkt);
}

bool Upload::isRebootCommand(const MorvathPacket& pkt) {
  return pkt.type == kPacketCommand && pkt.local == 0 &&
         payloadHas(pkt, kPacketTextPayload, "reboot");  // as the queue itself spots it
}

int Upload::dropRestartCommands() {
  const std::size_t before = _packets.size();
  _packets.erase(std::remove_if(_packets.begin(), _packets.end(),
                                [](const std::unique_ptr<MorvathPacket>& pkt) { return isRestartCommand(*pkt); }),
                 _packets.end());
  return static_cast<int>(before - _packets.size());
}

bool Upload::isHeld(const MorvathPacket& pkt, unsigned hold) {
  return ((hold & kHoldTransfers) != 0 && isHeldDuringDownload(pkt)) ||
         ((hold & kHoldRestarts) != 0 && isRestartCommand(pkt)) ||
         ((hold & kHoldFileParts) != 0 && isTransferPacket(pkt));
}

MorvathPacket* Upload::firstHeld(unsigned hold) {
  for (const auto& pkt : _packets) {
    if (isHeld(*pkt, hold)) return pkt.get();
  }
  return nullptr;
}

std::unique_ptr<MorvathPacket> Upload::nextUnheldPacket(const char* recorderId, uint8_t seq, unsigned hold) {
  auto chosen = std::find_if(_packets.begin(), _packets.end(),
                             [hold](const std::unique_ptr<MorvathPacket>& pkt) { return !isHeld(*pkt, hold); });
  // Only held packets: nothing is sent, so nothing about sending changes.
  if (chosen == _packets.end()) return nullptr;
  const int64_t now = nowMillis();
  const int64_t elapsed = now - _lastSendMs;
  if (_ackWaitMs < elapsed) {
    _acknowledged = true;  // the wait for the last acknowledgement has run out
  } else if (!_acknowledged) {
    return nullptr;
  }
  if (elapsed < _minIntervalMs) return nullptr;

  int ackWait = _timeoutMs;
  const MorvathPacket& pkt = **chosen;
  if (pkt.type == kPacketCommand) {
    if (payloadHas(pkt, 20, "sleep ")) {
      _lastSendMs = now + kSleepRestMs;
      Log::logf(_log, "Upload Sleep");
      _packets.erase(chosen);
      return nullptr;
    }
    if (payloadHas(pkt, 20, "sampling 0") || payloadHas(pkt, 20, "del")) {
      std::unique_ptr<MorvathPacket> outside = std::move(*chosen);
      _packets.erase(chosen);
      return outside;  // outside the pacing, as nextPacket sends it
    }
    ackWait = kDefaultAckWaitMs;
    if (payloadHas(pkt, kPacketTextPayload, "reboot") && elapsed - kRebootHoldMs < _minIntervalMs) return nullptr;
  }
  std::unique_ptr<MorvathPacket> taken = std::move(*chosen);
  _packets.erase(chosen);
  taken->seq = seq;
  _lastSeq = seq;
  _acknowledged = false;
  _ackWaitMs = ackWait;
  const char* dir = getUploadDir(recorderId);
  if (dir[0] != '\0') deleteFilesOlderThan(dir, kPurgeAgeSeconds);
  _lastSendMs = now;
  return taken;
}
