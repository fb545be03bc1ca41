/*
 * Turns one request-file line into a two-character code and a text, and that pair into a packet
 * whose type is the code read as hexadecimal.
 */
#include "link/RequestItem.h"

#include <cstdlib>
#include <cstring>

#include "link/MorvathPacket.h"
#include "shared/fixedText.h"

void RequestItem::clear() {
  code[0] = '\0';
  text[0] = '\0';
}

bool RequestItem::parse(const char* line) {
  if (line == nullptr || strnlen(line, 2) < 2) return false;
  code[0] = line[0];
  code[1] = line[1];
  code[2] = '\0';
  // The third character separates; it may itself end the line.
  if (line[2] == '\0') {
    text[0] = '\0';
  } else {
    copyCut(text, line + 3);
  }
  return true;
}

void RequestItem::toPacket(MorvathPacket& pkt) const {
  pkt.clearPayload();
  // "86" gives type 0x86; strtol stops at the first byte that is no hexadecimal digit.
  pkt.type = static_cast<uint8_t>(std::strtol(code, nullptr, 16));
  // The bound keeps n at most 299 here.
  const std::size_t n = strnlen(text, kTextSize);
  if (n == 0) return;
  uint8_t* dst = pkt.allocPayload(static_cast<int>(n));
  if (dst != nullptr) std::memcpy(dst, text, n);
}

RequestItem makeEmptyRequestItem() {
  RequestItem item;
  copyCut(item.code, "00");
  return item;
}
