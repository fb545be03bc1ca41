/*
 * Builds one FLASH packet for chunk index of the image. The chunk starts at index times chunkSize,
 * so index 3 of 512 starts at byte 1536. The first 8 bytes hold the index and then a link check
 * over the whole chunkSize data area, padding included. A short last chunk is filled with
 * kErasedByte.
 */
#include "link/FlashPacket.h"

#include <cstring>
#include <vector>

bool FlashPacket::make(const uint8_t* image, long imageSize, int chunkSize, int index) {
  if (image == nullptr || chunkSize <= 0 || chunkSize + 8 > kMaxPayload || index < 0) return false;
  const long offset = static_cast<long>(index) * chunkSize;
  if (offset >= imageSize) return false;
  std::vector<uint8_t> payload(static_cast<std::size_t>(chunkSize) + 8, kErasedByte);
  const long left = imageSize - offset;
  const std::size_t n =
      left < chunkSize ? static_cast<std::size_t>(left) : static_cast<std::size_t>(chunkSize);
  std::memcpy(payload.data() + 8, image + offset, n);
  putLe32(payload.data(), static_cast<uint32_t>(index));
  putLe32(payload.data() + 4, linkCheck(payload.data() + 8, static_cast<std::size_t>(chunkSize)));
  return setData(kPacketFlash, 0, 0, 0, payload.data(), static_cast<int>(payload.size()));
}
