// Packet dispatch, the repeat filter and the acknowledgement step.

#include <cstring>

#include "server/SeisServerState.h"
#include "shared/Clock.h"
#include "shared/Log.h"
#include "shared/miniseed.h"

namespace {

constexpr int kAckWindowNewBuilds = 100;
constexpr int kLastBuildAckedAlways = 4558;
constexpr int kMaxRequestText = 99;  // REQFILE payloads of 1 to 99 bytes are requests
constexpr int kMaxFileNameAnswer = 69;
constexpr int kNoFileReportBytes = 9;  // a part 0 this short: the recorder has no such file
constexpr int kLagSettleSeconds = 40;

}  // namespace

int SeisServerState::getAckInterval() {
  return recorderBuild() > kLastBuildAckedAlways ? kAckWindowNewBuilds : 1;
}

int SeisServerState::ack(bool acknowledge, int window) {
  return acknowledgePacket(_rx.from, _rx.seq, acknowledge, window);
}

int SeisServerState::acknowledgePacket(uint32_t from, uint8_t seq, bool acknowledge, int window) {
  if (!acknowledge) return _lastAckSeq % 3 == 0 ? kStateIdle : kStateReceive;
  _tx.setHeader(kPacketAck, _sourceId, from, seq);
  _lastAckSeq = seq;
  _lastSeq = seq;
  const bool due = seq == 0 || window <= 1 || seq % window == 0;
  if (due && send() == kStateFinish) return kStateFinish;
  return seq % 3 == 0 ? kStateIdle : kStateReceive;
}

void SeisServerState::store(MorvathPacket& packet) {
  // Before the first handled packet of a link nothing can be a repeat,
  // whatever its number.
  if (_lastSeq >= 0 && packet.seq == _lastAckSeq && packet.local == 0) {
    Log::logf(_log, "REPEAT PACKET skipped %d\n", packet.seq);
    return;
  }
  if (packet.type == kPacketTrigger) {
    storeTrigger(&packet);
  } else if (packet.type == kPacketMinSeed) {
    storeMiniseed(packet);
  } else if (_log != nullptr) {
    _log->println("Unknown packet in store()");
  }
}

int SeisServerState::processPacket(bool received) {
  _handlingLooped = !received;
  const uint8_t seq = _rx.seq;
  int next = kStateReceive;
  switch (_rx.type) {
    case kPacketTrigger:
    case kPacketMinSeed:
      if (received && _lastSeq >= 0) {
        const uint8_t expected = nextSequence(static_cast<uint8_t>(_lastSeq));
        if (seq != expected) Log::logf(_log, "Why seqNo==%d and not %d?", seq, expected);
      }
      store(_rx);
      next = ack(received, getAckInterval());
      break;
    case kPacketRspFNam:
      next = ack(received, 1);
      handleFileName();
      break;
    case kPacketReqFile:
      if (_rx.payloadLen >= 1 && _rx.payloadLen <= kMaxRequestText && _rx.payload != nullptr) {
        char text[kMaxRequestText + 1] = {};
        std::memcpy(text, _rx.payload.get(), _rx.payloadLen);
        if (text[0] != '\0') requestFromRecorder(text);
        next = kStateReceive;
      } else {
        next = ack(received, 1);
      }
      break;
    case kPacketFilPart:
      next = ack(received, getAckInterval());
      handleFilePart();
      break;
    case kPacketCommand: {
      char text[kCommandTextBytes + 1] = {};
      const int n = _rx.payloadLen < kCommandTextBytes ? _rx.payloadLen : kCommandTextBytes;
      if (n > 0 && _rx.payload != nullptr) std::memcpy(text, _rx.payload.get(), static_cast<std::size_t>(n));
      next = handleCommand(text);
      if (received) _lastSeq = _lastAckSeq;
      _cmdList.setAcknowledged();
      break;
    }
    case kPacketFlash:
      // Recorders do not send firmware; such a packet is dropped unanswered.
      next = kStateReceive;
      break;
    case kPacketBadPakt:
      Log::logf(_log, "Bad Packet. Sending NACK");
      _tx.setHeader(kPacketNack, _sourceId, _rx.from, seq);
      if (received) {
        _lastAckSeq = seq;
        _lastSeq = seq;
      }
      next = kStateSend;
      break;
    case kPacketIdentif:
      next = kStateReceive;
      break;
    case kPacketIdenNl:
      resetDownloads();
      next = kStateLinkInit;
      break;
    case kPacketLinkIn:
      Log::logf(_log, "Unexpected LINK_INIT.  Resetting.");
      resetDownloads();
      next = kStateInitIdentify;
      break;
    case kPacketNack:
      _seqNo = prevSequence(seq);
      Log::logf(_log, "NACK BACKTRACK.  set _seqNo=%d", _seqNo);
      next = kStateReceive;
      break;
    case kPacketAck:
      _cmdList.acknowledge(seq);
      next = kStateIdle;
      break;
    default:
      Log::logf(_log, "UNKNOWN(%02x)", _rx.type);
      next = ack(received, 1);
      break;
  }
  _handlingLooped = false;
  return _state = next;
}

void SeisServerState::handleFileName() {
  const int n = _rx.payloadLen;
  if (n == 0 || _rx.payload == nullptr || !awaitingFileName()) return;
  if (n > kMaxFileNameAnswer) {
    Log::logVerbose(_log, "RESPONSE_FILE_NAME too long! payloadLen=%d", n);
    return;
  }
  char text[kMaxFileNameAnswer + 1] = {};
  std::memcpy(text, _rx.payload.get(), static_cast<std::size_t>(n));
  if (std::strcmp(text, "no sd card") == 0 || std::strcmp(text, "No SD Card") == 0) {
    downloadFailed("no sd card");
  } else if (std::strcmp(text, "null") == 0) {
    downloadFailed("no file");
  } else {
    takeFileName(text);
  }
}

void SeisServerState::handleFilePart() {
  FilePart part;
  if (!_rx.getFilePart(part)) {
    Log::logf(_log, "process RESPONSE_FILE FALSE!");
    return;
  }
  if (part.index == 0 && part.length <= kNoFileReportBytes) {
    // A report owed to a request no longer awaited leaves the download alone.
    if (takeNoFileReport(part)) downloadFailed("no file");
  } else {

    // Only a minute download carries MiniSEED: the channel of any other
    // file (a settings file, a histogram) would rename the station's
    // channels.
    if (part.index != 0 && isMinuteDownload()) {
      const RecordSpan span = recordSpanAt(part.data, part.length);
      char channel[4];
      if (span.isRecord && recordChannel(part.data, part.length, channel)) registerChannel(channel);
    }
    storeFilePart(part, _rx.payloadLen - 2);
  }
  if (part.length > 511) monitorPacket(_rx);
}

void SeisServerState::storeMiniseed(MorvathPacket& packet) {
  const int ok = addToArchive(packet);
  if (_writeThrough) archiveWriteOnly();
  const time_t now = clockNowSeconds();
  if (_firstRecordStored == 0 && (now - _loopStart < kLagSettleSeconds || _lag == kLagUnknown)) {
    _lag = static_cast<int>(now - packet.getEndHpTime() / 1000000);
    if (_lag > 20) Log::logf(_log, "setLag=%ld", static_cast<long>(_lag));
  }
  updateMirrorIdentity(packet);
  if (ok != 0) {
    sessionStart();
    _firstRecordStored = 1;
  }
  // After the start, which loads the mirror and reads this station's
  // backfill switch. Until the mirror gives the live channels (its first
  // minutes on this hub, or a mirror not written yet) a live record counts
  // as one: else the records a kill left unwritten would never be asked
  // for again.
  const bool liveRecord = ok != 0 && !_handlingLooped && _sessionStarted != 0;
  const bool telemetered = _archive.getTeleMask() > 0 || (liveRecord && !_ssFile.givesTeleChannels());
  if (telemetered && _doBackfill != 0) _archive.addRestartGap(packet);
}
