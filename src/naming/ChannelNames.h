#pragma once

#include <cstddef>
#include <cstring>

// The channel codes a recorder's records have shown, one per slot: 0 the E
// channel, 1 N, 2 Z (and every other third letter), 3 O or I, 4 and 5 never
// filled, 6 the summed channel "SUM". The archive keeps one and hands copies
// to the StationXML writer.
struct ChannelNames {
  static constexpr int kSlots = 7;
  static constexpr std::size_t kNameSize = 4;  // 3 characters
  static constexpr int kSumSlot = 6;

  // Placeholders until records name the channels: two blanks and the letter
  // (three characters, so the StationXML writer takes them as codes), two
  // empty slots, "SUM".
  ChannelNames() {
    static const char* const kInitial[kSlots] = {"  E", "  N", "  Z", "  O", "", "", "SUM"};
    for (int i = 0; i < kSlots; ++i) std::strcpy(names[i], kInitial[i]);
  }

  char names[kSlots][kNameSize];
};
