#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>

#include <libmseed.h>

#include "link/linkFrame.h"
#include "shared/miniseed.h"

// Packet type codes of the link. Any other code is legal on the wire and is
// named "UNKNOWN(0x%02x)".
enum PacketType : uint8_t {
  kPacketTrigger = 0x81,  // "TRIGGER": a 12-byte TriggerRecord
  kPacketReqFTim = 0x84,  // "REQFTIM": text, a minute "%Y-%m-%d %H%M %S"
  kPacketRspFNam = 0x85,  // "RSPFNAM": text, a file name
  kPacketReqFile = 0x86,  // "REQFILE": text, a path on the recorder
  kPacketFilPart = 0x87,  // "FILPART": u16 part index, then data
  kPacketMinSeed = 0x88,  // "MINSEED": one 512-byte MiniSEED record
  kPacketStartSf = 0x89,  // "STARTSF": u32 size, u32 CRC-32, file name
  kPacketCommand = 0x8A,  // "COMMAND": text
  kPacketFlash = 0x8B,    // "FLASH  ": u32 chunk index, u32 chunk check, data
  kPacketBadPakt = 0xAA,  // "BADPAKT": the reader's mark for a bad frame
  kPacketIdentif = 0xFB,  // "IDENTIF"
  kPacketIdenNl = 0xFC,   // "IDEN_NL"
  kPacketLinkIn = 0xFD,   // "LINK_IN"
  kPacketNack = 0xFE,     // "NACK   "
  kPacketAck = 0xFF,      // "ACK    "
};

// Seconds since 2000-01-01 00:00:00 UTC (the frame's time) and back.
uint32_t toEpoch2000(time_t unixSeconds);
time_t fromEpoch2000(uint32_t seconds2000);

// Sequence numbers are u8: 255 is followed by 0, 0 preceded by 255.
uint8_t nextSequence(uint8_t seq);
uint8_t prevSequence(uint8_t seq);

// The names of the trigger type byte: 0 to 15, then "UNKNOWN" for anything
// above (index 16).
extern const char* const triggerTypeNames[17];
// The name alone ("STALTA TRIGGER", "UNKNOWN" above 15). The trigger records
// have their own "<code> <name>" text; this is not it.
const char* triggerTypeName(unsigned type);

// The 12-byte TRIGGER payload.
constexpr int kTriggerRecordSize = 12;
struct TriggerRecord {
  uint32_t seconds = 0;  // time2000 of the event
  uint32_t micros = 0;   // microseconds within that second
  uint8_t channels = 0;  // channel mask
  uint8_t spare1 = 0;
  uint8_t spare2 = 0;
  uint8_t type = 16;     // trigger type; 16 marks "no trigger read"
};
// The record as its 12 payload bytes, little-endian.
void encodeTriggerRecord(const TriggerRecord& record, uint8_t (&out)[kTriggerRecordSize]);

// One received file part. The data is copied in, at most 1024 bytes.
constexpr int kFilePartDataSize = 1024;
struct FilePart {
  uint8_t spare = 0;
  uint16_t index = 0;   // from 1; 0 reports a failure on the recorder
  uint16_t length = 0;  // data bytes held; 0 ends a transfer
  uint8_t data[kFilePartDataSize];
};

// One link packet: the 17-byte header fields, an owned payload and the check.
// Copies are deep; every holder owns its copy.
//
// The payload buffer always holds payloadLen + 1 bytes (none when payloadLen
// is 0): change the length only through the setters and allocPayload. Text
// payloads carry no terminator.
class MorvathPacket {
 public:
  static constexpr std::size_t kTraceSize = 349;      // trace texts: 348 characters
  static constexpr std::size_t kNameSize = 16;
  static constexpr std::size_t kShortNameSize = 3;
  static constexpr std::size_t kTraceHeadSize = 135;  // 134 characters
  static constexpr std::size_t kTextSize = 200;       // 199 characters
  // The MiniSEED readers need the 48-byte fixed header and the byte after it,
  // which tells the record's byte order.
  static constexpr int kMiniSeedHeaderBytes = static_cast<int>(kRecordHeaderBytes);

  // Header 0x55, time now, everything else 0, no payload. The creator sets
  // the type.
  MorvathPacket();
  virtual ~MorvathPacket();
  MorvathPacket(const MorvathPacket& other);
  MorvathPacket& operator=(const MorvathPacket& other);
  // Moves hand the payload over; the source keeps its header, without payload.
  MorvathPacket(MorvathPacket&& other) noexcept;
  MorvathPacket& operator=(MorvathPacket&& other) noexcept;

  // Header and payload setters: all write header 0x55 and time now.
  void setHeader(uint8_t type, uint32_t from, uint32_t to, uint8_t seq);  // no payload
  // The text without its terminator as payload. False, with the packet
  // unchanged, for a null text or one over kMaxPayload bytes.
  bool setText(uint8_t type, uint32_t from, uint32_t to, uint8_t seq, const char* text);
  // n bytes of data as payload; n <= 0 gives none. False, with the packet
  // unchanged, for n over kMaxPayload or missing data.
  bool setData(uint8_t type, uint32_t from, uint32_t to, uint8_t seq, const void* data, int n);
  void setFrom(uint32_t id) { from = id; }
  void setTo(uint32_t id) { to = id; }

  // A fresh buffer of payloadLen + 1 bytes (null when payloadLen is 0).
  uint8_t* allocPayload();
  // Frees the payload, sets payloadLen = n and returns a fresh zeroed buffer of
  // n + 1 bytes. n <= 0, or n beyond what the u16 length holds, leaves no
  // payload and returns null.
  uint8_t* allocPayload(int n);
  void clearPayload();

  // The check over the 17 header bytes as the fields stand and the payload.
  // A payloadLen above 10000 is first dropped to 0 (payload freed).
  uint32_t computeCheck();
  bool verifyCheck();  // computeCheck() == check

  // The 17 header bytes in wire order, and back (decode sets every header field).
  void encodeHeader(uint8_t (&out)[kFrameHeaderSize]) const;
  void decodeHeader(const uint8_t (&in)[kFrameHeaderSize]);

  // Fills name ("ACK    ", "UNKNOWN(0x00)") and shortName; returns name.
  const char* typeName();

  // Trace texts for the logs, at most kTraceSize - 1 characters and never more
  // than size - 1; both return out.
  char* toLongString(char* out, std::size_t size);
  char* toShortString(char* out, std::size_t size);
  // level 0: short; 1 and 2: long; -1: nothing for FILPART, MINSEED and ACK,
  // short for the others; any other level leaves out as it was.
  char* toString(char* out, std::size_t size, int level);
  template <std::size_t N>
  char* toLongString(char (&out)[N]) {
    return toLongString(out, N);
  }
  template <std::size_t N>
  char* toShortString(char (&out)[N]) {
    return toShortString(out, N);
  }
  template <std::size_t N>
  char* toString(char (&out)[N], int level) {
    return toString(out, N, level);
  }

  // The STARTSF summary "<name>  size=%d crc=%08x", kept in text.
  const char* describeStartFile();

  // At most max payload bytes from offset, each byte outside 0x20..0x7E shown
  // as '~', terminated, and cut to size - 1. Returns out.
  char* payloadText(int offset, int max, char* out, std::size_t size) const;
  template <std::size_t N>
  char* payloadText(int offset, int max, char (&out)[N]) const {
    return payloadText(offset, max, out, N);
  }

  // Typed payload readers. Each checks the payload length before it reads.
  bool getTrigger(TriggerRecord& out) const;  // out.type 16 when false
  bool getFilePart(FilePart& out) const;
  // MiniSEED readers on the record the payload holds (kMiniSeedHeaderBytes at
  // least, else the empty answer each one names).
  // Station (6 bytes), network (3) and location (3), tail-trimmed; all empty
  // and false for a short payload or a record that is not well formed.
  bool getMiniSeedCodes(char* station, char* network, char* location) const;
  // channel (4 bytes): "!!!" and false for a short payload; the record's
  // channel for MINSEED, that of the record 2 bytes into a FILPART, "???"
  // (true) for other types.
  bool getMiniSeedChannel(char* channel) const;
  double getSampleRate() const;           // 0 for a short payload
  hptime_t getStartHpTime() const;        // 0, with "ZERO T", for a short payload or a zero start
  // The record start in time2000: 0 when not MINSEED; for a short record or a
  // zero start "ZERO T" and the value of Unix time 0 (-946684800 as a u32).
  uint32_t getStartSeconds2000() const;
  hptime_t getEndHpTime() const;          // 0 for a short payload
  // The record's trace header; codes empty and times 0 for a short payload.
  MSTrace& getMSRecord(MSTrace& out) const;

  // The header fields in wire order.
  uint8_t header = kFrameHeaderByte;  // always 0x55
  uint8_t type = 0;                   // a PacketType code
  uint16_t payloadLen = 0;
  uint32_t from = 0;                  // sender id
  uint32_t to = 0;                    // receiver id
  uint32_t time = 0;                  // time2000 at which the packet was made
  uint8_t seq = 0;

  std::unique_ptr<uint8_t[]> payload;  // payloadLen + 1 bytes, or none
  uint32_t check = 0;                  // set by the writer and the reader
  void* context = nullptr;             // opaque, borrowed; travels with the packet
  uint8_t local = 0;                   // 1: made here, handled as if received

  // Rebuilt when asked for; never copied.
  char name[kNameSize] = {};
  char shortName[kShortNameSize] = {};
  char traceHead[kTraceHeadSize] = {};
  char text[kTextSize] = {};

 private:
  void copyFieldsFrom(const MorvathPacket& other);       // the payload copied too
  void copyPlainFieldsFrom(const MorvathPacket& other);  // all but the payload and its length
  void stampHeader(uint8_t type, uint32_t from, uint32_t to, uint8_t seq);
  bool holdsRecord() const { return payload != nullptr && payloadLen >= kMiniSeedHeaderBytes; }
  // The part of the long trace that the short trace shares, under head.
  char* sharedTrace(char* out, std::size_t size, const char* head);
  // formatCut into out, never past size or kTraceSize; returns out.
  static char* formatTrace(char* out, std::size_t size, const char* format, ...)
      __attribute__((format(printf, 3, 4)));
  double lagSeconds(int64_t eventMicros) const;  // now minus the event, in seconds
};
