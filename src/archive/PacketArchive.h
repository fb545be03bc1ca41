#pragma once

#include <libmseed.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "archive/MonitorBuffer.h"
#include "archive/minuteFiles.h"
#include "archive/minuteRecords.h"
#include "naming/ArchiveFile.h"
#include "naming/ChannelNames.h"

class Gap;
class GapsTable;
class IO;
class Log;
class MorvathPacket;
class SiteFolder;
class SsFile;
class Trigger;

// The archiver of one recorder session. The session hands it every MINSEED
// and TRIGGER packet (addPacket). A MiniSEED record is checked, keeps the
// recorder's identity and marker current, names the channels, logs gaps,
// waits in a batch of 5 (10 above 200 samples per second) and is appended
// with its batch to the minute file of its own start time in archives 1
// and 2 (a batch that straddles a minute is two appends); it also feeds the
// monitor folder and, when switched on, the ring spool. A trigger report
// goes to the session's Trigger and may queue trigger-wave gaps.
//
// Minutes. A minute file is finished once, 10 s (wall clock) after the
// archive last moved on from it and once no trigger is younger than 45 s:
// its ".last" time file is written, the settings mirror rewritten, and a
// job queued for the process's zip worker (minuteZipWorker), which zips the
// minute beside itself. A record for a minute that was zipped already brings
// the zip back first (dezip), and the minute is finished again later.
//
// Unstored records. A minute file that records cannot reach (an append or
// a downloaded minute that fails) is reported once, when the minute is
// finished: one line naming the file, the errno text of the failure and
// the number of records not stored goes to the hub Log, standard error and
// the session Log (operatorNotice), and the minute is queued in the gap
// table as backfill; a downloaded minute that cannot be stored is asked
// again no sooner than 10 minutes later. The ".last" time never reaches a
// minute not stored in this session.
//
// Session end. The session calls finishSession() when its link ends
// (FINISH): the buffered records are written and every minute written so
// far is finished at once. At the hub's stop, shutdownWrite() writes the
// buffer and reports and queues at once every minute that records could
// not reach (the process ends soon after); the minutes themselves stay
// for the next start. The
// destructor appends what is still buffered (using nothing borrowed but the
// Log and the gap table, so it may run after the session's other members
// are gone), abandons an unfinished download (its temporary file only) and
// reports a download still held, its minute let go in the gap table.
//
// Everything borrowed (Trigger, SiteFolder, SsFile, GapsTable, Log) must
// outlive the archive; only the session's thread calls it. Log lines go to
// the session Log.
class PacketArchive {
 public:
  static constexpr std::size_t kStationSize = 6;     // 5 characters
  static constexpr std::size_t kCodeSize = 3;        // network, location: 2 characters
  static constexpr std::size_t kNetLocStaSize = 19;  // 18 characters
  static constexpr std::size_t kFolderSize = 20;     // recorderId, 18 characters
  static constexpr std::size_t kRingDirSize = 150;   // 149 characters
  static constexpr std::size_t kScratchSize = 256;
  static constexpr int kBufferSize = 20;
  static constexpr int kBatch = 5;       // records per write
  static constexpr int kFastBatch = 10;  // records per write above 200 sps
  static constexpr double kFastRate = 200.0;
  static constexpr int kMaxPayload = 1024;
  static constexpr int kHoldOffSeconds = 10;  // a minute is finished this long after it was left
  static constexpr int kTriggerHoldSeconds = 45;  // no finishing while a trigger is younger
  static constexpr int kTriggerModeSeconds = 60;  // records go one by one after a trigger
  static constexpr int kSettingsCopySeconds = 30;
  static constexpr int kRingPurgeSeconds = 30;
  static constexpr int kDownloadedMinutesKept = 10;  // minutes whose downloaded records are known
  static constexpr int kRetryUnstoredSeconds = 600;  // a download that could not be stored waits this long
  static constexpr std::size_t kMaxUnstoredMinutes = 1440;  // the earliest ones are kept
  // At the session's end a kept download waits this long for the zip worker
  // to let its minute go, looking again every kHeldRetryMicros.
  static constexpr int kHeldDownloadWaitSeconds = 30;
  static constexpr int kHeldRetryMicros = 100000;
  // Downloads kept for the zip worker at once; past this the oldest is
  // given up (its minute stays queued for backfill).
  static constexpr std::size_t kMaxHeldDownloads = 10;

  PacketArchive();
  virtual ~PacketArchive();
  PacketArchive(const PacketArchive&) = delete;
  PacketArchive& operator=(const PacketArchive&) = delete;

  // Configuration, once by the session.
  void setArchiveTemplates(const char* template1, const char* template2, int format1, int format2);
  void setExtractArchiveTemplate(const char* text);  // "" takes the template of archive 1
  void setArchiveDays(int days1, int days2);
  void setTrigWave(int preSeconds, int postSeconds, bool enabled);
  void setTrigger(Trigger* trigger) { _trigger = trigger; }
  void setSites(SiteFolder* sites) { _sites = sites; }
  void setSsFile(SsFile* ssFile) { _ssFile = ssFile; }
  void setLog(Log* log) { _log = log; }
  Log* getLog() const { return _log; }
  void setGaps(GapsTable* gaps) { _gaps = gaps; }
  void setTrigBackfill(bool on) { _trigBackfill = on; }
  void setZipArchive(bool on) { _zipArchive = on; }
  void setIO(IO* io) { _io = io; }
  ArchiveFile& getArchive(int index);  // 0, 1: minute archives; 2: the extract archive
  ArchiveFile& getExtractArchive() { return _archive[2]; }

  // Identity. Codes that fail isSafePathCode or hold '%' are refused with a
  // log line and the identity stays as it was.
  void setNetwork(const char* code);
  void setLocation(const char* code);
  void setStation(const char* name);  // setStationName for a non-empty name
  void setSerial(uint32_t serial) { _serial = serial; }
  bool setStationName(const char* name);
  // _folder = "<station>.<serial %08x>"; true when it did not change.
  bool updateFolderName();
  // "NN.LL.SSSSS" ('.' or ':' separate); the result of updateFolderName.
  bool setNetLocStn(const char* text, uint32_t serial);
  const char* getStation() const { return _station; }
  const char* getNetwork() const { return _network; }
  const char* getLocation() const { return _location; }
  const char* getFolder() const { return _folder; }
  const char* getNetLocStn();

  // Intake: 0 when the packet was rejected (an insane record, an unsafe code
  // or a refused trigger), else 1. The caller keeps its packet.
  int addPacket(const MorvathPacket& packet);
  bool registerChannel(const char* name);
  void getChannelNames(ChannelNames& out) const { out = _channels; }
  const ChannelNames& channelNames() const { return _channels; }
  void addRestartGap(const MorvathPacket& packet);
  // The next due gap of this recorder, now the caller's; null when none.
  // Without blindToo named-file and histogram gaps stay queued.
  std::unique_ptr<Gap> popGap(int lag, bool blindToo = true);
  void deleteBackfills();
  // The download of the minute of t that popGap handed out has ended
  // (GapsTable::endMinuteAsk).
  void endMinuteAsk(time_t t, bool settled);
  // A minute asked earlier is due again (GapsTable::pushMinuteAgain).
  bool pushMinuteAgain(time_t t, int type, bool asked, std::string* whyNot);
  int getTeleMask() const;
  int getStoringMask() const;

  // Minute files.
  // Writes the buffered records and empties the buffer; finishes the minutes
  // whose hold-off has passed (not while a trigger is younger than 45 s).
  void write();
  // FINISH: write(), then the held downloads are merged (waiting for the
  // zip worker at most kHeldDownloadWaitSeconds; those still held then are
  // reported and their minutes asked again later), then every minute
  // written and not yet finished is finished at once, trigger or not.
  void finishSession();
  // Shutdown: write(), the held downloads whose minutes the zip worker let
  // go merged, then the line and the backfill gap of every minute file
  // records could not reach; the minutes stay for the next start.
  void shutdownWrite();
  int bufferedCount() const { return static_cast<int>(_buffer.size()); }
  int pendingCount() const { return static_cast<int>(_pending.size()); }

  // One piece of a downloaded minute for the minute of Unix time t: step 0
  // starts it, 1 adds to it, 2 adds and stores it. Stored, the download is
  // checked (takeMinuteRecords: whole records of this station that start in
  // the minute; what else came is counted in one log line) and merged into
  // each archive's minute (mergeIntoMinute), never replacing it; a minute
  // that gained records and is not being written is finished. A download
  // without such records changes nothing. A minute the zip worker holds is
  // not waited for: the records are kept and merged by a later
  // retryHeldDownloads; meanwhile the minute waits in the gap table (and
  // its gaps file) as backfill, so that a stop or a kill before the merge
  // leaves it to the next start, and it is taken out again once merged.
  // Returns, at step 2, how many records of the minute
  // the download held (0 for none), else 0.
  int addMiniseed(const uint8_t* data, int size, time_t t, int step);
  // Merges the kept downloads whose minutes the zip worker has let go;
  // never waits. The session calls it in its periodic work.
  void retryHeldDownloads();
  int heldDownloadCount() const { return static_cast<int>(_heldDownloads.size()); }
  // Drops an unfinished download.
  void abandonDownload();
  // Queues the zip job of one minute (archive index 0 or 1, t in its minute).
  void finishWrite(const char* path, int archiveIndex, time_t t);
  void writeLastTime(time_t t);
  void touchLastTime();
  // The zip path of archive 1's minute for tm; "" when none or it would not
  // fit. Returns out.
  char* makeZipPath(const tm& when, char* out, std::size_t size);
  bool dezip(const char* path);
  FILE* addFilePath(const char* path, const uint8_t* data, int size, FILE* handle);
  FILE* addDownloadFile(const char* name, const uint8_t* data, int size, FILE* handle);

  // Monitor folder and ring spool.
  bool setMonitor(const char* dir, int maxFiles, bool enabled);
  bool isMonitorEnabled() const { return _monitor.isEnabled(); }
  const char* getMonitorDir() const { return _monitor.getDir(); }
  MonitorBuffer& monitor() { return _monitor; }
  void monitorPacket(const MorvathPacket& packet);
  void monitorPacketIfEnabled(const MorvathPacket& packet);
  bool copyToMonitor(const char* name);
  bool copyToMonitorIfEnabled(const char* name);
  void setRing(const char* dir, bool enabled);
  bool isRingEnabled() const { return _ringEnabled; }
  void sendMiniseedToRing(const MorvathPacket& packet);

 private:
  // A minute written and not yet finished, in one archive.
  struct Minute {
    std::string path;
    int archive = 0;
    time_t t = 0;    // a time within the minute (names its trigger records)
    time_t due = 0;  // finished after this second; 0 while it is being written
    std::string owed;  // its entry in the record of owed zips ("": none)
    bool stored = false;  // records of this session reached its file
    dev_t device = 0;     // the file system of its file at the last append
    int elsewhere = 0;    // earlier parts left named on other file systems
  };
  // Earlier parts of one minute named as owed a zip, each once its file
  // system changed (a disk unmounted or mounted again under the archive).
  static constexpr int kMaxElsewhere = 4;

  // write(); without finishing, the batch goes whole to its first minute
  // and nothing borrowed but the Log is used (the destructor's way).
  void writeBuffer(bool finishing);
  int addMiniSeedRecord(const MorvathPacket& packet);
  int addTriggerReport(const MorvathPacket& packet);
  void bufferPacket(std::unique_ptr<MorvathPacket> packet);
  bool isAcceptedCode(const char* code, const char* what);
  void noteWritten(int archive, const std::string& path, time_t t);
  // Names the minute as owed a zip when this archive's minutes are zipped;
  // the entry's path, or "" (zipJournal.h).
  std::string noteOwed(int archive, const std::string& path);
  bool isPending(int archive, const std::string& path) const;
  // The pending minute path of archive holds records of this session, in
  // a file on device. A file on another file system than before leaves the
  // earlier part out of sight (a disk away, or back): that part is named as
  // owed a zip once more, for the next start, as this minute's own entry
  // goes when the part in sight is zipped.
  void noteStoredIn(int archive, const std::string& path, dev_t device);
  void finishDue();
  void finishMinute(const Minute& minute);
  std::string minutePath(int archive, time_t t);
  bool triggeredWithin(int seconds) const;
  // Whether a download of minute (its first second) brought this record.
  bool isDownloaded(const MorvathPacket& packet, time_t minute) const;
  void queueTriggerWaves(const MorvathPacket& packet);

  // Records that could not reach one minute file, until they are reported.
  struct Unstored {
    time_t t = 0;              // a time within the minute
    std::set<RecordKey> keys;  // the records not stored
    int error = 0;             // errno of the first failure
  };
  void noteUnstored(const std::string& path, time_t t, const std::set<RecordKey>& keys, int error);
  // The line for path, and with queue the backfill gap; forgets the file.
  void reportUnstored(const std::string& path, bool queue);
  // A merge stored records (whole records) in path: those of them that
  // had failed to reach it are stored now.
  void noteStored(const std::string& path, const std::string& records);

  // A downloaded minute that the zip worker held in one archive or both.
  struct HeldDownload {
    time_t minute = 0;
    std::string records;   // whole records of the minute
    int count = 0;         // how many
    std::string paths[2];  // per archive, the minute file still to merge into ("": none)
    bool failed = false;   // an archive could not store it (reported)
    bool queued = false;   // the minute waits in the gap table, held (pushHeldMinute)
    std::string whyNot;    // when not queued, or its gap went meanwhile: why
  };
  // One archive's merge of a download, and what follows a merge: the
  // records noted as stored, the line, the minute finished when it is not
  // being written. error gets the errno of a failure.
  MinuteMerge mergeDownload(int archive, const std::string& path, time_t minute,
                            const std::string& records, int& error);
  // The held downloads are dropped, one line each; their minutes, when
  // queued, are let go in the gap table and so due again.
  void giveUpHeldDownloads();
  // One line for held; with release its minute is let go in the gap table
  // (not while another held download of it waits).
  void giveUpHeld(const HeldDownload& held, bool release);
  // Every archive holds the download: its records are known, and the
  // minute no longer holds the ".last" time back.
  void downloadStored(time_t minute, const std::string& records);
  // The lines for a download that could not be stored in failed[a] (empty:
  // stored), and the minute asked again later.
  void reportUnstoredDownload(const std::string failed[2], const int error[2], time_t t,
                              int records);

  ArchiveFile _archive[3];
  std::vector<std::unique_ptr<MorvathPacket>> _buffer;  // oldest first
  Trigger* _trigger = nullptr;
  SiteFolder* _sites = nullptr;
  char _ringDir[kRingDirSize] = {};
  time_t _lastRingPurge = 0;
  time_t _lastSettingsCopy = 0;
  bool _restartGapAdded = false;
  char _station[kStationSize] = {};
  char _network[kCodeSize] = {};
  char _location[kCodeSize] = {};
  char _netLocSta[kNetLocStaSize] = {};
  char _folder[kFolderSize] = {};
  ChannelNames _channels;
  bool _channelSeen[ChannelNames::kSlots] = {};
  char _monitorChannel[ChannelNames::kNameSize] = "SUM";
  hptime_t _lastEnd[ChannelNames::kSlots] = {};
  char _scratchPath[kScratchSize] = {};
  int _trigPreSecs = 30;
  int _trigPostSecs = 30;
  bool _trigWave = true;
  uint32_t _serial = 0;
  int _finishCount = 0;
  char _recStation[8] = {};
  char _recNetwork[3] = {};
  char _recChannel[4] = {};
  char _lastChannel[16] = {};
  hptime_t _lastStart = 0;
  bool _trigBackfill = false;
  Log* _log = nullptr;
  GapsTable* _gaps = nullptr;
  bool _ringEnabled = false;
  bool _zipArchive = false;
  SsFile* _ssFile = nullptr;
  MonitorBuffer _monitor;
  IO* _io = nullptr;
  std::vector<Minute> _pending;    // per archive: the open minute (due 0) and those waiting
  std::string _download;            // the pieces of the minute being downloaded
  // The records downloads merged, by minute, for the last few minutes.
  std::map<time_t, std::set<RecordKey>> _downloaded;
  std::map<std::string, Unstored> _unstored;  // by minute file path
  std::set<time_t> _unstoredMinutes;          // starts of minutes not stored this session
  std::vector<HeldDownload> _heldDownloads;   // oldest first
};
