#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>

class Log;
class MorvathPacket;

// What a recorder download (ZenpoFiles) needs from the session that owns
// it: the session's log and identity, its request-packet list, and the
// stores the finished files go to. The session implements it by forwarding
// to its own members (archive, activity texts, settings mirror, upload
// queue, gap table). Every call comes from the session's connection thread.
class DownloadSession {
 public:
  virtual ~DownloadSession() = default;

  virtual Log* downloadLog() = 0;
  // "%s.%08x" of the station code and the recorder serial.
  virtual const char* downloadRecorderId() = 0;
  virtual uint8_t getSendSeq() const = 0;           // the session's _seqNo
  virtual uint32_t hubSourceId() = 0;               // the hub's own id in frames
  // Appends packet to the request-packet list, which takes ownership.
  virtual void queueRequestPacket(MorvathPacket* packet) = 0;
  // Takes back every packet queueRequestPacket gave that has not gone out:
  // a request the download no longer waits for must not reach the recorder.
  virtual void withdrawRequests() = 0;

  // A piece of a downloaded minute (PacketArchive::addMiniseed): step 0
  // opens the minute of t and writes, 1 appends, 2 appends and finishes.
  // At step 2 the records of the minute the download brought (0: none),
  // else 0.
  virtual int addMiniseed(const uint8_t* data, int length, time_t minute, int step) = 0;
  // A piece of a file for the recorder's download folder, under the last
  // component of name (PacketArchive::addDownloadFile): null file opens it
  // anew. The open file, or null when it cannot be written.
  virtual FILE* addDownloadFile(const char* name, const uint8_t* data, int length, FILE* file) = 0;
  // A piece of the histogram day file last asked for, in the histogram
  // archive; null when the archive gives no path or it cannot be written.
  virtual FILE* addHistogramFile(const uint8_t* data, int length, FILE* file) = 0;

  // Activity texts (ActivityFiles): the backfill marker of the minute of t,
  // the text of one downloaded file, and the purge of old texts.
  virtual void writeBackfill(time_t t, const char* text) = 0;
  virtual void removeBackfill(time_t t) = 0;
  virtual void writeNamedActivity(const char* name, const char* text) = 0;
  virtual void purgeActivity() = 0;

  // A DELHIS gap for the recorder's day file of t (GapsTable::pushDelHis).
  virtual void pushDelHis(time_t t) = 0;

  // The settings mirror: its text buffer cleared, a piece appended, then
  // the finished text parsed and stored (old files of the download folder
  // purged, the mirror extracted and written, the upload queue told).
  virtual void clearSettingsText() = 0;
  virtual void appendSettingsText(const uint8_t* data, int length) = 0;
  virtual void storeSettingsText() = 0;
  // After a settings download: "settings.ss" into the monitor folder when
  // it is on, and "station.xml" written from the mirror.
  virtual void settingsDownloaded() = 0;
  // The minute download of t has ended: settled (stored, or given up with
  // its line) its gap leaves the gap table unless the minute is held for
  // the zip worker; else it is due again.
  virtual void minuteDownloadEnded(time_t t, bool settled) = 0;
  // A minute this session asked for is owed a download again: a gap of kind
  // (DLTRIG, DLREQU or DLBACK) over the minute of t goes into the gap table
  // and the gaps file at once, as the table's rules allow (a DLBACK only
  // while backfill is on). asked: a download of it runs now, and it ends
  // with minuteDownloadEnded. Logs what was done.
  virtual void minuteDueAgain(time_t t, int kind, bool asked) = 0;
};
