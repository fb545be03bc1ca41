#include "link/PacketReaderWriter.h"

#include <cstdio>
#include <cstring>
#include <utility>

#include "shared/Clock.h"
#include "shared/IO.h"
#include "shared/Log.h"
#include "shared/calendar.h"
#include "shared/files.h"
#include "shared/fixedText.h"
#include "shared/folders.h"
#include "shared/milliseconds.h"
#include "shared/miniseedLog.h"
#include "shared/printing.h"

namespace {

// Waiting for a frame: up to 500 looks at the ring, about 2 s.
constexpr int kWaitPasses = 500;
constexpr int kWaitPassMicros = 4005;
// Scanning for the header byte: up to 20 rounds, about 0.6 s.
constexpr int kScanRounds = 20;
constexpr int kScanRoundMicros = 30007;
// Reading the rest of the header: four reads, then one more after a pause.
constexpr int kHeadAttempts = 4;
constexpr int kHeadPauseMicros = 400000;

// The four bytes "cfun" of a 3G modem's greeting, read as a sender id.
constexpr uint32_t kModemGreetingId = 0x6E756663;

}  // namespace

PacketReaderWriter::PacketReaderWriter() = default;

PacketReaderWriter::~PacketReaderWriter() = default;

void PacketReaderWriter::init(uint32_t ownId, IO* io, Log* log) {
  _ownId = ownId;
  _io = io;
  _log = log;
  if (io == nullptr) Log::logf(log, "NULL io in PacketReaderWriter.init()");
}

int PacketReaderWriter::read(MorvathPacket& pkt, bool blocking) {
  if (_io == nullptr) {
    Log::logf(_log, "NULL io in PacketReaderWriter.read");
    return 0;
  }
  for (int pass = 0; pass < kWaitPasses; ++pass) {
    const int waiting = _io->available();
    if (waiting <= 0 && !blocking) return 2;
    if (waiting >= kFrameHeaderSize) break;
    sleepMicros(kWaitPassMicros);
  }

  // Everything is read into the scratch packet: the caller's packet keeps
  // the ids and sequence number of the last good frame, which the session
  // needs to judge the recorder's resend of a frame that went wrong.
  MorvathPacket& got = _scratch;
  got.clearPayload();
  if (!receiveHead(got) || !receivePayload(got)) {
    _io->flush();  // the rest of a broken frame must not be read as a new one
    pkt.type = kPacketBadPakt;
    return 0;
  }

  ++_readCount;
  if (_log != nullptr) _log->setId(got.from);
  int level = _log != nullptr ? _log->getVerbose() : 0;
  if (level > 2) level = 2;
  if (level < -1) level = -1;
  _traceText[0] = '\0';
  if (_log != nullptr) {
    got.toString(_traceText, level);
    if (_traceText[0] != '\0') {
      if (level > 0) {
        Log::logVerbose(_log, "%6d R %s", static_cast<int>(_readCount), _traceText);
      } else {
        Log::logf(_log, "R %s", _traceText);
      }
    }
  }

  const uint32_t computed = got.computeCheck();
  if (computed != got.check) {
    if (_log == nullptr) got.toString(_traceText, level);
    Log::logf(_log, "BAD MORVATH XOR32 in above packet");
    msLogPrint(_traceText);
    msLogPrint("BAD MORVATH XOR32");
    return 0;
  }
  if (got.type == 0) printMsg("HUH? %u=%u\n", computed, got.check);

  completeNil(got);
  _lastPeerId = got.from;
  pkt = std::move(got);
  return 1;
}

bool PacketReaderWriter::receiveHead(MorvathPacket& pkt) {
  // Find the header byte, dropping whatever comes before it. The ring is
  // taken as its consumer, one byte at a time, never more than it held when
  // a round began.
  int round = 0;
  while (round < kScanRounds) {
    const uint32_t held = _io->held();
    int dropped = 0;
    bool found = false;
    for (uint32_t i = 0; i < held; ++i) {
      uint8_t b = 0;
      if (!_io->take(&b)) break;
      if (b == kFrameHeaderByte) {
        found = true;
        break;
      }
      ++dropped;
    }
    if (found) {
      if (dropped > 0) {
        Log::logf(_log, "Skipping bad bytes (%d).  %d bad bytes. avail=%d", round, dropped,
                  _io->available());
      }
      ++round;
      break;
    }
    ++round;
    sleepMicros(kScanRoundMicros);
  }
  // After the last round the header is read all the same: the sender id and
  // the check will tell whether it was one.

  _headerBuf[0] = kFrameHeaderByte;
  int have = 1;
  bool whole = false;
  for (int attempt = 1; attempt <= kHeadAttempts; ++attempt) {
    const int n = _io->readWait(_headerBuf + have, kFrameHeaderSize - have);
    if (n > 0) {
      have += n;
      _bytesReceived += static_cast<uint32_t>(n);
    }
    if (have >= kFrameHeaderSize) {
      whole = true;
      break;
    }
    Log::logf(_log, "HEAD READ COUNTER=%d N=%d", attempt, have);
  }
  if (!whole) {
    if (_io->getLastError() != 0) {
      Log::logf(_log, "PacketReaderWriter.receiveHead() errno=%d", _io->getLastError());
      return false;
    }
    Log::logf(_log, "%6d INCOMPLETE READ only %d out of %d bytes. ii=%d",
              static_cast<int>(_readCount), have, kFrameHeaderSize, round);
    sleepMicros(kHeadPauseMicros);
    const int n = _io->readWait(_headerBuf + have, kFrameHeaderSize - have);
    if (n > 0) {
      have += n;
      _bytesReceived += static_cast<uint32_t>(n);
    }
    if (have != kFrameHeaderSize) {
      Log::logf(_log, "%6d NOT ENOUGH HEADER BYTES... numbytes= %d < %d",
                static_cast<int>(_readCount), have, kFrameHeaderSize);
      return false;
    }
  } else if (_io->getLastError() != 0) {
    Log::logf(_log, "PacketReaderWriter.receiveHead() errno=%d", _io->getLastError());
    return false;
  }

  pkt.decodeHeader(_headerBuf);
  if (!isRecorderId(pkt.from)) {
    printMsg("bad station id = %u (%8x)\n", pkt.from, pkt.from);
    Log::logf(_log, "bad station id = %u (%8x)", pkt.from, pkt.from);
    if (pkt.from == kModemGreetingId) {
      Log::logf(_log, "You may be using \"Telemetry->Device: 3G Modem.\"  Set it to \"Serial\"");
    }
    return false;
  }
  return true;
}

bool PacketReaderWriter::receivePayload(MorvathPacket& pkt) {
  if (pkt.payloadLen == 0) {
    uint8_t checkBytes[kFrameCheckSize];
    const int n = _io->readWait(checkBytes, kFrameCheckSize);
    if (n > 0) _bytesReceived += static_cast<uint32_t>(n);
    if (n != kFrameCheckSize) {
      Log::logf(_log, "Bad XOR length n=%d", n);
      return false;
    }
    pkt.check = getLe32(checkBytes);
    return true;
  }
  if (pkt.payloadLen > kMaxPayload) {
    Log::logf(_log, "PacketReaderWriter.receivePayload() payloadLen=%d this BAD", pkt.payloadLen);
    return false;
  }
  const int want = pkt.payloadLen + kFrameCheckSize;
  const int n = _io->readWait(_payloadBuf, want);
  if (n < 0) {
    Log::logf(_log, "read n=%d.  Error reading", n);
    return false;
  }
  _bytesReceived += static_cast<uint32_t>(n);
  if (n != want) {
    Log::logf(_log, "BAD receivePayload.  p.payloadLen=%d n=%d", pkt.payloadLen, n);
    return false;
  }
  uint8_t* dst = pkt.allocPayload();
  if (dst == nullptr) return false;  // cannot happen for a length of 1 to kMaxPayload
  std::memcpy(dst, _payloadBuf, pkt.payloadLen);
  pkt.check = getLe32(_payloadBuf + pkt.payloadLen);
  return true;
}

void PacketReaderWriter::completeNil(MorvathPacket& pkt) const {
  // A recorder answers a query for an unset key with a bare "nil"; the
  // session needs to know which key it was.
  if (pkt.type != kPacketCommand || pkt.payloadLen <= 2 || pkt.payload == nullptr) return;
  if (std::memcmp(pkt.payload.get(), "nil", 3) != 0) return;
  if (std::strlen(_lastQueryKey) < 2) return;
  char answer[kQueryKeySize + 8];
  formatCut(answer, sizeof answer, "%s=nil", _lastQueryKey);
  const int n = static_cast<int>(std::strlen(answer)) + 1;  // the zero byte goes with it
  uint8_t* dst = pkt.allocPayload(n);
  if (dst != nullptr) std::memcpy(dst, answer, static_cast<std::size_t>(n));
}

void PacketReaderWriter::rememberQueryKey(const MorvathPacket& pkt) {
  if (pkt.type != kPacketCommand || pkt.payloadLen < 3 || pkt.payloadLen > 31 ||
      pkt.payload == nullptr) {
    return;
  }
  const char* p = reinterpret_cast<const char*>(pkt.payload.get());
  const std::size_t len = pkt.payloadLen;
  // The rules go in this order and the last one that applies decides.
  if (len > 4 && std::memcmp(p, "dummy", 5) == 0) _lastQueryKey[0] = '\0';
  auto keep = [this](const char* from, std::size_t n) {
    if (n > kQueryKeySize - 1) n = kQueryKeySize - 1;
    std::memcpy(_lastQueryKey, from, n);
    _lastQueryKey[n] = '\0';
  };
  if (p[0] == '?') keep(p + 2, len - 2);  // "? gain" asks for gain
  const void* equals = std::memchr(p, '=', len);
  if (equals != nullptr) keep(p, static_cast<std::size_t>(static_cast<const char*>(equals) - p));
}

int PacketReaderWriter::write(MorvathPacket& pkt) {
  if (_io == nullptr) {
    Log::logf(_log, "io is NULL in PacketReaderWriter.write");
    return 0;
  }
  pkt.from = _ownId;
  pkt.to = _lastPeerId;
  if (pkt.payloadLen > kMaxPayload) return 0;
  if (pkt.payloadLen > 0 && pkt.payload == nullptr) {
    Log::logf(_log, "PacketReaderWriter.write(), payloadLen=%d but no payload", pkt.payloadLen);
    return 0;
  }

  // Field by field, little-endian, whatever the host's struct layout.
  const int total = pkt.payloadLen + kFrameOverhead;
  uint8_t head[kFrameHeaderSize];
  pkt.encodeHeader(head);
  std::memcpy(_frameBuf, head, sizeof head);
  if (pkt.payloadLen > 0) std::memcpy(_frameBuf + kFrameHeaderSize, pkt.payload.get(), pkt.payloadLen);
  pkt.check = pkt.computeCheck();
  putLe32(_frameBuf + kFrameHeaderSize + pkt.payloadLen, pkt.check);

  // A transport may take part of a frame; the rest follows until the whole
  // frame is out, so the recorder never sees half a frame followed by the
  // next one.
  int sent = 0;
  while (sent < total) {
    const int n = _io->write(_frameBuf + sent, total - sent);
    if (n <= 0) {
      printMsg("packetreaderwriter write result = %d\n", 0);
      return 0;
    }
    sent += n < total - sent ? n : total - sent;
  }

  const time_t now = clockNowSeconds();
  tm nowHour;
  gmtimeSafe(&nowHour, now);
  tm prevHour = nowHour;
  if (_prevWriteTime != 0) gmtimeSafe(&prevHour, _prevWriteTime);
  if ((_prevWriteTime == 0 || prevHour.tm_hour != nowHour.tm_hour) && _bytesSent != 0) {
    writeHourlyLine(prevHour);
  }
  _bytesSent += static_cast<uint32_t>(total);
  ++_writeCount;
  _prevWriteTime = now;

  if (_log != nullptr) {
    if (_log->getVerbose() != 0 || _writeCount % 50 == 0) {
      pkt.toLongString(_traceText);
      Log::logVerbose(_log, "%6d S %s", static_cast<int>(_writeCount), _traceText);
    } else {
      pkt.toShortString(_traceText);
      Log::logf(_log, "S %s", _traceText);
    }
  }
  rememberQueryKey(pkt);
  return 1;
}

int PacketReaderWriter::writeSimple(uint8_t type, uint32_t to, uint8_t seq) {
  MorvathPacket pkt;
  pkt.setHeader(type, _ownId, to, seq);
  return write(pkt);
}

int PacketReaderWriter::writeIdentify(uint32_t to) {
  return writeSimple(kPacketIdentif, to, 0);
}

void PacketReaderWriter::disconnect() {
  if (_io == nullptr) return;
  Log::logf(_log, "disconnect");
  _io->close();
}

void PacketReaderWriter::writeHourlyLine(const tm& hour) {
  if (_log != nullptr) {
    formatCut(_traceText, sizeof _traceText, "%ssendreceive.%04d%02d.%s.csv", _log->getLogDir(),
              hour.tm_year + 1900, hour.tm_mon + 1, _log->getName());
    // Other programs read these files: mode 0666 whatever the umask.
    FILE* f = fopenForWrite(_traceText, true);
    if (f == nullptr) {
      makeDirs(_traceText, false);  // the Log may not have made its folder yet
      f = fopenForWrite(_traceText, true);
    }
    if (f != nullptr) {
      std::fprintf(f, "%04d-%02d-%02d %02d:00,%s,%s,%lu,%lu\n", hour.tm_year + 1900,
                   hour.tm_mon + 1, hour.tm_mday, hour.tm_hour, _log->getName(), _io->getName(),
                   static_cast<unsigned long>(_bytesSent),
                   static_cast<unsigned long>(_bytesReceived));
      std::fclose(f);
    } else {
      Log::logf(_log, "PacketReaderWriter.writeHourlyLine(), cannot open %s", _traceText);
    }
  }
  // The hour is over either way: a lost line must not add to the next one.
  _bytesSent = 0;
  _bytesReceived = 0;
}
