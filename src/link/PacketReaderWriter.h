#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "link/MorvathPacket.h"
#include "link/linkFrame.h"

class IO;
class Log;

// Moves link packets between a session and its transport. Reading finds the
// next header byte in the transport's ring, reads header, payload and check,
// and hands over only a good packet. Writing stamps this hub's id and the id
// of the peer last heard from into the packet and sends the whole frame.
// Both write "R"/"S" trace lines to the session's Log, and writing keeps the
// hourly byte counts file "<logDir>sendreceive.YYYYMM.<log name>.csv".
//
// Only the session's thread calls this object; the transport's read thread
// fills the ring meanwhile. Every failure logs its own line on the Log.
class PacketReaderWriter {
 public:
  static constexpr std::size_t kTraceTextSize = 600;  // trace lines and the CSV path
  static constexpr std::size_t kQueryKeySize = 32;    // 30 characters are ever kept

  PacketReaderWriter();
  virtual ~PacketReaderWriter();
  PacketReaderWriter(const PacketReaderWriter&) = delete;
  PacketReaderWriter& operator=(const PacketReaderWriter&) = delete;

  // io and log are borrowed and must outlive their use here; either may be
  // null (nothing is then read or written, or logged).
  void init(uint32_t ownId, IO* io, Log* log);

  // 1: a good packet was read and is now in pkt. 2: not blocking and no byte
  // waiting. 0: failure; pkt keeps the last good packet, marked BADPAKT when
  // the frame was broken (the transport is then emptied), untouched when
  // only its check was wrong (the bytes behind it stay for the next read).
  int read(MorvathPacket& pkt, bool blocking);
  // 1 when the whole frame went out. Sets pkt's from (ownId), to (the last
  // peer) and check. 0 for a payload over kMaxPayload (nothing sent) or when
  // the transport failed.
  int write(MorvathPacket& pkt);
  // A header-only packet; its `to` is replaced by the last peer like any other.
  int writeSimple(uint8_t type, uint32_t to, uint8_t seq);
  int writeIdentify(uint32_t to);  // IDENTIF, seq 0
  // Logs "disconnect" and closes the transport.
  void disconnect();

  uint32_t getOwnId() const { return _ownId; }
  uint32_t getLastPeerId() const { return _lastPeerId; }    // 0 until a good frame
  const char* getLastQueryKey() const { return _lastQueryKey; }
  uint32_t getReadCount() const { return _readCount; }
  uint32_t getWriteCount() const { return _writeCount; }
  uint32_t getBytesSent() const { return _bytesSent; }          // this hour
  uint32_t getBytesReceived() const { return _bytesReceived; }  // this hour

 private:
  bool receiveHead(MorvathPacket& pkt);
  bool receivePayload(MorvathPacket& pkt);
  void completeNil(MorvathPacket& pkt) const;
  void rememberQueryKey(const MorvathPacket& pkt);
  void writeHourlyLine(const tm& hour);

  IO* _io = nullptr;                // borrowed; the session's transport
  Log* _log = nullptr;              // borrowed; the session's Log
  uint32_t _ownId = 0;              // written as from into every frame
  uint32_t _lastPeerId = 0;         // from of the last good frame; written as to
  uint32_t _readCount = 0;          // frames read whole (also with a wrong check)
  uint32_t _writeCount = 0;
  uint32_t _bytesSent = 0;          // since the last hourly line
  uint32_t _bytesReceived = 0;      // since the last hourly line
  time_t _prevWriteTime = 0;        // of the previous good write; 0 before the first
  char _traceText[kTraceTextSize] = {};
  uint8_t _headerBuf[kFrameHeaderSize] = {};
  uint8_t _payloadBuf[kMaxPayload + kFrameCheckSize] = {};
  uint8_t _frameBuf[kMaxFrameSize] = {};
  char _lastQueryKey[kQueryKeySize] = {};  // of the last query or setting sent
  // Frames are read into this packet; the caller's packet gets only a good one.
  MorvathPacket _scratch;
};
