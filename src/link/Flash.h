#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "link/PacketList.h"

// Sends the firmware image "Morvath.bin" of the recorder's upload folder as
// a run of FLASH chunks between "sampling 0" and "flash_check", "sleep 10",
// "sampling 1", "sleep 5", "reboot". The next chunk goes as soon as the
// recorder answers with a flash-write reply (setResponded) or after the
// interval. The session switches it on from "flashenabled" and sets the
// interval from "flashinterval".
//
// Used by its session's thread only.
class Flash : public PacketList {
 public:
  static constexpr std::size_t kImagePathSize = 255;  // 254 characters
  static constexpr long kMinImageBytes = 131072;      // smaller files are not firmware
  static constexpr int kMinImageAge = 4;              // seconds; a younger image may still be copied in

  Flash() = default;

  void setEnabled(bool on) { _enabled = on; }
  bool isEnabled() const { return _enabled; }
  void setIntervalMs(int ms) { _intervalMs = ms; }
  int getIntervalMs() const { return _intervalMs; }
  // imagePath = "<upload folder of recorderId>Morvath.bin"; empty when the
  // recorder has no upload folder name.
  void setDirectory(const char* recorderId);
  const char* getImagePath() const { return _imagePath; }
  // Enabled, and packets are queued or the image is a regular file. Neither
  // the image nor its folder may be a link: others can plant one there.
  bool isPending() const;
  void setResponded() { _responded = true; }

  // Queues the whole run for the image and gives the image its ".sent.NN"
  // name. False, with the file left alone, when it is missing, no regular
  // file, a link or in a linked folder, at most 131071 bytes or younger
  // than 4 s.
  bool makePackets();
  // The next packet to send, owned by the caller; null when nothing may go
  // yet. An empty queue looks for the image at most once a second.
  std::unique_ptr<MorvathPacket> nextPacket(uint8_t seq);

 private:
  char _imagePath[kImagePathSize] = {};
  int _intervalMs = 5000;  // the next chunk goes after this without an answer
  bool _responded = true;  // the recorder answered the chunk last sent
  bool _enabled = false;
  int64_t _nextCheckMs = 0;  // nowMillis before which the image is not looked for again
};
