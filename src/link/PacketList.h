#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>

#include "link/MorvathPacket.h"

class Log;
class SettingsMirror;

// The queue of packets a session sends to its recorder, first in first out,
// with the state that paces sending: the sequence number of the packet last
// sent, whether the recorder has acknowledged it, and the waits. It also
// knows the recorder's upload folder and moves a file that has been queued
// out of the way. The upload and firmware queues derive from it and decide
// when the next packet may go.
//
// A queue belongs to one session and is used by its thread only.
class PacketList {
 public:
  static constexpr std::size_t kUploadPathSize = 200;  // 198 characters are used
  static constexpr std::size_t kSentPathSize = 270;    // 268 characters are used
  static constexpr int kMaxSendCopies = 10;            // ".sent.00" to ".sent.09"

  PacketList();
  virtual ~PacketList();
  PacketList(const PacketList&) = delete;
  PacketList& operator=(const PacketList&) = delete;

  // The queue takes ownership; a null packet is ignored.
  void add(std::unique_ptr<MorvathPacket> pkt);
  // Queues a COMMAND with the text as payload (seq 0, from and to 0, time
  // now). False when the text does not fit in a frame.
  bool addText(const char* text);
  // Whether a queued packet's first 39 payload bytes, made printable, are
  // exactly text.
  bool contains(const char* text) const;
  void clear();
  int count() const { return static_cast<int>(_packets.size()); }
  bool hasPackets() const { return !_packets.empty(); }
  // The first packet, still owned by the queue (null when empty), and the
  // first packet taken out: it then belongs to the caller.
  MorvathPacket* first() const { return _packets.empty() ? nullptr : _packets.front().get(); }
  std::unique_ptr<MorvathPacket> takeFirst();

  void setLog(Log* log) { _log = log; }  // borrowed; outlives the queue's use
  // Keeps the recorder's settings mirror (borrowed; the session owns both)
  // and its firmware build number as it is now, for the derived queues.
  void setSsFile(SettingsMirror* settings);

  // The recorder acknowledged seq: counts when it is the sequence number last
  // sent or its successor (255 is followed by 0).
  void acknowledge(uint8_t seq);
  void setAcknowledged() { _acknowledged = true; }
  bool isAcknowledged() const { return _acknowledged; }
  uint8_t getLastSeq() const { return _lastSeq; }

  // The acknowledgement wait for file traffic; the least interval between two
  // sends becomes min(ms, 200).
  void setTimeout(int ms);
  int getTimeoutMs() const { return _timeoutMs; }
  int getMinIntervalMs() const { return _minIntervalMs; }
  int getAckWaitMs() const { return _ackWaitMs; }
  int64_t getLastSendMs() const { return _lastSendMs; }

  // "<uploadDir><recorderId>/". Every 1002nd call (the first on the third)
  // sets the folder's times to now so that the upload purge spares it. A
  // recorderId that is not a safe path code gives "" (logged), and so does a
  // folder that is a symbolic link (logged once while it stays one).
  const char* getUploadDir(const char* recorderId);
  // The same path, created with its parents, mode 0777, times now.
  const char* makeUploadDir(const char* recorderId);
  // Renames a queued file to "<path>.sent.NN", NN one above the highest copy
  // present; the tenth copy is removed at once ("MAX_SEND_RETRIES reached.")
  // so a file queued again and again leaves at most nine copies.
  void markSent(const char* path);
  const char* getSentPath() const { return _sentPath; }

 protected:
  Log* _log = nullptr;                                 // borrowed: the session's Log
  std::deque<std::unique_ptr<MorvathPacket>> _packets;
  int64_t _lastSendMs = 0;                             // nowMillis of the last send
  uint8_t _lastSeq = 0;                                // given to the packet last sent
  bool _acknowledged = true;                           // the packet last sent was acknowledged
  int _timeoutMs = 300;
  int _minIntervalMs = 200;
  int _ackWaitMs = 300;                                // for the packet just sent
  char _uploadPath[kUploadPathSize] = {};
  int _touchCounter = 999;                             // getUploadDir calls since the last touch
  char _sentPath[kSentPathSize] = {};                  // the name markSent gave last
  SettingsMirror* _settings = nullptr;                 // borrowed: the session's mirror
  int _buildNumber = 0;                                // of _settings when it was set
  bool _linkedFolderLogged = false;                    // a linked upload folder was refused and logged

 private:
  // Fills _uploadPath; false (and "") when recorderId cannot be a folder name.
  bool buildUploadPath(const char* recorderId, const char* caller);
};
