// The IDLE state: what the hub sends when the link is quiet, in order of
// priority (firmware, restart commands, settings poll, the command and upload
// queue, request packets, reply parts, downloads, the settings and histogram
// checks), and the handling of each packet the command queue hands out.

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "archive/GapsTable.h"
#include "archive/ZenpoFiles.h"
#include "link/firmwareImage.h"
#include "server/SeisServerState.h"
#include "shared/Clock.h"
#include "shared/Log.h"
#include "shared/calendar.h"
#include "shared/dueTime.h"
#include "shared/files.h"
#include "shared/fixedText.h"
#include "shared/milliseconds.h"
#include "shared/printing.h"
#include "shared/safeName.h"

namespace {

constexpr int kIdleCounterWrap = 10000;
constexpr time_t kLoopHoldSeconds = 10;     // nothing is queued or sent this soon after the loop starts
constexpr time_t kDownloadCalmSeconds = 120;  // downloads wait this long after link trouble
constexpr time_t kSettingsCheckSeconds = 300;
constexpr time_t kSettingsCheckPollSeconds = 1800;  // while the settings poller runs
constexpr time_t kCommandRecheckBack = 2;   // a waiting queue is looked at on the next pass
constexpr int kUploadPollPauseSeconds = 60;  // no settings polls during an upload's start
constexpr int kFlashLookMs = 1000;          // the firmware image is looked for at most this often
constexpr int32_t kMaxFetchSerial = 0x2FFFFFF;  // recorders above get no settings or histogram requests
constexpr std::size_t kActivityTextSize = 80;   // activity texts here: 79 characters
constexpr std::size_t kShownNameChars = 255;    // a request file's file name in a log line

// Whether the payload starts with the given characters.
bool payloadStarts(const MorvathPacket& pkt, const char* head) {
  const std::size_t n = std::strlen(head);
  return pkt.payload != nullptr && pkt.payloadLen >= n && std::memcmp(pkt.payload.get(), head, n) == 0;
}

// A sent file's name is "<path>.sent.NN": the image test looks at <path>.
bool sentFirmwareImage(const char* sentPath) {
  std::string path = sentPath != nullptr ? sentPath : "";
  const std::size_t at = path.rfind(".sent.");
  if (at != std::string::npos) path.erase(at);
  return isFirmwareImageName(path.c_str());
}

}  // namespace

int SeisServerState::idle() {
  if (_flash.isEnabled()) {
    const uint8_t seq = nextSequence(_seqNo);
    if (std::unique_ptr<MorvathPacket> chunk = _flash.nextPacket(seq)) {
      const bool reboot = Upload::isRebootCommand(*chunk) && !_flash.hasPackets();
      _tx = *chunk;
      chunk.reset();
      _state = kStateReceive;
      _seqNo = seq;
      if (send() == kStateFinish) return _state;
      if (reboot) dropHeldRestarts();
      if (flashPending()) {
        printMsg("\nFLASH IS BUSY\n");
        return _state;
      }
    }
  }

  _state = kStateReceive;
  const time_t now = clockNowSeconds();
  // Strictly more than 10 s; a start ahead of now means the clock went back.
  if (!hasElapsed(now, _loopStart, kLoopHoldSeconds + 1)) return alternate();

  // A restart between two firmware chunks would undo the run's
  // "sampling 0": the restart commands wait for the run's end.
  if (_restartPending != 0 && !firmwareRunning()) {
    _cmdList.addText("sampling 1");
    _cmdList.addText("sleep 10");
    _restartPending = 0;
  }

  pollSettings();

  // The check time is never set ahead of now: one ahead means the clock
  // went back, and the queue is looked at now.
  if (isDueNow(now, _nextCommandCheck + 1, 1) && sendQueuedCommand()) {
    return _state == kStateReceive ? alternate() : _state;
  }

  if (std::unique_ptr<MorvathPacket> request = takeRequestPacket()) {
    const uint8_t seq = nextSequence(_seqNo);
    _tx = *request;
    _seqNo = seq;
    _tx.seq = seq;
    return _state = kStateSend;
  }

  std::vector<uint8_t> part;
  if (takeReplyPart(part)) {
    const uint8_t seq = nextSequence(_seqNo);
    if (_tx.setData(kPacketFilPart, _sourceId, recorderSerial(), seq, part.data(), static_cast<int>(part.size()))) {
      _seqNo = seq;
      return _state = kStateSend;
    }
    Log::logf(_log, "SeisServerState.idle(), reply part of %d bytes does not fit a frame: dropped",
              static_cast<int>(part.size()));
    return alternate();
  }

  // Downloads wait for 120 s without link trouble; a trouble time ahead of
  // now means the clock went back.
  if (hasElapsed(now, _lastLinkError, kDownloadCalmSeconds + 1) && _zenpoFiles->getState() != kZenpoIdle) {
    // Also the download's time-out: parts nobody asked for are dropped 20 s
    // after the last one.
    _zenpoFiles->tick(*this);
    if (_zenpoFiles->settingsReady()) {
      loadRecorderSettings();
      _zenpoFiles->clearSettingsReady();
    }
    return alternate();
  }

  if (isDueNow(now, _nextSettingsCheck + 1, kSettingsCheckPollSeconds + 1)) {
    checkSettings();
    _state = kStateReceive;
    _nextSettingsCheck = now + (_ssTimer.isEnabled() ? kSettingsCheckPollSeconds : kSettingsCheckSeconds);
    return alternate();
  }

  checkHistogramDue();
  return _state == kStateReceive ? alternate() : _state;
}

int SeisServerState::alternate() {
  const int c = _idleCounter;
  _idleCounter = c + 1 >= kIdleCounterWrap ? 0 : c + 1;
  return _state = c % 3 == 0 ? kStateIdle : kStateReceive;
}

void SeisServerState::dropHeldRestarts() {
  // The recorder starts anew with the firmware: a restart command held for
  // the run's end would come after "reboot" and meet it half started.
  const int dropped = _cmdList.dropRestartCommands();
  _restartPending = 0;
  if (dropped > 0) {
    Log::logf(_log, "SeisServerState.idle(), the firmware run ended in reboot: %d restart commands held for it dropped",
              dropped);
  }
}

bool SeisServerState::firmwareRunning() const {
  return _flash.isEnabled() && _flash.hasPackets();
}

bool SeisServerState::flashPending() {
  if (!_flash.isEnabled()) return false;
  if (_flash.hasPackets()) return true;
  // Only the image file is left to ask about: that is a stat, not repeated
  // on every pass.
  const int64_t nowMs = nowMillis();
  if (isDueNow(nowMs, _nextFlashLookMs, kFlashLookMs)) {
    _flashImageSeen = _flash.isPending();
    _nextFlashLookMs = nowMs + kFlashLookMs;
  }
  return _flashImageSeen;
}

void SeisServerState::pollSettings() {
  _ssTimer.setLog(_log);
  // Most passes have no key due: they leave before the recorder id is
  // formatted and the queue is asked, which an idle pass does ~80 times a
  // second.
  if (!_ssTimer.isEnabled() || !_ssTimer.isDue()) return;
  copyRecorderId();
  if (_cmdList.hasPending(_recorderId)) return;
  std::unique_ptr<MorvathPacket> question = _ssTimer.nextRequestPacket();
  if (question == nullptr) return;
  char trace[MorvathPacket::kTraceSize];
  printMsg("\nNEW TIMER PACKET [%s]\n\n", question->toLongString(trace));
  _cmdList.add(std::move(question));
  if (!_ssTimer.takeSweepDone()) return;
  _ssFile.extract();
  const std::string path = _histogram.write(_ssFile, _log);
  if (path.empty()) return;
  if (_archive.isMonitorEnabled()) _archive.monitor().copyFile(path.c_str());
  // With the histogram archive off the table only feeds the monitor folder.
  if (!_histogram.isEnabled()) removeFile(path.c_str());
}

void SeisServerState::checkSettings() {
  const bool known = copyRecorderId();
  if (_settingsFetch == 1 && !_cmdList.hasFilePart(_recorderId)) {
    // A recorder without a station code has no folder for the file yet.
    if (known && isFetchableSerial()) _zenpoFiles->requestFile(*this, "/settings.ss", kZenpoSettings);
  } else {
    copySettingsToMonitor();
  }
}

bool SeisServerState::isFetchableSerial() const {
  return static_cast<int32_t>(recorderSerial()) <= kMaxFetchSerial;
}

uint32_t SeisServerState::recorderSerial() const {
  return _rw.getLastPeerId();
}

std::unique_ptr<MorvathPacket> SeisServerState::takeRequestPacket() {
  // Request files are claimed while a download runs too: their packets
  // wait here rather than as files that go stale.
  _requestFolders.loadRequestPackets(recorderSerial(), stationCode(), _requestPackets);
  std::deque<std::unique_ptr<MorvathPacket>>* from = &_requestPackets;
  if (_zenpoFiles->getState() != kZenpoIdle) {
    from = &_downloadRequests;
  } else {
    _downloadRequests.clear();  // of a download that has ended
    if (requestFileWaits()) return nullptr;
  }
  if (from->empty()) return nullptr;
  std::unique_ptr<MorvathPacket> pkt = std::move(from->front());
  from->pop_front();
  pkt->from = _sourceId;
  pkt->to = recorderSerial();
  return pkt;
}

bool SeisServerState::requestFileNext() const {
  return !_requestPackets.empty() && _requestPackets.front()->type == kPacketReqFile;
}

bool SeisServerState::requestFileWaits() {
  if (!requestFileNext() || !_zenpoFiles->earlierAnswersDue(this)) {
    _requestWaitLogged = false;
    return false;
  }
  if (!_requestWaitLogged) {
    const MorvathPacket& pkt = *_requestPackets.front();
    std::string name;
    if (pkt.payload != nullptr) {
      name.assign(reinterpret_cast<const char*>(pkt.payload.get()),
                  std::min<std::size_t>(pkt.payloadLen, kShownNameChars));
    }
    char shown[kShownNameChars + 1];
    printableCode(name.c_str(), shown, sizeof shown);
    Log::logf(_log, "SeisServerState, the request file's %s waits until the earlier requests' answers ended or "
              "expired; minutes go meanwhile", shown);
    _requestWaitLogged = true;
  }
  return true;
}

void SeisServerState::checkHistogramDue() {
  if (!_histogram.isEnabled() || _histogram.getMode() != 1) return;
  const time_t t = _histogram.isDue();
  if (t == 0 || !isFetchableSerial() || _gaps == nullptr) return;
  copyRecorderId();
  _gaps->pushReqHis(_recorderId, t, _log);
}

bool SeisServerState::sendQueuedCommand() {
  const time_t now = clockNowSeconds();
  copyRecorderId();
  if (_cmdList.pendingCount(_recorderId) <= 0) {
    _nextCommandCheck = now;  // an empty queue is looked at again in a later second
    return false;
  }
  _nextCommandCheck = now - kCommandRecheckBack;

  std::unique_ptr<MorvathPacket> pkt;
  // A transfer must not interleave with a download, nor with a reply file
  // going out, nor a restart command with a firmware run; they wait in
  // place, in order, while the other packets go past them.
  const unsigned hold = (_zenpoFiles->getState() != kZenpoIdle ? Upload::kHoldTransfers : 0u) |
                        (firmwareRunning() ? Upload::kHoldRestarts : 0u) |
                        (_sendParts.isSending() ? Upload::kHoldFileParts : 0u);
  if (hold != 0) {
    pkt = _cmdList.nextUnheldPacket(_recorderId, _seqNo, hold);
    if (pkt == nullptr) {
      noteHeldPacket(hold);
      return false;
    }
  } else {
    _packetHeld = false;
    pkt = _cmdList.nextPacket(_recorderId, _seqNo);
    if (pkt == nullptr) return false;
  }

  if (pkt->type == kPacketCommand && (payloadStarts(*pkt, "trigge") || payloadStarts(*pkt, "qftp"))) pkt->local = 1;
  if (pkt->local != 0) {
    pkt->seq = _seqNo;
    pkt->from = recorderSerial();
    pkt->to = _sourceId;
    char trace[MorvathPacket::kTraceSize];
    Log::logVerbose(_log, "%6d RF%s", 0, pkt->toLongString(trace));
    loopBack(*pkt);
    return true;
  }

  pkt->from = _sourceId;
  pkt->to = recorderSerial();
  std::string text;
  if (pkt->payload != nullptr && pkt->payloadLen > 0) {
    text.assign(reinterpret_cast<const char*>(pkt->payload.get()), pkt->payloadLen);
  }
  switch (pkt->type) {
    case kPacketReqFTim: {
      const time_t t = parseTimestamp(text.c_str());
      if (t <= 0) {
        Log::logf(_log, "SeisServerState.sendQueuedCommand(), REQFTIM without a time dropped: [%s]", text.c_str());
      } else {
        pushRequestGap(t);
      }
      break;
    }
    case kPacketReqFile:
      Log::logf(_log, "      REQUEST FILE     [%s]", text.c_str());
      _zenpoFiles->setResponseFile(text.c_str());
      break;
    case kPacketFilPart:
      sendUploadPart(*pkt);
      break;
    case kPacketStartSf: {
      char activity[kActivityTextSize];
      formatCut(activity, sizeof activity, "Start uploading: %s", pkt->describeStartFile());
      writeActivity(activity);
      if (writeQueued(*pkt)) _lastReceiveMs = millis32();
      break;
    }
    case kPacketCommand:
      if (writeQueued(*pkt) && text.find("reboot") != std::string::npos) {
        // The recorder goes away: the session ends with it.
        writeActivity(text.c_str());
        _state = kStateFinish;
      }
      break;
    default:
      writeQueued(*pkt);
      break;
  }
  if (_state != kStateFinish) _state = kStateReceive;
  return true;
}

void SeisServerState::noteHeldPacket(unsigned hold) {
  MorvathPacket* held = _cmdList.firstHeld(hold);
  // Once per download, not on every pass while it runs.
  if (held == nullptr || _packetHeld) return;
  _packetHeld = true;
  char trace[MorvathPacket::kTraceSize];
  Log::logf(_log, "PUSHBACK COMMAND PACKET [%s] isIdle=%d state=%d messageID=%d", held->toLongString(trace), 0,
            _state, held->type);
}

void SeisServerState::sendUploadPart(MorvathPacket& pkt) {
  if (pkt.payload == nullptr || pkt.payloadLen < 2) {
    Log::logf(_log, "SeisServerState.sendQueuedCommand(), FILPART of %d bytes has no part index: dropped",
              pkt.payloadLen);
    return;
  }
  const int index = getLe16(pkt.payload.get());
  if (index == 1) {
    _ssTimer.postpone(kUploadPollPauseSeconds);
  } else if (index % 10 == 0) {
    char activity[kActivityTextSize];
    formatCut(activity, sizeof activity, "%d kB", index / 2);
    writeActivity(activity);
  }
  const bool endPart = pkt.payloadLen == 2;
  _lastReceiveMs = millis32();  // a long upload must not trip the no-data watchdog
  if (!writeQueued(pkt) || !endPart) return;
  writeActivity(_cmdList.isFileLoaded() ? "upload complete" : "upload failed");
  if (sentFirmwareImage(_cmdList.getSentPath())) {
    _cmdList.addText("sampling 1");
    _cmdList.addText("sleep 5");
    _cmdList.addText("reboot");
  }
}

bool SeisServerState::writeQueued(MorvathPacket& pkt) {
  _seqNo = nextSequence(_seqNo);
  pkt.seq = _seqNo;
  if (_rw.write(pkt) == 1) return true;
  Log::logf(_log, "BAD send rw.send().  FINISH");
  _state = kStateFinish;
  return false;
}
