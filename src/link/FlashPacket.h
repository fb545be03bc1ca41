#pragma once

#include "link/MorvathPacket.h"

// One chunk of a firmware image. Payload, little-endian: u32 chunk index
// from 0, u32 link check of the chunk's data bytes alone, then the data.
class FlashPacket : public MorvathPacket {
 public:
  static constexpr int kChunkSize = 512;
  static constexpr uint8_t kErasedByte = 0xFF;  // fills a last chunk past the image

  FlashPacket() = default;
  ~FlashPacket() override = default;

  // Type FLASH and the payload of chunk index of an image of imageSize bytes.
  // Bytes past the image's end are never read: they go as erased flash
  // (0xFF), and the check covers them. False when the chunk lies wholly
  // past the image or chunkSize is out of range.
  bool make(const uint8_t* image, long imageSize, int chunkSize, int index);
};
