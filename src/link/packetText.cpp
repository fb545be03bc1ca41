/*
 * Turns packet-text lines into packets and a firmware image into a packet-text file.
 * parsePacketLine reads the type from two hex digits and the local mark from the third character.
 * It builds the payload from the rest: COMMAND text through commandText, other types through
 * pieceBytes. makeFirmwareText writes one numbered "flash_write" line with a crc32 check per 64
 * image bytes, and firmwareTextBytes predicts that file's size from the image size alone.
 */
#include "link/packetText.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "shared/Clock.h"
#include "shared/PropertyFile.h"
#include "shared/crc32.h"
#include "shared/files.h"
#include "shared/fixedText.h"
#include "shared/folders.h"
#include "shared/printing.h"

namespace {

// Only the first 100 characters of a non-COMMAND rest are searched for pieces; later text is used
// only when no piece gave a byte and the raw rest is sent.
constexpr int kPieceScanChars = 100;  // pieces of non-COMMAND lines come from here
constexpr int kFirmwareBlock = 64;    // image bytes per "flash_write" line

bool isTextChar(char c) { return c >= 0x20 && c <= 0x7E; }

bool isLocalMark(char c) { return c == 'L' || c == 'l' || c == '-'; }

// The COMMAND payload of a rest of 3 characters or more.
std::string commandText(const std::string& rest) {
  // c caps the payload at 512; index 2 skips the '?' and the character after it, and a rest of at
  // least 3 characters keeps c - 2 at 1 or more.
  const std::size_t c = rest.size() < kPacketTextPayload ? rest.size() : kPacketTextPayload;
  if (rest[0] == '?') return "? \"" + rest.substr(2, c - 2) + "\"";
  if (rest.find('=') == std::string::npos) return rest.substr(0, c);
  char quoted[kPacketTextPayload];
  quoted[0] = '\0';
  quoteKey(rest.c_str(), quoted, sizeof quoted);
  return quoted;
}

// The bytes of the quoted and bracketed pieces; empty when none gave a byte.
std::string pieceBytes(const std::string& rest) {
  std::string bytes;
  const std::size_t scan = rest.size() < kPieceScanChars ? rest.size() : kPieceScanChars;
  char opener = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i < scan; ++i) {
    const char ch = rest[i];
    const bool delimiter = ch == '"' || ch == '[' || ch == ']';
    if (opener == 0) {
      if (ch == '"' || ch == '[') {
        opener = ch;
        start = i + 1;
      }
      continue;
    }
    // A '[' inside an open piece is plain content, so "[12\"" ends as the bracket piece "12".
    if (!delimiter || ch == '[') continue;  // either closer closes either opener
    const std::string piece = rest.substr(start, i - start);
    if (opener == '"') {
      bytes += piece;
    } else if (piece.size() == 2 || piece.size() == 4 || piece.size() == 8) {
      // Parsed as hex, then written lowest byte first, piece.size() / 2 bytes: "[0001]" gives 01
      // 00 and "[12345678]" gives 78 56 34 12.
      unsigned long value = std::strtoul(piece.c_str(), nullptr, 16);
      for (std::size_t n = 0; n < piece.size() / 2; ++n) {
        bytes += static_cast<char>(value & 0xFF);  // little-endian
        value >>= 8;
      }
    } else {
      printMsg("BAD INTEGER LENGTH len=%d value=%s\n", static_cast<int>(piece.size()), rest.c_str());
    }
    opener = 0;
  }
  return bytes;
}

// The image as a stream, never through a link and only when it is a
// regular file: the upload folder is open to every user.
FILE* openImageForReading(const char* image) {
  // O_NOFOLLOW refuses a link as the last element, and O_NONBLOCK stops opening a FIFO from
  // waiting; fstat checks the opened descriptor, so the type tested is that of the file read.
  const int fd = open(image, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st;
  FILE* in = nullptr;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) in = fdopen(fd, "rb");
  if (in == nullptr) close(fd);
  return in;
}

int decimalDigits(long long n) {
  int digits = 1;
  for (; n >= 10; n /= 10) ++digits;
  return digits;
}

}  // namespace

long long firmwareTextBytes(long long imageBytes) {
  if (imageBytes <= 0) return 0;
  // "8a flash_write <i> <n> <8 hex> b'<2n hex>'\n": 30 characters besides
  // the two numbers and the hex bytes.
  constexpr long long kFixed = 30;
  // For 130 image bytes: 3 blocks, 2 bytes in the last; 3 digits, two full lines of 30 + 2 + 128 =
  // 320, a last line of 30 + 1 + 4 = 35, so 358 in all.
  const long long blocks = (imageBytes + kFirmwareBlock - 1) / kFirmwareBlock;
  const long long lastBytes = imageBytes - (blocks - 1) * kFirmwareBlock;
  long long total = blocks;  // one digit of every block number
  // One more digit for every block number of p or more: 12 blocks, numbered 0 to 11, give 12 + 2 =
  // 14 digits.
  for (long long p = 10; p <= blocks - 1; p *= 10) total += blocks - p;  // numbers of p and above
  total += (blocks - 1) * (kFixed + decimalDigits(kFirmwareBlock) + 2 * kFirmwareBlock);
  total += kFixed + decimalDigits(lastBytes) + 2 * lastBytes;
  return total;
}

std::unique_ptr<MorvathPacket> parsePacketLine(const char* line) {
  if (line == nullptr) return nullptr;
  std::size_t k = 0;
  while (line[k] != '\0' && isTextChar(line[k])) ++k;
  // k is the printable prefix length; a line of 2 or 3 printable characters gives a header-only
  // packet.
  if (k <= 1) return nullptr;
  const char digits[3] = {line[0], line[1], '\0'};
  const auto type = static_cast<uint8_t>(std::strtol(digits, nullptr, 16));
  std::string rest;
  bool local = false;
  // The rest always starts at the fourth character, whatever the third is; the local mark counts
  // only when something follows it.
  if (k > 3) {
    rest.assign(line + 3, k - 3);
    local = isLocalMark(line[2]);
  }
  while (rest.size() > 1 && rest.back() == ' ') rest.pop_back();

  auto pkt = std::make_unique<MorvathPacket>();
  pkt->setHeader(type, 0, 0, 0);
  pkt->local = local ? 1 : 0;
  if (rest.empty()) return pkt;

  std::string payload;
  if (type == kPacketCommand) {
    payload = rest.size() <= 2 ? rest : commandText(rest);
  } else {
    payload = pieceBytes(rest);
    if (payload.empty()) payload = rest;
  }
  if (payload.size() > kPacketTextPayload) payload.resize(kPacketTextPayload);
  pkt->setData(type, 0, 0, 0, payload.data(), static_cast<int>(payload.size()));
  return pkt;
}

int makeFirmwareText(const char* folder, char* name, std::size_t nameSize) {
  if (folder == nullptr || name == nullptr || nameSize == 0) return 0;
  name[0] = '\0';
  char image[kJoinPathSize];
  // formatCut reports a cut text; the name's %u is the clock's seconds followed by a literal 'l'.
  if (!formatCut(image, sizeof image, "%sMorvath.bin", folder) ||
      !formatCut(name, nameSize, "%sPel.%ul.pkt", folder, static_cast<unsigned>(clockNowSeconds()))) {
    printMsg("makeFirmwareText(), folder too long: %s\n", folder);
    name[0] = '\0';
    return 0;
  }
  FILE* in = openImageForReading(image);
  if (in == nullptr) return 0;
  FILE* out = fopenForWrite(name, false);
  if (out == nullptr) {
    printMsg("makeFirmwareText(), cannot create %s: %s\n", name, std::strerror(errno));
    std::fclose(in);
    return 0;
  }
  int lines = 0;
  bool written = true;
  unsigned char block[kFirmwareBlock];
  for (;;) {
    const std::size_t n = std::fread(block, 1, sizeof block, in);
    if (n > 0) {
      char hex[2 * kFirmwareBlock + 1];
      for (std::size_t i = 0; i < n; ++i) std::snprintf(hex + 2 * i, 3, "%02x", block[i]);
      hex[2 * n] = '\0';
      const uint32_t check = crc32(block, static_cast<uint32_t>(n));
      if (std::fprintf(out, "8a flash_write %d %d %08x b'%s'\n", lines, static_cast<int>(n), check, hex) <
          0) {
        written = false;
        break;
      }
      ++lines;
    }
    // A short read means end of file or a read error; ferror below tells which.
    if (n < sizeof block) break;
  }
  const bool readFailed = std::ferror(in) != 0;
  std::fclose(in);
  const bool closed = std::fclose(out) == 0;  // close even after a failed write
  if (!written || !closed || readFailed || lines == 0) {
    if (lines > 0 || !closed || readFailed) {
      printMsg("makeFirmwareText(), cannot write %s\n", name);
    } else {
      removeFile(image);  // an empty image has nothing to send and would block the folder
    }
    removeFile(name);
    name[0] = '\0';
    return 0;
  }
  removeFile(image);
  return lines;
}
