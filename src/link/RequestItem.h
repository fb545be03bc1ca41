#pragma once

#include <cstddef>

class MorvathPacket;

// One request from a request file: a packet type as two hexadecimal digits
// and a text. In a file it is one line: the code, one separator character,
// then the text to the end of the line ("86-/settings.ss").
struct RequestItem {
  static constexpr std::size_t kCodeSize = 5;
  static constexpr std::size_t kTextSize = 300;  // 299 characters

  void clear();
  // False for a line shorter than 2 characters. Otherwise code = the first
  // two characters and text = everything from the fourth on (a carriage
  // return included), cut at 299; empty for a line of 2 or 3 characters.
  bool parse(const char* line);
  // Drops pkt's payload; the type is the code read as hexadecimal (0 when it
  // is none) and the text, when there is one, the payload. Ids, seq and time
  // stay as pkt had them.
  void toPacket(MorvathPacket& pkt) const;

  char code[kCodeSize] = {};  // "86", terminated
  char text[kTextSize] = {};
};

// The session's placeholder: code "00", no text.
RequestItem makeEmptyRequestItem();
