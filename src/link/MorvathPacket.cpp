/*
 * Builds and shows the frame packets of the link. Header fields are stamped with the current time
 * counted from the 2000 epoch. The payload buffer is owned and one zeroed byte longer than
 * payloadLen. The header is encoded little-endian, and the link check covers header and payload.
 * Getters read triggers, file parts and miniSEED records out of the payload, each refusing a
 * packet of the wrong type or too short. toString picks a short or long one-line trace; both
 * rebuild the members name, shortName and traceHead on each call.
 */
#include "link/MorvathPacket.h"

#include <cstdarg>
#include <cstring>
#include <utility>

#include "shared/Clock.h"
#include "shared/calendar.h"
#include "shared/fixedText.h"
#include "shared/printing.h"

namespace {

constexpr int kLargestCheckedLength = 10000;  // computeCheck drops longer lengths
constexpr std::size_t kSeedTimeSize = 64;     // libmseed's SEED time text, with room to spare
constexpr std::size_t kSeedTimeCut = 22;      // long traces show "2023,097,14:05:09.1234"
constexpr std::size_t kTriggerTraceCut = 250; // trigger traces: 249 characters

// "2023,097,14:05:09.123456" of t.
void seedTimeText(hptime_t t, char (&out)[kSeedTimeSize]) {
  out[0] = '\0';
  if (ms_hptime2seedtimestr(t, out, 1) == nullptr) out[0] = '\0';
  out[kSeedTimeSize - 1] = '\0';
}

bool isHeaderOnlyType(uint8_t type) {
  return type >= kPacketIdentif;  // IDENTIF, IDEN_NL, LINK_IN, NACK, ACK
}

bool isFileTextType(uint8_t type) {
  return type == kPacketReqFTim || type == kPacketRspFNam || type == kPacketReqFile;
}

// The types whose long and short traces differ only in their head.
bool hasSharedTrace(uint8_t type) {
  return isHeaderOnlyType(type) || isFileTextType(type) || type == kPacketStartSf ||
         type == kPacketTrigger;
}

}  // namespace

// Indexed by the trigger type code; entry 16 is the catch-all that triggerTypeName gives any code
// above 15.
const char* const triggerTypeNames[17] = {
    "HIGH TEMPERATURE", "LOW MEMORY",        "LOW VOLTAGE",       "HIGH LEVEL TRIGGER",
    "STALTA TRIGGER",   "LOW LEVEL TRIGGER", "WAVE_TRIGGER",      "LEVEL 2 TRIGGER",
    "BROADCAST TRIGGER", "MYSTERY TRIGGER 09", "MYSTERY TRIGGER 10", "11",
    "12",               "13",                "14",                "15",
    "UNKNOWN"};

// Example: type 4 gives "STALTA TRIGGER", type 200 gives "UNKNOWN".
const char* triggerTypeName(unsigned type) {
  return triggerTypeNames[type > 15 ? 16 : type];
}

uint32_t toEpoch2000(time_t unixSeconds) {
  // Wraps on purpose: the frame field is u32, and Unix time 0 becomes
  // -946684800 as a 32-bit number.
  return static_cast<uint32_t>(static_cast<int64_t>(unixSeconds) - kEpoch2000);
}

// Reads the field as unsigned, so it spans 0 to 4294967295 seconds after the 2000 epoch.
time_t fromEpoch2000(uint32_t seconds2000) {
  return static_cast<time_t>(static_cast<int64_t>(seconds2000) + kEpoch2000);
}

uint8_t nextSequence(uint8_t seq) {
  return static_cast<uint8_t>(seq + 1);  // 255 wraps to 0, as the recorder counts
}

uint8_t prevSequence(uint8_t seq) {
  return static_cast<uint8_t>(seq - 1);  // 0 wraps to 255
}

// Writes the 12-byte layout that getTrigger reads back: seconds, micros, then four single bytes.
void encodeTriggerRecord(const TriggerRecord& record, uint8_t (&out)[kTriggerRecordSize]) {
  putLe32(out, record.seconds);
  putLe32(out + 4, record.micros);
  out[8] = record.channels;
  out[9] = record.spare1;
  out[10] = record.spare2;
  out[11] = record.type;
}

MorvathPacket::MorvathPacket() : time(toEpoch2000(clockNowSeconds())) {}

MorvathPacket::~MorvathPacket() = default;

MorvathPacket::MorvathPacket(const MorvathPacket& other) {
  copyFieldsFrom(other);
}

MorvathPacket& MorvathPacket::operator=(const MorvathPacket& other) {
  if (this != &other) copyFieldsFrom(other);
  return *this;
}

// Members start default-built and then take other's buffer through move assignment, leaving other
// with no payload and length 0.
MorvathPacket::MorvathPacket(MorvathPacket&& other) noexcept {
  *this = std::move(other);
}

MorvathPacket& MorvathPacket::operator=(MorvathPacket&& other) noexcept {
  if (this == &other) return *this;
  copyPlainFieldsFrom(other);
  payloadLen = other.payloadLen;
  payload = std::move(other.payload);
  other.payloadLen = 0;
  return *this;
}

void MorvathPacket::copyPlainFieldsFrom(const MorvathPacket& other) {
  header = other.header;
  type = other.type;
  from = other.from;
  to = other.to;
  time = other.time;
  seq = other.seq;
  check = other.check;
  context = other.context;
  local = other.local;
}

// A deep copy: the payload goes into a new buffer of this packet's own, so two packets never share
// one. An empty or absent source payload leaves this packet with none.
void MorvathPacket::copyFieldsFrom(const MorvathPacket& other) {
  copyPlainFieldsFrom(other);
  payload.reset();
  payloadLen = 0;
  if (other.payloadLen > 0 && other.payload != nullptr) {
    uint8_t* dst = allocPayload(other.payloadLen);
    if (dst != nullptr) std::memcpy(dst, other.payload.get(), other.payloadLen);
  }
}

void MorvathPacket::stampHeader(uint8_t newType, uint32_t newFrom, uint32_t newTo, uint8_t newSeq) {
  header = kFrameHeaderByte;
  type = newType;
  from = newFrom;
  to = newTo;
  seq = newSeq;
  time = toEpoch2000(clockNowSeconds());
}

// Drops any payload, so the encoded length becomes 0.
void MorvathPacket::setHeader(uint8_t newType, uint32_t newFrom, uint32_t newTo, uint8_t newSeq) {
  clearPayload();
  stampHeader(newType, newFrom, newTo, newSeq);
}

bool MorvathPacket::setText(uint8_t newType, uint32_t newFrom, uint32_t newTo, uint8_t newSeq,
                            const char* newText) {
  if (newText == nullptr) {
    printMsg("MorvathPacket.setText(), no text\n");
    return false;
  }
  // Looks no further than one byte past the limit: a longer text is refused
  // before anything is allocated or copied.
  const std::size_t len = strnlen(newText, kMaxPayload + 1);
  return setData(newType, newFrom, newTo, newSeq, newText, static_cast<int>(len));
}

// A refused call changes nothing, since the checks come before the header is stamped and the
// payload replaced. A negative n is taken as no payload. The buffer has one zeroed byte past the
// data, which ends a text payload.
bool MorvathPacket::setData(uint8_t newType, uint32_t newFrom, uint32_t newTo, uint8_t newSeq,
                            const void* data, int n) {
  if (n > kMaxPayload) {
    printMsg("MorvathPacket.setData(), payload of %d bytes refused: at most %d go in a frame\n", n,
             kMaxPayload);
    return false;
  }
  if (n > 0 && data == nullptr) {
    printMsg("MorvathPacket.setData(), no data for %d bytes\n", n);
    return false;
  }
  // Copy before the old payload goes: data may point into it.
  std::unique_ptr<uint8_t[]> fresh;
  if (n > 0) {
    fresh = std::make_unique<uint8_t[]>(static_cast<std::size_t>(n) + 1);
    std::memcpy(fresh.get(), data, static_cast<std::size_t>(n));
  }
  stampHeader(newType, newFrom, newTo, newSeq);
  payload = std::move(fresh);
  payloadLen = static_cast<uint16_t>(n > 0 ? n : 0);
  return true;
}

// Sizes the buffer from payloadLen as already set, e.g. by decodeHeader before the body is read; a
// zero length leaves no buffer.
uint8_t* MorvathPacket::allocPayload() {
  if (payloadLen == 0) {
    payload.reset();
    return nullptr;
  }
  payload = std::make_unique<uint8_t[]>(static_cast<std::size_t>(payloadLen) + 1);
  return payload.get();
}

// Refuses lengths above 65535 because payloadLen is 16 bits; on refusal the packet has no payload.
uint8_t* MorvathPacket::allocPayload(int n) {
  clearPayload();
  if (n <= 0 || n > UINT16_MAX) return nullptr;
  payloadLen = static_cast<uint16_t>(n);
  return allocPayload();
}

void MorvathPacket::clearPayload() {
  payload.reset();
  payloadLen = 0;
}

// The check field is not part of the encoded header; computeCheck covers exactly these bytes and
// the payload.
void MorvathPacket::encodeHeader(uint8_t (&out)[kFrameHeaderSize]) const {
  out[0] = header;
  out[kFrameTypeOffset] = type;
  putLe16(out + kFrameLengthOffset, payloadLen);
  putLe32(out + kFrameFromOffset, from);
  putLe32(out + kFrameToOffset, to);
  putLe32(out + kFrameTimeOffset, time);
  out[kFrameSeqOffset] = seq;
}

// Only header fields are read; the payload is left as it was, and the length named here is taken
// as is.
void MorvathPacket::decodeHeader(const uint8_t (&in)[kFrameHeaderSize]) {
  header = in[0];
  type = in[kFrameTypeOffset];
  payloadLen = getLe16(in + kFrameLengthOffset);
  from = getLe32(in + kFrameFromOffset);
  to = getLe32(in + kFrameToOffset);
  time = getLe32(in + kFrameTimeOffset);
  seq = in[kFrameSeqOffset];
}

// Chains the link check over the encoded header and then the payload. A length above 10000 drops
// the payload first, so the header is then checked with length 0.
uint32_t MorvathPacket::computeCheck() {
  if (payloadLen > kLargestCheckedLength) clearPayload();
  uint8_t head[kFrameHeaderSize];
  encodeHeader(head);
  uint32_t c = linkCheck(head, sizeof head);
  if (payload != nullptr) c = linkCheck(payload.get(), payloadLen, c);
  return c;
}

bool MorvathPacket::verifyCheck() {
  return computeCheck() == check;
}

// Fills name, padded to seven characters for the short ones, and shortName with its first two
// characters, e.g. "FL" for FLASH. An unknown code 0x42 gives "UNKNOWN(0x42)" and "UN".
const char* MorvathPacket::typeName() {
  const char* known = nullptr;
  switch (type) {
    case kPacketTrigger: known = "TRIGGER"; break;
    case kPacketReqFTim: known = "REQFTIM"; break;
    case kPacketRspFNam: known = "RSPFNAM"; break;
    case kPacketReqFile: known = "REQFILE"; break;
    case kPacketFilPart: known = "FILPART"; break;
    case kPacketMinSeed: known = "MINSEED"; break;
    case kPacketStartSf: known = "STARTSF"; break;
    case kPacketCommand: known = "COMMAND"; break;
    case kPacketFlash: known = "FLASH  "; break;
    case kPacketBadPakt: known = "BADPAKT"; break;
    case kPacketIdentif: known = "IDENTIF"; break;
    case kPacketIdenNl: known = "IDEN_NL"; break;
    case kPacketLinkIn: known = "LINK_IN"; break;
    case kPacketNack: known = "NACK   "; break;
    case kPacketAck: known = "ACK    "; break;
    default: break;
  }
  if (known != nullptr) {
    copyCut(name, known);
  } else {
    formatCut(name, sizeof name, "UNKNOWN(0x%02x)", type);
  }
  shortName[0] = name[0];
  shortName[1] = name[1];
  shortName[2] = '\0';
  return name;
}

// Copies at most max bytes from offset, cut to fit size with its zero. Printable ASCII stays and
// every other byte shows as '~'. Example: payloadLen 10, offset 2, max 20 gives 8 characters. A
// bad offset or no payload gives "".
char* MorvathPacket::payloadText(int offset, int max, char* out, std::size_t size) const {
  if (out == nullptr || size == 0) return out;
  int n = 0;
  if (payload != nullptr && offset >= 0 && offset < payloadLen && max > 0) {
    n = payloadLen - offset;
    if (n > max) n = max;
    if (static_cast<std::size_t>(n) > size - 1) n = static_cast<int>(size - 1);
  }
  for (int i = 0; i < n; ++i) {
    const uint8_t b = payload[offset + i];
    out[i] = (b >= 0x20 && b <= 0x7E) ? static_cast<char>(b) : '~';
  }
  out[n] = '\0';
  return out;
}

// Type 16 and zero times are set first, so a refused packet reads as UNKNOWN at second 0.
bool MorvathPacket::getTrigger(TriggerRecord& out) const {
  out.type = 16;
  out.seconds = 0;
  out.micros = 0;
  if (type != kPacketTrigger || payloadLen < kTriggerRecordSize || payload == nullptr) return false;
  const uint8_t* p = payload.get();
  out.seconds = getLe32(p);
  out.micros = getLe32(p + 4);
  out.channels = p[8];
  out.spare1 = p[9];
  out.spare2 = p[10];
  out.type = p[11];
  return true;
}

// The first two bytes are the part index; the data after them is cut to kFilePartDataSize.
bool MorvathPacket::getFilePart(FilePart& out) const {
  if (type != kPacketFilPart || payloadLen < 2 || payload == nullptr) return false;
  out.index = getLe16(payload.get());
  int n = payloadLen - 2;
  if (n > kFilePartDataSize) n = kFilePartDataSize;
  out.length = static_cast<uint16_t>(n);
  std::memcpy(out.data, payload.get() + 2, static_cast<std::size_t>(n));
  return true;
}

// All or nothing: when any of the three codes cannot be read, all three come back empty. The
// buffers hold 5, 2 and 2 characters plus their zero.
bool MorvathPacket::getMiniSeedCodes(char* station, char* network, char* location) const {
  char sta[6] = "";
  char net[3] = "";
  char loc[3] = "";
  bool whole = false;
  if (holdsRecord()) {
    whole = recordStation(payload.get(), payloadLen, sta) &&
            recordNetwork(payload.get(), payloadLen, net) &&
            recordLocation(payload.get(), payloadLen, loc);
    if (!whole) sta[0] = net[0] = loc[0] = '\0';
  }
  if (station != nullptr) copyCutTo(station, sizeof sta, sta);
  if (network != nullptr) copyCutTo(network, sizeof net, net);
  if (location != nullptr) copyCutTo(location, sizeof loc, loc);
  return whole;
}

bool MorvathPacket::getMiniSeedChannel(char* channel) const {
  char ch[4] = "!!!";
  bool valid = false;
  if (!holdsRecord()) {
    valid = false;
  } else if (type == kPacketMinSeed) {
    valid = recordChannel(payload.get(), payloadLen, ch);
  } else if (type == kPacketFilPart) {
    valid = recordChannel(payload.get() + 2, static_cast<std::size_t>(payloadLen - 2), ch);
  } else {
    copyCut(ch, "???");
    valid = true;
  }
  if (channel != nullptr) copyCutTo(channel, sizeof ch, ch);
  return valid;
}

double MorvathPacket::getSampleRate() const {
  if (!holdsRecord()) return 0;
  // The rate field is read as a signed 16-bit number.
  return static_cast<double>(static_cast<int16_t>(recordSampleRate(payload.get(), payloadLen)));
}

hptime_t MorvathPacket::getStartHpTime() const {
  const hptime_t start = holdsRecord() ? recordStartTime(payload.get(), payloadLen) : 0;
  if (start == 0) printMsg("ZERO T\n");
  return start;
}

// Only MINSEED packets give a start here; hptime is divided down to whole seconds before the epoch
// shift.
uint32_t MorvathPacket::getStartSeconds2000() const {
  if (type != kPacketMinSeed) return 0;
  const hptime_t start = getStartHpTime();
  return toEpoch2000(static_cast<time_t>(start / HPTMODULUS));
}

hptime_t MorvathPacket::getEndHpTime() const {
  return holdsRecord() ? recordEndTime(payload.get(), payloadLen) : 0;
}

MSTrace& MorvathPacket::getMSRecord(MSTrace& out) const {
  return getMSTrace(payload.get(), payload != nullptr ? payloadLen : 0, out);
}

double MorvathPacket::lagSeconds(int64_t eventMicros) const {
  // Microseconds since 1970 need more than float's 24 bits: subtract exactly,
  // then convert the small difference.
  return static_cast<double>(clockNowMicros() - eventMicros) / 1e6;
}

// The payload is u32 size, u32 crc, then the file name, shown as its payloadLen - 8 bytes. Nine
// bytes is the least with a one-character name.
const char* MorvathPacket::describeStartFile() {
  if (payloadLen < 9 || payload == nullptr) {
    formatCut(text, sizeof text, "%s [TOO SHORT PAYLOAD]", traceHead);
    return text;
  }
  const uint8_t* p = payload.get();
  formatCut(text, sizeof text, "%.*s  size=%d crc=%08x", payloadLen - 8,
            reinterpret_cast<const char*>(p + 8), static_cast<int>(getLe32(p)), getLe32(p + 4));
  return text;
}

// The head holds type name, code, length and sequence. Each type then adds its own fields, and the
// types of hasSharedTrace go through sharedTrace.
char* MorvathPacket::toLongString(char* out, std::size_t size) {
  if (out == nullptr || size == 0) return out;
  formatCut(traceHead, sizeof traceHead, "%s %02X ln=%3d seq=%03u", typeName(), type, payloadLen,
            static_cast<unsigned>(seq));
  char shown[kTraceSize];
  if (type == kPacketMinSeed) {
    if (!holdsRecord()) return formatTrace(out, size, "%s TOO SHORT FOR A RECORD.", traceHead);
    MSTrace trace;
    getMSRecord(trace);
    char when[kSeedTimeSize];
    seedTimeText(trace.starttime, when);
    if (std::strlen(when) > kSeedTimeCut) when[kSeedTimeCut] = '\0';
    return formatTrace(out, size, "%s %dsmp %s %s:%s:%s lag=%.2f", traceHead,
                       static_cast<int>(trace.samplecnt), when, trace.station, trace.network,
                       trace.channel, lagSeconds(trace.starttime));
  }
  if (type == kPacketFilPart) {
    if (payloadLen <= 1 || payload == nullptr) {
      return formatTrace(out, size, "%s. TOO SHORT FOR INDEX.", traceHead);
    }
    return formatTrace(out, size, "%s [%d][%s]", traceHead, getLe16(payload.get()),
                       payloadText(2, 20, shown));
  }
  if (type == kPacketCommand) {
    return formatTrace(out, size, "%s [%s]", traceHead, payloadText(0, 100, shown));
  }
  // A FLASH payload shows its chunk index, its check and the first data bytes as text.
  if (type == kPacketFlash) {
    if (payloadLen < 8 || payload == nullptr) {
      return formatTrace(out, size, "%s [%s]", traceHead, payloadText(0, 100, shown));
    }
    return formatTrace(out, size, "%s %03d x%08x [%s]", traceHead,
                       static_cast<int>(getLe32(payload.get())), getLe32(payload.get() + 4),
                       payloadText(8, 100, shown));
  }
  if (hasSharedTrace(type)) return sharedTrace(out, size, traceHead);
  return formatTrace(out, size, "%s [%s]", traceHead, payloadText(0, 40, shown));
}

// Uses the two-letter shortName as head, with fewer payload bytes than the long trace.
char* MorvathPacket::toShortString(char* out, std::size_t size) {
  if (out == nullptr || size == 0) return out;
  typeName();
  copyCut(traceHead, shortName);
  char shown[kTraceSize];
  if (type == kPacketMinSeed) {
    if (!holdsRecord()) return formatTrace(out, size, "%s TOO SHORT FOR A RECORD.", traceHead);
    char when[kSeedTimeSize];
    seedTimeText(recordStartTime(payload.get(), payloadLen), when);
    // Minutes, seconds and milliseconds: "05:09.123" of "2023,097,14:05:09.123456".
    const char* minutes = std::strlen(when) > 12 ? when + 12 : "";
    char channel[4];
    getMiniSeedChannel(channel);
    return formatTrace(out, size, "%s %.9s %s", traceHead, minutes, channel);
  }
  if (type == kPacketFilPart) {
    if (payloadLen <= 1 || payload == nullptr) {
      return formatTrace(out, size, "%s. TOO SHORT FOR INDEX.", traceHead);
    }
    return formatTrace(out, size, "%s %d", traceHead, getLe16(payload.get()));
  }
  if (type == kPacketCommand || type == kPacketFlash) {
    return formatTrace(out, size, "%s [%s]", traceHead, payloadText(0, 80, shown));
  }
  if (hasSharedTrace(type)) return sharedTrace(out, size, traceHead);
  return formatTrace(out, size, "%s [%s]", traceHead, payloadText(0, 10, shown));
}

// Header-only types show the head alone; file texts, start-file and trigger packets add their
// fields. Trigger traces are further cut to 249 characters, and their lag is measured from the
// event's second and microsecond.
char* MorvathPacket::sharedTrace(char* out, std::size_t size, const char* head) {
  if (isHeaderOnlyType(type)) return formatTrace(out, size, "%s", head);
  if (isFileTextType(type)) {
    // The file texts are shown as they came, up to 49 bytes.
    const int n = payload == nullptr ? 0 : (payloadLen < 49 ? payloadLen : 49);
    const char* bytes = n > 0 ? reinterpret_cast<const char*>(payload.get()) : "";
    return formatTrace(out, size, "%s [%.*s]", head, n, bytes);
  }
  if (type == kPacketStartSf) {
    if (payloadLen <= 8) return formatTrace(out, size, "%s [TOO SHORT PAYLOAD]", head);
    return formatTrace(out, size, "%s %s", head, describeStartFile());
  }
  TriggerRecord record;
  if (!getTrigger(record)) return formatTrace(out, size, "%s ERROR Parsing Trigger packet.", head);
  const time_t eventSecond = fromEpoch2000(record.seconds);
  char when[20];
  formatTimeUtc(when, eventSecond);
  const int64_t eventMicros = static_cast<int64_t>(eventSecond) * 1000000 + record.micros;
  return formatTrace(out, size < kTriggerTraceCut ? size : kTriggerTraceCut,
                     "%s %d=%s.%06u chns=%02x %d=%s lag=%.2f", head,
                     static_cast<int>(record.seconds), when, record.micros, record.channels,
                     record.type, triggerTypeName(record.type), lagSeconds(eventMicros));
}

// Every trace is cut to at most kTraceSize bytes, whatever size the caller offers.
char* MorvathPacket::formatTrace(char* out, std::size_t size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  formatCutV(out, size < kTraceSize ? size : kTraceSize, format, args);
  va_end(args);
  return out;
}

// Level 0 gives the short trace, and 1 and 2 the long one. Level -1 gives the short one, except an
// empty text for FILPART, MINSEED and ACK. Any other level leaves out untouched.
char* MorvathPacket::toString(char* out, std::size_t size, int level) {
  if (out == nullptr || size == 0) return out;
  switch (level) {
    case 0:
      return toShortString(out, size);
    case 1:
    case 2:
      return toLongString(out, size);
    case -1:
      if (type == kPacketFilPart || type == kPacketMinSeed || type == kPacketAck) {
        out[0] = '\0';
        return out;
      }
      return toShortString(out, size);
    default:
      return out;
  }
}
