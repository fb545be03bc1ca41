#include "products/SsTimer.h"

#include "link/MorvathPacket.h"
#include "products/settingsKeys.h"
#include "shared/Clock.h"
#include "shared/Log.h"
#include "shared/dueTime.h"
#include "shared/fixedText.h"

namespace {

constexpr time_t kMinute = 60;
constexpr time_t kHour = 3600;
constexpr time_t kFiveMinutes = 300;
constexpr std::size_t kRequestTextSize = 64;  // the longest key, quoted, fits well

}  // namespace

SsTimer::SsTimer()
    : _nextDue(clockNowSeconds() + kFirstDelay), _sweepStart(kHealthSweepStart) {}

void SsTimer::restart() {
  if (_log != nullptr) _log->print("SsTime restart called", false);
  _index = 0;
  _nextDue = clockNowSeconds();
  advance();
}

bool SsTimer::isDue() {
  const time_t now = clockNowSeconds();
  // Strictly later than the due time, hence the +1 on both.
  if (!isDueNow(now, _nextDue + 1, kMaxLeadSeconds + 1)) return false;
  // A due time further ahead than any this timer sets: the clock went
  // back. The walk goes on from now, not from the old due time.
  if (_nextDue > now) _nextDue = now;
  return true;
}

void SsTimer::advance() {
  if (!atEnd()) {
    _nextDue += kStepSeconds;
    return;
  }
  _sweepDone = true;
  const time_t m = (clockNowSeconds() + kMinute) / kMinute * kMinute;  // start of the next minute
  if (m % kHour == 0) {
    _sweepStart = kFullSweepStart;
  } else if (m % kFiveMinutes == 0) {
    _sweepStart = kHealthSweepStart;
  } else {
    _sweepStart = kPeakSweepStart;
  }
  _nextDue = m;
}

const char* SsTimer::nextKey() {
  if (!_enabled || !isDue()) return noSettingsKey;
  advance();
  const char* entry = settingsKeys[_index];
  if (entry[0] != '\0') {
    ++_index;
    return entry;
  }
  _index = _sweepStart;
  return entry;
}

std::unique_ptr<MorvathPacket> SsTimer::nextRequestPacket() {
  const char* key = nextKey();  // empty while disabled
  if (key[0] == '\0') return nullptr;
  char text[kRequestTextSize];
  if (key[0] == '?') {
    copyCut(text, key + 1);
  } else {
    formatCut(text, sizeof text, "? \"%s\"", key);
  }
  auto packet = std::make_unique<MorvathPacket>();
  packet->setText(kPacketCommand, 0, 0, 0, text);
  return packet;
}

bool SsTimer::takeSweepDone() {
  const bool done = _sweepDone;
  _sweepDone = false;
  return done;
}

void SsTimer::dueNow() { _nextDue = clockNowSeconds(); }

bool SsTimer::atEnd() const { return settingsKeys[_index][0] == '\0'; }

void SsTimer::postpone(int seconds) {
  const time_t later = clockNowSeconds() + seconds;
  if (later > _nextDue) _nextDue = later;
}
