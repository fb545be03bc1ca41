#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "link/PacketList.h"

// A session's queue of commands and files for its recorder. The session
// appends commands; the queue also feeds itself from the recorder's upload
// folder: a ".pkt" file becomes one packet per line, any other file a
// STARTSF, 510-byte FILPART parts and an end part, and a firmware image
// (a name holding "Morvath" and ending in ".bin") goes as a file or, with
// the conversion on, as "flash_write" commands. nextPacket paces what goes
// out. Links in the folder are never followed.
//
// Used by its session's thread only.
class Upload : public PacketList {
 public:
  static constexpr int kPartData = 510;            // file bytes per FILPART
  static constexpr int kMaxParts = 65534;          // data parts the u16 index can number
  static constexpr long kMaxFileBytes = 33422340;  // kMaxParts * kPartData
  static constexpr int kMaxTextLines = 1000;       // lines read from a dropped ".pkt" file
  static constexpr std::size_t kFoundPathSize = 256;

  Upload() = default;

  // The packet to send now, taken out of the queue and owned by the caller;
  // null when nothing may go yet. Commands holding "sleep " are swallowed and
  // rest the queue 1000 ms; "sampling 0" and "del" go at once outside the
  // pacing; a STARTSF or FILPART goes ahead of commands queued before it.
  std::unique_ptr<MorvathPacket> nextPacket(const char* recorderId, uint8_t seq);
  // Puts a packet taken by nextPacket back at the front, e.g. while a
  // download holds file parts back.
  void pushFront(std::unique_ptr<MorvathPacket> pkt);

  // Which packets wait where they are: while the session downloads from
  // the recorder, file transfers and other packets that are neither a
  // COMMAND nor local; while a reply file goes out to the recorder, the
  // packets of a file transfer (STARTSF, FILPART).
  static bool isHeldDuringDownload(const MorvathPacket& pkt);
  static bool isTransferPacket(const MorvathPacket& pkt);
  // While a firmware run goes, the commands that would restart sampling or
  // the recorder ("sampling 1", "sleep", "stream", "reboot") wait where they
  // are: one between two chunks undoes the run's "sampling 0".
  static bool isRestartCommand(const MorvathPacket& pkt);
  // A COMMAND that reboots the recorder (its text holds "reboot").
  static bool isRebootCommand(const MorvathPacket& pkt);
  // Takes every restart command out of the queue, the others keeping their
  // order: a firmware run that ended in "reboot" makes them moot, and one
  // sent after the reboot would reach a recorder that is starting anew.
  // Returns how many were taken out.
  int dropRestartCommands();
  // What waits: kHoldTransfers (isHeldDuringDownload), kHoldRestarts
  // (isRestartCommand), kHoldFileParts (isTransferPacket), or several.
  enum HoldKind : unsigned { kHoldTransfers = 1u, kHoldRestarts = 2u, kHoldFileParts = 4u };
  static bool isHeld(const MorvathPacket& pkt, unsigned hold);
  // The first packet that is not held, paced and handled as nextPacket
  // handles its packet; held packets keep their place and order. Null when
  // nothing may go yet; when only held packets wait, the acknowledgement and
  // pacing state are left exactly as they were.
  std::unique_ptr<MorvathPacket> nextUnheldPacket(const char* recorderId, uint8_t seq,
                                                  unsigned hold = kHoldTransfers);
  // The first held packet, still owned by the queue; null when none.
  MorvathPacket* firstHeld(unsigned hold = kHoldTransfers);

  // The queue count; when the queue is empty the folder is looked at first
  // (at most once a second while it has nothing to send).
  int pendingCount(const char* recorderId);
  bool hasPending(const char* recorderId) { return pendingCount(recorderId) > 0; }
  // Whether a FILPART is queued, after the same look at the folder.
  bool hasFilePart(const char* recorderId);
  // Ends a running transfer: the queue keeps only the transfer's own end
  // part, if one is queued, followed by "sampling 1" and "sleep".
  void abortTransfer();

  // Takes the next file of the upload folder into the queue; a search that
  // finds nothing is not repeated within a second. With the conversion on,
  // an image whose packet text would exceed kMaxFileBytes is refused
  // (logged), kept, and passed over until it is replaced: false.
  bool loadNext(const char* recorderId);
  // Chooses that file: ".pkt" files at least 1 s old first, then others at
  // least 4 s old, in text order. out holds kFoundPathSize bytes.
  bool findFile(const char* recorderId, char* out);
  // Turns one file into packets. A ".pkt" file gives at most maxLines
  // packets; a file above kMaxFileBytes is refused (logged) before it is read.
  void loadFile(const char* path, const char* recorderId, int maxLines = kMaxTextLines);
  // Appends the packets of packet text held in memory, at most maxLines lines
  // (0: all); a cut text logs how many lines were left. A line longer than
  // the line reader takes is dropped whole and counts as one line; the first
  // such line of a text is logged.
  void loadPacketText(const char* data, int size, int maxLines = kMaxTextLines);

  // The session's switches: "flash" turns a firmware image into packet text.
  void setConvertFirmware(bool on) { _convertFirmware = on; }
  bool isConvertFirmware() const { return _convertFirmware; }
  bool isFileLoaded() const { return _fileLoaded; }

 private:
  // Which file a path named when it was looked at: a renamed file keeps it,
  // a replaced one does not.
  struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    time_t mtime = 0;
    bool operator==(const FileIdentity& o) const {
      return device == o.device && inode == o.inode && size == o.size && mtime == o.mtime;
    }
  };

  // False, logged, when the image at path is too large to convert; it is
  // remembered so the search passes over it.
  bool convertibleImage(const char* path);
  bool isRefusedImage(const char* path) const;

  bool _fileLoaded = true;  // set when a file is taken, cleared by abortTransfer
  bool _convertFirmware = false;
  int64_t _nextScanMs = 0;  // nowMillis before which an empty folder is not listed again
  FileIdentity _refusedImage;  // the image last refused as too large to convert
};
