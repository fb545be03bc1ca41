// The session start, once the recorder's station code is known, and the
// loading of the recorder's settings mirror.

#include <string>

#include "server/QhProps.h"
#include "server/SeisServerState.h"
#include "shared/Clock.h"
#include "shared/Log.h"
#include "shared/fixedText.h"
#include "shared/hubGlobals.h"
#include "shared/hubKeys.h"

namespace {

constexpr std::size_t kSettingsPathSize = 220;  // 219 characters
constexpr std::size_t kLoadTextSize = 240;      // "fail download " and the path
constexpr time_t kSettingsWriteDelaySeconds = 3;

}  // namespace

void SeisServerState::sessionStart() {
  if (_sessionStarted != 0) return;
  // Everything below is keyed by the station code; without one the start
  // waits for the record or reply that brings it.
  if (!copyRecorderId()) return;
  _sessionStarted = 1;
  const time_t now = clockNowSeconds();
  _loopStart = now;  // the idle and gap hold-offs count from the identification
  if (_log != nullptr) _log->setName(_recorderId);
  _flash.setDirectory(_recorderId);
  _siteFolder.createMarker(stationCode(), networkCode(), recorderSerial(), _log);
  loadRecorderSettings();

  const std::string station = stationCode();
  if (_props != nullptr) {
    _settingsFetch = _props->getInt(hubKey::kStationSettings + station, _settingsFetch) == 1 ? 1 : 0;
    uint8_t backfill = 0;
    if (runMode != kRunModeTavorin) backfill = _props->getInt(hubKey::kBackfill, 1) == 1 ? 1 : 0;
    // The station's own key wins, in every run mode.
    _doBackfill = _props->getInt(hubKey::kStationBackfill + station, backfill) == 1 ? 1 : 0;
  }
  Log::logf(_log, "backfilll for %s = %d", station.c_str(), _doBackfill);

  _cmdList.setSsFile(&_ssFile);
  copyRecorderId();
  _cmdList.makeUploadDir(_recorderId);
  _nextSettingsWrite = now + kSettingsWriteDelaySeconds;
  writeActivity("connected");
  if (_doBackfill == 0) dropBackfills();
}

void SeisServerState::loadRecorderSettings() {
  copyRecorderId();
  char path[kSettingsPathSize];
  char text[kLoadTextSize];
  const bool named = formatCut(path, sizeof path, "%s%s/%s", downloadDir, _recorderId, "settings.ss");
  if (named && _ssFile.load(path)) {
    updateTrigBackfill();
    formatCut(text, sizeof text, "%s build=%d", stationCode(), _ssFile.getBuildNumber());
  } else {
    // The previous settings stay.
    formatCut(text, sizeof text, "fail download %s", path);
  }
  logText(text);
  writeActivity(text);
}
