// The run loop and the link states: handshake, RECEIVE, SEND, FINISH, and
// the keep-alive, watchdog and periodic work around them.

#include <cstdio>
#include <cstring>

#include "server/QhProps.h"
#include "server/Ring.h"
#include "server/WaveZipJob.h"
#include "server/SeisServerState.h"
#include "server/hubMain.h"
#include "server/hubStartup.h"
#include "server/sessionRegistry.h"
#include "shared/Clock.h"
#include "shared/IO.h"
#include "shared/Log.h"
#include "shared/dueTime.h"
#include "shared/files.h"
#include "shared/fixedText.h"
#include "shared/hubGlobals.h"
#include "shared/hubKeys.h"
#include "shared/milliseconds.h"
#include "shared/printing.h"
#include "shared/userFolders.h"

namespace {

constexpr int kQuietLogSeconds = 5;
constexpr int kQuietLogSecondsSilent = 120;  // when the Log's verbosity is -1
constexpr int kTavorinAliveSeconds = 20;
constexpr int kMonitorSettingsSeconds = 15;
constexpr std::size_t kRequestNameChars = 255;
constexpr time_t kWavePurgeEverySeconds = 3600;  // stale wave zips leave the download folder

}  // namespace

void SeisServerState::run() {
  // A session that starts while the hub closes is not asked to write: it
  // writes each record before acknowledging it.
  if (registerSession(this)) _writeThrough = true;
  Log::logf(_log, "LOOP START   %s", _io != nullptr ? _io->getName() : "");
  _noReplyCounter = 0;
  const time_t now = clockNowSeconds();
  _loopStart = now;
  _lastPeriodic = now;
  _lastKeepAlive = now;
  while (runPass()) {
  }
  unregisterSession(this);
}

bool SeisServerState::runPass() {
  if (takeFlushRequest(this)) {
    // Shutdown: from now on every record is written as soon as it is stored.
    _writeThrough = true;
    writeBufferedRecords();
    flushDone(this);
  }
  const int waiting = _io != nullptr ? _io->available() : 0;
  if (waiting == 0 && _state != kStateProcess) sleepMicros(kPacePassMicros);

  if (_log != nullptr) {
    const int limit = _log->getVerbose() == -1 ? kQuietLogSecondsSilent : kQuietLogSeconds;
    const int quiet = _log->secondsSinceLastLine();
    if (quiet > limit) {
      Log::logf(_log, "Nothing Logged in %d seconds _state=%d", quiet, _state);
      _lastLinkError = clockNowSeconds();
    }
  }
  // The keep-alive belongs to a link at rest: a packet waiting in PROCESS or
  // SEND, or a handshake, must not be overwritten by it.
  const bool atRest = _state == kStateReceive || _state == kStateIdle;
  // Silence is measured on the monotonic clock, so a step of the wall clock
  // either way ends no link. Unsigned: the millisecond clock wraps.
  const uint32_t silentMs = millis32() - _lastReceiveMs;
  // A silent link finishes (in the switch below) unless a keep-alive is due.
  // Bytes waiting are no silence: the session was busy with the hub's own
  // work, and they are read before the link is judged.
  if (_noDataTimeoutMs >= 0 && silentMs > static_cast<uint32_t>(_noDataTimeoutMs) && waiting <= 0) {
    _state = kStateFinish;
  }
  const time_t now = clockNowSeconds();
  if (atRest && hasElapsed(now, _lastKeepAlive, kKeepAliveSeconds + 1) && static_cast<int32_t>(_lastReadFrom) > 0) {
    _state = keepAlive();
    _lastKeepAlive = now;
  }

  switch (_state) {
    case kStateInitIdentify:
      _state = connect();
      break;
    case kStateLinkInit:
      _state = linkInit();
      break;
    case kStateReceive:
      _state = receive();
      break;
    case kStateProcess:
      _state = processPacket(true);
      break;
    case kStateProcessLooped:
      _state = processPacket(false);
      break;
    case kStateIdle:
      _state = idle();
      break;
    case kStateSend:
      _state = send();
      break;
    case kStateFinish:
      finish();
      logText("loop end");
      return false;
    default:
      // IDENTIFY has no handler either: it is never entered.
      _state = kStateFinish;
      if (_log != nullptr) _log->println("Unknown state. FINISH.");
      return true;
  }
  if (_state == kStateProcess) return true;  // the packet just read is handled at once

  if (hasElapsed(clockNowSeconds(), _lastPeriodic, kPeriodicSeconds + 1)) periodicWork();  // more than 5 s
  return true;
}

void SeisServerState::periodicWork() {
  const time_t now = clockNowSeconds();
  _archive.retryHeldDownloads();  // downloads whose minute the zip worker held
  if (gapCheckDue(now)) checkForGapRequest();
  if (_props != nullptr) {
    const int ring = _props->getInt(hubKey::kRingEnabled, 0);
    if (_props->isChanged(_propsTime)) reloadProperties(ring);
    if (_props->getInt(hubKey::kSerialEnabled, 1) != 1 && _io != nullptr && _io->getIoKind() == kIoKindSerial) {
      _state = kStateFinish;
    }
  }
  if (runMode == kRunModeTavorin) checkTavorinAlive();
  if (hasElapsed(now, _lastWavePurge, kWavePurgeEverySeconds)) {
    purgeWaveZips(downloadDir, now - kWaveZipKeepSeconds);
    _lastWavePurge = now;
  }
  _lastPeriodic = clockNowSeconds();
  writeMonitorSettings();
}

bool SeisServerState::gapCheckDue(time_t now) const {
  // A last check in the future means the clock went back: due at once.
  return hasElapsed(now, _lastGapCheck, 1);
}

void SeisServerState::reloadProperties(int ring) {
  _props->reload();
  const int ring2 = _props->getInt(hubKey::kRingEnabled, ring == 1 ? 1 : 0);
  if (ring2 == 1) {
    hubRing.setLog(_log);
    hubRing.start();
  } else {
    hubRing.stop();
  }
  init(_io, _props, _gaps, _log);
  // Only a link at rest goes back to RECEIVE: a packet waiting to be sent,
  // a finish or a handshake stays as it is.
  if (_state == kStateReceive || _state == kStateIdle) _state = kStateReceive;
}

int SeisServerState::keepAlive() {
  // Acknowledges again the last packet the acknowledgement step handled (or,
  // before any, the last frame read), without moving the repeat reference:
  // the keep-alive never makes a later packet look like a repeat.
  const uint8_t seq = _lastSeq >= 0 ? _lastAckSeq : _lastReadSeq;
  _tx.setHeader(kPacketAck, _sourceId, _lastReadFrom, seq);
  if (send() == kStateFinish) return kStateFinish;
  return seq % 3 == 0 ? kStateIdle : kStateReceive;
}

int SeisServerState::connect() {
  if (_state == kStateFinish) return kStateFinish;
  const int written = _rw.writeIdentify(_rw.getLastPeerId());
  resetLinkState();
  if (written != 1) {
    Log::logf(_log, "Connect send failed.  Calling FINISH");
    return _state = kStateFinish;
  }
  int waiting = _io->available();
  for (int i = 0; i < kIdentifyWaits && waiting <= kIdentifyMinBytes; ++i) {
    if (waiting < 0) {
      Log::logf(_log, "BAD INIT_IDENTIFY calling FINISH");
      return _state = kStateFinish;
    }
    sleepMicros(kIdentifyWaitMicros);
    waiting = _io->available();
  }
  if (waiting <= kIdentifyMinBytes) {
    if (waiting < 0) {
      Log::logf(_log, "Bad INIT_IDENTIFY 2 avail<0,  Calling FINISH");
      return _state = kStateFinish;
    }
    ++_noReplyCounter;
    if (_noReplyCounter >= kNoReplyLimit) {
      _state = kStateFinish;
      Log::logf(_log, "noreplycounter>=5  Calling FINISH");
    } else {
      _state = kStateInitIdentify;
      sleepMicros(1000);
    }
    return _state;
  }

  if (_rw.read(_rx, true) != 1) {
    if (_log != nullptr) _log->println("Connect receive failed.  Calling FINISH");
    return _state = kStateFinish;
  }
  _lastReadFrom = _rx.from;
  _lastReadSeq = _rx.seq;
  if (_rx.type == kPacketIdentif || _rx.type == kPacketIdenNl) {
    copyRecorderId();
    if (_log != nullptr) _log->setName(_recorderId);
    Log::logf(_log, "Init_Identify. Connected: %s", _io->getName());
    _state = kStateLinkInit;
    sleepMicros(1000000);
    _noReplyCounter = 0;
    return kStateLinkInit;
  }
  // The recorder is streaming already: its packet is handled like any other,
  // stored and acknowledged, and the session goes on without LINK_INIT.
  _lastLinkError = clockNowSeconds();
  Log::logf(_log, "Got different packet %s", _rx.typeName());
  return _state = kStateProcess;
}

int SeisServerState::linkInit() {
  resetLinkState();
  if (_rw.writeSimple(kPacketLinkIn, _rx.from, 0) != 1) {
    Log::logf(_log, "Send LINK_INIT failed.  FINISH");
    return _state = kStateFinish;
  }
  if (_rw.read(_rx, true) != 1) {
    Log::logf(_log, "Reply to LINK_INIT failed.  Calling FINISH");
    return _state = kStateFinish;
  }
  _lastReadFrom = _rx.from;
  _lastReadSeq = _rx.seq;
  // A recorder that answers with a record has sent data: it is stored and
  // acknowledged like any other.
  if (_rx.type == kPacketMinSeed || _rx.type == kPacketTrigger) {
    _lastReceiveMs = millis32();
    return _state = kStateProcess;
  }
  return _state = kStateReceive;
}

int SeisServerState::receive() {
  const int waiting = _io->available();
  if (waiting < 0) {
    Log::logf(_log, "read available < 0.  FINISH");
    return _state = kStateFinish;
  }
  // What is waiting is read before the link is judged silent: the time the
  // session spent in the hub's own work is not the recorder's silence.
  const uint8_t expected = nextSequence(_rx.seq);
  const int result = waiting > 0 ? _rw.read(_rx, false) : 2;
  if (result == 1) {
    _lastReceiveMs = millis32();
    _lastReadFrom = _rx.from;
    _lastReadSeq = _rx.seq;
    return _state = kStateProcess;
  }
  if (result == 0) {
    _lastLinkError = clockNowSeconds();
    Log::logf(_log, "BAD rw.receive(). seqNo=%d", expected);
    sendStreamCmd(4);
    if (_log != nullptr && _log->getVerbose() >= 0) _log->setVerbose(2);
  } else if (result != 2) {
    Log::logf(_log, "IMPOSSIBLE RESPONSE TO read() = %d", result);
  } else if (waiting > 0) {
    std::fputs("NOBYTES\n", stdout);
  }
  const int silence = static_cast<int>((millis32() - _lastReceiveMs) / 1000);
  if (silence > _receiveDeltaSecs) {
    Log::logf(_log, "receiveDeltaSecs timeout: %dsecs.  FINISH", silence);
    return _state = kStateFinish;
  }
  return _state = kStateIdle;
}

int SeisServerState::send() {
  if (_tx.type == kPacketReqFile) {
    if (_tx.payloadLen == 0) {
      Log::logf(_log, "ZERO LENGTH Request File!");
      return _state = kStateReceive;
    }
    char name[kRequestNameChars + 1] = {};
    if (_tx.payload != nullptr) {
      const std::size_t n = _tx.payloadLen < kRequestNameChars ? _tx.payloadLen : kRequestNameChars;
      std::memcpy(name, _tx.payload.get(), n);
    }
    // An idle manager awaits the answer; a running download keeps its own
    // name (its request is the only one that leaves while it runs).
    expectDownload(name);
  }
  if (_rw.write(_tx) != 1) {
    Log::logf(_log, "BAD send rw.send().  FINISH");
    return _state = kStateFinish;
  }
  // A long file transfer must not trip the watchdogs. The next part comes
  // from the idle state, so the written part is not written again.
  if (_tx.type == kPacketFilPart) _lastReceiveMs = millis32();
  return _state = kStateReceive;
}

void SeisServerState::finish() {
  if (_doBackfill == 0) dropBackfills();
  _cmdList.clear();
  resetDownloads();
  writeActivity("closed");
  // Every acknowledged record reaches its minute file, and the minutes are
  // finished now rather than by a later session.
  archiveFinish();
  _rw.disconnect();
  copyRecorderId();
  _siteFolder.removeMarker(stationCode(), networkCode(), _lastReadFrom, _log);
  if (_io != nullptr && _io->getIoKind() == kIoKindSerial && _log != nullptr) {
    _log->println("\nSLEEP BEFORE FINISH");
  }
  printMsg("FINISH\n\n");
}

void SeisServerState::sendStreamCmd(int n) {
  char text[20];
  formatCut(text, sizeof text, "stream %d", n);
  if (_cmdList.contains(text)) {
    Log::logf(_log, "skipped adding: [%s]", text);
    return;
  }
  restartTriggerInterval();
  _cmdList.addText("sleep 10");
  _cmdList.addText(text);
  Log::logf(_log, "added: [%s]", text);
}

void SeisServerState::checkTavorinAlive() {
  char path[150];
  formatCut(path, sizeof path, "%s/tavorin/log/tavorin.alive", lxsuiteRoot);
  const long age = static_cast<long>(clockNowSeconds() - fileMtime(path));
  if (age <= kTavorinAliveSeconds) return;
  Log::logf(_log, "Tavorin [%s] not running (%d secs). FINISH", path, static_cast<int>(age));
  // The process ends: every session's buffered records go to their minute
  // files first, this one's on this thread.
  flushLiveSessions(kShutdownFlushMicros, this);
  if (_log != nullptr) saveBeforeExit(_log, _gaps);
  char why[sizeof path + 40];
  formatCut(why, sizeof why, "Tavorin [%s] not running (%d secs)", path, static_cast<int>(age));
  endProcess(0, why);
}

void SeisServerState::writeMonitorSettings() {
  if (!isMonitorEnabled() || stationCode()[0] == '\0') return;
  const time_t now = clockNowSeconds();
  // 15 s is the longest this wait is ever set ahead.
  if (!isDueNow(now, _nextSettingsWrite, kMonitorSettingsSeconds)) return;
  copyRecorderId();
  writeMirrorToMonitor();
  _nextSettingsWrite = now + kMonitorSettingsSeconds;
}
