#pragma once

#include <cstddef>
#include <memory>

#include "link/MorvathPacket.h"

// Packet-text files: one packet per line, written by operators, by other
// programs and by the hub itself (trigger broadcasts, firmware text). A line
// is two hexadecimal digits of packet type, one separator ('L', 'l' or '-'
// marks a local packet when something follows it) and the rest:
//   "8A sampling 0"      COMMAND 'sampling 0'
//   "8A-? gain"          local COMMAND '? "gain"'
//   "87 [0001]\"hello\"" FILPART 01 00 68 65 6C 6C 6F
// The line reader ends a line at the first byte outside 0x20..0x7E.

constexpr int kPacketTextPayload = 512;  // a payload made from a line stops here

// One line into a new packet; null for a line of fewer than 2 printable
// characters. A type that is no packet type gives a packet of that type: the
// caller decides what to do with it. Prints "BAD INTEGER LENGTH len=%d
// value=%s\n" for a bracket piece that is not 2, 4 or 8 digits long.
std::unique_ptr<MorvathPacket> parsePacketLine(const char* line);

// Turns the image "<folder>Morvath.bin" into the packet-text file
// "<folder>Pel.<unix time>l.pkt" of "flash_write" commands, one per 64 image
// bytes, and writes its path into name. Returns the number of lines; the
// image is removed only once the whole text is written and closed. On any
// failure the text is removed, the image stays and the result is 0. Neither
// the image nor the text is ever opened through a link.
int makeFirmwareText(const char* folder, char* name, std::size_t nameSize);
template <std::size_t N>
int makeFirmwareText(const char* folder, char (&name)[N]) {
  return makeFirmwareText(folder, name, N);
}

// The exact size in bytes of the packet text makeFirmwareText writes for an
// image of imageBytes bytes (0 for none), known before anything is written.
long long firmwareTextBytes(long long imageBytes);
