// The recorder's command replies: settings values, station identity,
// trigger and level-trigger texts, named-file downloads, upload results.

#include <libmseed.h>

#include <cstdlib>
#include <cstring>

#include "link/linkFrame.h"
#include "server/Commands.h"
#include "server/SeisServerState.h"
#include "shared/Clock.h"
#include "shared/Log.h"
#include "shared/fixedText.h"
#include "shared/hubGlobals.h"
#include "shared/keyValueLine.h"
#include "shared/safeName.h"

namespace {

// Handles one command text from the recorder. It makes the text printable, classifies it, and
// passes the fixed-offset argument to the helpers below, which update station identity, triggers,
// queued downloads, upload status and settings. Shutdown, and a failed acknowledgement, return
// kStateFinish at once. Otherwise a command that is not looped back stores its sequence as the
// repeat reference and is acknowledged. Each path that continues then refreshes the last time,
// recorder id and site-folder marker and returns kStateIdle.
constexpr int kStationNameAt = 13;
constexpr int kLevelTriggerAt = 20;
constexpr int kLevelTriggerMin = 25;
constexpr int kTriggerTypeAt = 8;
constexpr int kTriggerTimeAt = 10;
constexpr int kTriggerMin = 28;
constexpr int kQftpArgumentAt = 9;
constexpr int kStationNameLook = 99;
constexpr int kUnitsChars = 5;
constexpr int kTimeTextSize = 64;
constexpr int64_t kYear2000Micros = kEpoch2000 * 1000000;
constexpr std::size_t kLocalDirSize = 256;

}  // namespace

// A null text skips dispatch and acknowledgement but still refreshes the time, id and marker.
int SeisServerState::handleCommand(char* text) {
  if (text != nullptr) {
    for (char* p = text; *p != '\0'; ++p) {
      const unsigned char c = static_cast<unsigned char>(*p);
      // The caller's buffer is changed in place: control and non-ASCII bytes become '~'. Since
      // bytes are only replaced, the length measured next matches the received text.
      if (c < 0x20 || c > 0x7E) *p = '~';
    }
    const int n = static_cast<int>(std::strlen(text));
    switch (Commands::classify(text)) {
      case kCommandDir:
        logText(text);
        break;
      case kCommandStationName:
        // The station name starts at offset 13; this check needs at least one character there.
        if (n > kStationNameAt) {
          Log::logf(_log, "STATION_NAME [%s:%s]", text, text + kStationNameAt);
          stationName(text + kStationNameAt);
        }
        break;
      case kCommandLevelTrigger:
        // The argument starts at offset 20, but the text must be at least 26 characters long, so
        // at least six characters follow that offset.
        if (n > kLevelTriggerMin) {
          Log::logf(_log, "LEVEL_TRIGGER_INFO [%s:%s]", text, text + kLevelTriggerAt);
          levelTrigger(text + kLevelTriggerAt);
        }
        break;
      case kCommandFlashWrite:
        logText("FLASH_WRITE");
        flashResponded();
        break;
      case kCommandSettingsChanged:
        logText("SETTINGS_CHANGED");
        restartSettingsPoll();
        break;
      case kCommandTrigger:
        if (n > kTriggerMin) {
          // The type is the single character at offset 8, read as a digit. A non-digit falls
          // outside 0 to 9 and builds no trigger, and so does a time text at offset 10 that does
          // not begin with '2'.
          const int type = text[kTriggerTypeAt] - '0';
          Log::logf(_log, "TRIGGERR [%s:%s]", text, text + kTriggerTimeAt);
          if (type >= 0 && type <= 9 && text[kTriggerTimeAt] == '2') buildTrigger(type, text + kTriggerTimeAt);
        }
        break;
      case kCommandQftpGet:
        logText("QFTP_GET");
        // The argument starts at offset 9 and must hold at least one character.
        if (n >= kQftpArgumentAt + 1) queueNamedDownload(text + kQftpArgumentAt);
        logText(text);
        break;
      case kCommandShutdown:
        Log::logf(_log, "SHUTDOWN [%s]", text);
        // Shutdown returns before the common acknowledgement below, so it is acknowledged here.
        if (!_handlingLooped) acknowledgePacket(_rx.from, _rx.seq, true, 1);
        return _state = kStateFinish;
      case kCommandRxStatusOk:
        break;
      case kCommandRx:
        writeActivity(text);
        logText(text);
        // Any '0' anywhere in the text counts as success; a text without one aborts the upload.
        if (std::strchr(text, '0') != nullptr) {
          Log::logf(_log, "Success upload: [%s]", text);
        } else {
          abortUpload();
          Log::logf(_log, "Failed upload: [%s]", text);
        }
        break;
      case kCommandSettingsValue:
        settingsReplyArrived();
        applySettingsText(text);
        break;
      default:
        break;
    }
    // A looped-back command is the hub's own: it neither answers the
    // recorder nor moves the repeat reference, or the recorder's next packet
    // with the hub's number would be dropped.
    if (!_handlingLooped) {
      _lastAckSeq = _rx.seq;
      // Texts of two or fewer characters, and texts starting with "nil", get no acknowledgement.
      // An acknowledgement that returns kStateFinish ends the session.
      if (n > 2 && std::strncmp(text, "nil", 3) != 0 && acknowledgePacket(_rx.from, _rx.seq, true, 1) == kStateFinish) {
        return _state = kStateFinish;
      }
    }
  }
  touchLastTime();
  copyRecorderId();
  _siteFolder.touchMarker(stationCode(), networkCode(), _lastReadFrom, _log);
  return _state = kStateIdle;
}

// The argument is "remote,local". A missing comma, an empty remote name or an empty local part
// queues nothing. A remote name of 256 or more characters does not fit the buffer and is refused.
void SeisServerState::queueNamedDownload(const char* argument) {
  const char* comma = std::strchr(argument, ',');
  if (comma == nullptr || comma == argument || comma[1] == '\0') return;
  char remote[kLocalDirSize] = {};
  const std::size_t remoteLength = static_cast<std::size_t>(comma - argument);
  if (remoteLength >= sizeof remote) {
    Log::logf(_log, "SeisServerState.handleCommand(), qftp_get refused: remote name too long");
    return;
  }
  std::memcpy(remote, argument, remoteLength);
  const char* local = comma + 1;
  Log::logf(_log, "zenpoFile=[%s] localDir=[%s]", remote, local);
  if (hasParentElement(remote)) {
    Log::logf(_log, "SeisServerState.handleCommand(), qftp_get refused: remote name [%s] leaves the folder", remote);
    return;
  }
  const bool fromRecorder = !_handlingLooped;
  copyRecorderId();
  char folder[kLocalDirSize] = {};
  if (fromRecorder) {
    // The recorder names a folder inside its own download folder, never
    // one of the hub's.
    if (local[0] == '/' || local[0] == '\\' || std::strchr(local, ':') != nullptr || hasParentElement(local) ||
        !isSafePathCode(_recorderId)) {
      Log::logf(_log,
                "SeisServerState.handleCommand(), qftp_get refused: folder [%s] is not inside the download "
                "folder",
                local);
      return;
    }
    // For example, recorder id "R1" and local "day" give downloadDir followed by "R1/day". A
    // looped-back hub command instead uses its local folder as given.
    if (!formatCut(folder, sizeof folder, "%s%s/%s", downloadDir, _recorderId, local)) {
      Log::logf(_log, "SeisServerState.handleCommand(), qftp_get refused: folder [%s] too long", local);
      return;
    }
  } else if (!copyCut(folder, local)) {
    Log::logf(_log, "SeisServerState.handleCommand(), qftp_get refused: folder [%s] too long", local);
    return;
  }
  pushFileGap(remote, folder);
}

void SeisServerState::buildTrigger(int type, const char* timeText) {
  char copy[kTimeTextSize];
  copyCut(copy, timeText);
  // The copy limits the text to 64 characters before libmseed parses it. An unreadable time, or
  // one before 2000 in microseconds, creates no trigger.
  const hptime_t hp = ms_timestr2hptime(copy);
  if (hp == HPTERROR || hp < kYear2000Micros) {
    Log::logf(_log, "SeisServerState.handleCommand(), trigger time [%s] unreadable or before 2000: no trigger",
              timeText);
    return;
  }
  TriggerRecord record;
  // hp is in microseconds. For example, 1234567 gives 1 second, converted to the epoch-2000 count,
  // and 234567 micros.
  record.seconds = toEpoch2000(static_cast<time_t>(hp / 1000000));
  record.micros = static_cast<uint32_t>(hp % 1000000);
  record.channels = 0;  // a trigger text names no channel
  record.spare1 = 0;
  record.spare2 = 0;
  record.type = static_cast<uint8_t>(type);
  uint8_t bytes[kTriggerRecordSize];
  encodeTriggerRecord(record, bytes);
  MorvathPacket packet;
  packet.setData(kPacketTrigger, _sourceId, _rw.getLastPeerId(), 0, bytes, kTriggerRecordSize);
  storeTrigger(&packet);
}

void SeisServerState::applySettingsText(const char* line) {
  if (line == nullptr) return;
  // The mirror sees every line before any key is checked, so it also gets values that are refused
  // below.
  mirrorParseLine(line);
  char key[kKeyValueKeySize] = {};
  char value[kKeyValueValueSize] = {};
  parseKeyValue(line, key, value, 0);
  mirrorWriteIfDue();

  // Keys are matched as substrings anywhere in the line and tested in this order. A line that
  // contains "build" is therefore never checked for the identity keys.
  if (std::strstr(line, "build") != nullptr) {
    writeActivity(line);
    updateTrigBackfill();
  } else if (std::strstr(line, "sitename") != nullptr) {
    if (std::strstr(value, "nil") != nullptr) {
      Log::logf(_log, "NIL Station name: [%s]", line);
      return;
    }
    if (!isSafePathCode(value)) {
      Log::logf(_log, "SeisServerState.applySettingsText(), unsafe station code refused: [%s]", value);
      return;
    }
    renameStation(value);
  } else if (std::strstr(line, "network_code") != nullptr) {
    if (!isSafePathCode(value)) {
      Log::logf(_log, "SeisServerState.applySettingsText(), unsafe network code refused: [%s]", value);
      return;
    }
    setNetworkCode(value);
  } else if (std::strstr(line, "location_id") != nullptr) {
    if (!isSafePathCode(value)) {
      Log::logf(_log, "SeisServerState.applySettingsText(), unsafe location code refused: [%s]", value);
      return;
    }
    setLocationCode(value);
  }
}

void SeisServerState::stationName(const char* text) {
  int skipped = 0;
  // At most 99 leading '=' or space characters are skipped.
  while (skipped < kStationNameLook && (*text == '=' || *text == ' ')) {
    ++text;
    ++skipped;
  }
  // Settings are reloaded and the upload folder is made only when setNetLocStn reports true.
  const bool sameFolder = setNetLocStn(text);
  setDownloadStation(text);
  if (sameFolder) {
    loadRecorderSettings();
    copyRecorderId();
    _cmdList.makeUploadDir(_recorderId);
  }
  copyRecorderId();
  _siteFolder.touchMarker(stationCode(), networkCode(), _lastReadFrom, _log);
  sessionStart();
}

void SeisServerState::levelTrigger(const char* text) {
  const char* eq = std::strchr(text, '=');
  if (eq == nullptr) return;
  char* numberEnd = nullptr;
  const double peak = std::strtod(eq + 1, &numberEnd);
  // A peak of zero, which includes a text with no number after '=', writes nothing.
  if (peak == 0) return;
  char units[kUnitsChars + 1] = {};
  // Units are up to five characters right after the number, stopping at a space or the end.
  for (int i = 0; i < kUnitsChars && numberEnd[i] != '\0' && numberEnd[i] != ' '; ++i) units[i] = numberEnd[i];

  const char* timeAt = std::strstr(eq, "time:");
  if (timeAt == nullptr) return;
  // One separator after the colon; a text that ends sooner is read to its end.
  const std::size_t rest = std::strlen(timeAt);
  // The pointer skips "time:" plus one separator. If fewer than six characters remain, it lands on
  // the terminator, strtol reads 0, and the current clock time is used.
  const char* secsAt = timeAt + (rest < 6 ? rest : 6);
  char* secsEnd = nullptr;
  const long secs = std::strtol(secsAt, &secsEnd, 10);
  const time_t t = secs == 0 ? clockNowSeconds() : fromEpoch2000(static_cast<uint32_t>(secs));
  int micros = 0;
  if (*secsEnd != '\0') {
    char fraction[7] = "000000";
    // The character after the seconds is skipped as the separator. Up to six digits then fill
    // "000000" from the left, so ".5" gives 500000 micros.
    for (int i = 0; i < 6 && secsEnd[1 + i] >= '0' && secsEnd[1 + i] <= '9'; ++i) fraction[i] = secsEnd[1 + i];
    micros = std::atoi(fraction);
  }
  writePeakTrigger(static_cast<float>(peak), units, t, micros);
}
