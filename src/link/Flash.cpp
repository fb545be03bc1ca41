#include "link/Flash.h"

#include <sys/stat.h>

#include <cstdlib>
#include <utility>

#include "link/FlashPacket.h"
#include "shared/Log.h"
#include "shared/dueTime.h"
#include "shared/fixedText.h"
#include "shared/global.h"

namespace {

constexpr int kCheckPauseMs = 1000;  // a missing or unfit image is looked for once a second

}  // namespace

void Flash::setDirectory(const char* recorderId) {
  const char* dir = getUploadDir(recorderId);
  if (dir[0] == '\0' || !formatCut(_imagePath, sizeof _imagePath, "%sMorvath.bin", dir)) {
    _imagePath[0] = '\0';
  }
}

bool Flash::isPending() const { return _enabled && (hasPackets() || isRegularFile(_imagePath)); }

bool Flash::makePackets() {
  if (_imagePath[0] == '\0') return false;
  // Stat first: the image is read only when it is large enough and old
  // enough to have been copied in completely.
  struct stat st {};
  if (stat(_imagePath, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < kMinImageBytes) return false;
  if (fileAgeSeconds(_imagePath) < kMinImageAge) return false;
  long size = -1;
  std::unique_ptr<char, decltype(&std::free)> image(readFile(_imagePath, &size), &std::free);
  if (image == nullptr || size < kMinImageBytes) return false;
  Log::logf(_log, "Flash makePackets len=%d", static_cast<int>(size));
  clear();
  addText("sampling 0");
  const auto* bytes = reinterpret_cast<const uint8_t*>(image.get());
  for (long index = 0; index * FlashPacket::kChunkSize < size; ++index) {
    auto pkt = std::make_unique<FlashPacket>();
    pkt->make(bytes, size, FlashPacket::kChunkSize, static_cast<int>(index));
    add(std::move(pkt));
  }
  addText("flash_check");
  addText("sleep 10");
  addText("sampling 1");
  addText("sleep 5");
  addText("reboot");
  markSent(_imagePath);
  return true;
}

std::unique_ptr<MorvathPacket> Flash::nextPacket(uint8_t seq) {
  const int64_t now = nowMillis();
  if (_packets.empty()) {
    if (!isDueNow(now, _nextCheckMs, kCheckPauseMs)) return nullptr;
    makePackets();
    if (_packets.empty()) {
      _nextCheckMs = now + kCheckPauseMs;
      return nullptr;
    }
  }
  if (_responded) {
    Log::logf(_log, "RESPONDED");
  } else if (!isDueNow(now, _lastSendMs + _intervalMs, kCheckPauseMs + _intervalMs)) {
    return nullptr;  // due further ahead than a second past the interval: the clock went back
  }
  std::unique_ptr<MorvathPacket> pkt = takeFirst();
  pkt->seq = seq;
  _lastSeq = seq;
  _acknowledged = false;
  _lastSendMs = now;
  _responded = false;
  return pkt;
}
