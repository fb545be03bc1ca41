#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <deque>
#include <list>
#include <memory>
#include <vector>

#include "archive/ActivityFiles.h"
#include "archive/DownloadSession.h"
#include "archive/PacketArchive.h"
#include "archive/SiteFolder.h"
#include "link/Flash.h"
#include "link/MorvathPacket.h"
#include "link/PacketReaderWriter.h"
#include "link/RequestFolders.h"
#include "link/Upload.h"
#include "products/Histogram.h"
#include "products/SsFile.h"
#include "products/SsTimer.h"
#include "products/Trigger.h"
#include "server/ReplyQueue.h"
#include "server/TrigZipWorker.h"
#include "shared/folders.h"

class ArchiveFile;
class BuiltFile;
struct ChannelNames;
class Gap;
class GapsTable;
class IO;
class Log;
class QhProps;
class ZenpoFiles;

// The session's link states; every handler returns the next one.
enum SessionState : int {
  kStateInitIdentify = 0,
  kStateLinkInit = 1,
  kStateReceive = 2,
  kStateProcess = 3,
  kStateProcessLooped = 4,
  kStateIdentify = 5,  // defined, never entered
  kStateIdle = 6,
  kStateSend = 7,
  kStateFinish = 8,
};

// One recorder session on one transport. The connection thread builds it on
// its own stack, calls init (transport, hub properties, gap table, Log, all
// borrowed and outliving the session), run (until the link finishes) and
// destroys it. The session owns every per-recorder object; the only other
// thread that touches it is its trigger zip thread, and the main thread's
// shutdown flush goes through the live-session registry (sessionRegistry.h).
//
// The definitions are split by concern: SeisServerState.cpp (object, init,
// link reset, hooks for the downloads), SeisServerStateLink.cpp (run loop,
// handshake, RECEIVE, SEND, FINISH), SeisServerStateProcess.cpp (packet
// dispatch, repeat filter, acknowledgement), SeisServerStateCommands.cpp
// (recorder command replies), SeisServerStateGaps.cpp (gap actions, wave
// files), SeisServerStateRequests.cpp (recorder file requests, reply files).
// Every handler reports failure by a line on the session Log and the state
// it returns.
class SeisServerState : public DownloadSession {
 public:
  static constexpr std::size_t kRecorderIdSize = 19;  // "%s.%08x", 18 characters
  static constexpr std::size_t kSerialTextSize = 10;
  static constexpr std::size_t kWaveNetworkSize = 10;
  static constexpr int kCommandTextBytes = 512;  // a COMMAND is handled as this much text
  static constexpr int kPacePassMicros = 4002;   // pass pause when nothing waits
  static constexpr int kIdentifyWaitMicros = 50004;
  static constexpr int kIdentifyWaits = 20;
  static constexpr int kIdentifyMinBytes = 16;  // more than this: a frame header waits
  static constexpr int kNoReplyLimit = 5;
  static constexpr int kKeepAliveSeconds = 6;  // keep-alive after more than this
  static constexpr int kPeriodicSeconds = 5;   // periodic work after more than this
  static constexpr int kLagUnknown = -999999;  // the recorder's lag is not known yet
  static constexpr int kGapHoldOffSeconds = 20;  // no gap action this soon after the loop starts
  static constexpr int kMaxWaveMinutes = 60;     // wave zips cover 1 to this many minutes
  static constexpr std::size_t kWavePathSize = 200;   // 199 characters
  static constexpr std::size_t kReplyPathSize = 200;  // 199 characters

  SeisServerState();
  ~SeisServerState() override;
  SeisServerState(const SeisServerState&) = delete;
  SeisServerState& operator=(const SeisServerState&) = delete;

  // Binds the borrowed objects and reads the configuration; always 1. The
  // loop calls it again when the properties file changes: a re-run leaves
  // the link state (_state), the trigger zip flag and the backfill switch
  // (read at the session's start) alone.
  int init(IO* io, QhProps* props, GapsTable* gaps, Log* log);
  // The state machine, until the session finishes. Registers the session
  // for the shutdown flush while it runs.
  void run();
  // One pass of run: pacing, quiet log, watchdog, keep-alive, the state's
  // handler, periodic work. False once the session has finished.
  bool runPass();

  // State handlers; each stores the next state in _state and returns it.
  int connect();
  int linkInit();
  int receive();
  int send();
  int processPacket(bool received);
  int idle();
  void finish();

  // The acknowledgement step for _rx: with acknowledge false nothing is
  // written; otherwise _tx becomes the ACK and is written when the sequence
  // number is 0 or a multiple of window. Returns the next state.
  int ack(bool acknowledge, int window);
  int getAckInterval();               // 100 above build 4558, else 1
  void store(MorvathPacket& packet);  // the repeat filter
  void storeMiniseed(MorvathPacket& packet);

  // Recorder command replies. text is a writable buffer; its bytes outside
  // 0x20..0x7E become '~'. Returns the next state (FINISH for a shutdown
  // notice or a failed acknowledgement).
  int handleCommand(char* text);
  void applySettingsText(const char* line);
  void stationName(const char* text);
  void levelTrigger(const char* text);

  // Queues "sleep 10" and "stream <n>" unless that stream command waits.
  void sendStreamCmd(int n);
  void checkTavorinAlive();
  void writeMonitorSettings();

  // Puts a packet the hub made into _rx, marked local, as if the recorder
  // had sent it: the next pass processes it without acknowledgement.
  void loopBack(const MorvathPacket& packet);

  void resetLinkState();
  void clearRequestPackets();
  uint8_t updateTrigBackfill();

  // Hooks for the trigger writer and the download manager.
  void storeTrigger(MorvathPacket* packet);
  int addMiniseed(const uint8_t* data, int length, time_t minute, int step) override;
  FILE* addDownloadFile(const char* name, const uint8_t* data, int length, FILE* file) override;
  FILE* addHistogramFile(const uint8_t* data, int length, FILE* file) override;
  uint8_t getSendSeq() const override { return _seqNo; }

  // The session start (once the station code is known), the gap actions,
  // the recorder's file requests and the settings mirror's loading.
  void checkForGapRequest();
  void sessionStart();
  void requestFromRecorder(const char* text);
  void loadRecorderSettings();

  // Gap actions. checkForGapRequest takes and performs at most one due gap
  // of this recorder; none in the first 20 s of the loop, nor while a
  // download, an upload to the recorder or the firmware sender runs.
  // One gap's action; an unknown action code is logged.
  void performGap(const Gap& gap);
  // Starts the download of the minute of t that a gap handed out; while it
  // runs the minute stays named in the gap table.
  void askMinute(time_t t, int kind);
  // The download of a histogram day file of the recorder, and its deletion.
  void requestHistogram(time_t t);
  void deleteHistogram(time_t t);
  // Sends the wave zip of the minutes start .. end (1 to 60 minutes; others
  // are refused with a log line) as a reply file of type "WAVE".
  void uploadWave(time_t start, time_t end);
  // Collects the archive files of site (null: of every marked station of
  // the network) for the minutes from start, with their settings files, for
  // a zip named out = "<download>%Y%m%d_%H%M.%04dmin.zip" (kWavePathSize).
  // A zip estimated above the largest reply is refused and nothing is
  // built; otherwise the session's zip builder makes it off this thread.
  // Returns that build; null, out "", when refused or not started (logged).
  std::shared_ptr<BuiltFile> makeWaveFile(char* out, const tm* start, int minutes, const char* site,
                                          const char* network);
  // makeWaveFile, queued as a reply of type "WAVE": the end marker alone
  // when no zip is made.
  void sendWaveFile(const tm* start, int minutes, const char* site, const char* network);

  // Recorder file requests. requestFromRecorder answers one request text of
  // the recorder: the reply files still queued are dropped first. Refusals
  // are logged.
  // Queues the file as a reply file of type; a file that cannot be sent goes
  // out as an end marker alone.
  void sendFile(const char* path, const char* type);
  // Writes the station list, and the table of which stations hold which of
  // five minutes from start, into the download folder (or its network
  // folder); false when the file could not be written.
  bool sites(const char* network);
  bool siteinfos(const char* network, time_t start);
  // Appends the archive files of site (null: the marked stations of the
  // network) for minutes from start, with settings files and StationXML
  // documents when asked, and the trigger records of each minute when asked.
  // Returns archive files found plus settings files added.
  int collectFiles(NameList& out, const tm* start, int minutes, const char* site, const char* network,
                   bool withSettings, bool withTriggers, bool retry, Log* log);
  // Pushes a DLREQU gap over [t, t + 59] for this recorder.
  void pushRequestGap(time_t t);
  // The next part of the reply files queued for the recorder, as a FILPART
  // payload (u16 part index, then data); false when none waits. A reply
  // does not begin while an upload transfer is queued or going out: two
  // FILPART streams never mix. The idle state sends one per pass.
  bool takeReplyPart(std::vector<uint8_t>& payload);

  // The idle work (SeisServerStateIdle.cpp) and the session start
  // (SeisServerStateStart.cpp).
  // The next packet of the command and upload queue: looped back into
  // PROCESS_LOOPED, turned into a gap or a download, or written (a failed
  // write, or a written "reboot", gives FINISH). While a download runs only
  // COMMAND and local packets leave; transfers wait in place. While a
  // firmware run goes the restart commands wait in place too, and a run
  // that ends in "reboot" drops them. True when a packet was consumed,
  // false when none was due.
  bool sendQueuedCommand();
  // The first request packet, addressed to the recorder; null when none
  // waits. While the download manager is not idle only its own request
  // leaves: packets from the request folder and from outside wait in their
  // list, as their answers would be taken into the running download.
  std::unique_ptr<MorvathPacket> takeRequestPacket();
  // The first request packet is a REQFILE (a request file's file).
  bool requestFileNext() const;
  // That REQFILE waits while an earlier request whose answer cannot show
  // its request may still be answered: its answer, matched by order, would
  // be taken for that one. The packets behind it keep their place; minutes
  // go meanwhile. Logged once per wait.
  bool requestFileWaits();
  // Pushes a REQHIS gap when a histogram day file of the recorder is due.
  void checkHistogramDue();

  // Shutdown: writes the archive's buffered records to their minute files
  // (the archive's write-only call), leaving the minutes unfinished, and the
  // session Log's pending lines to its file. Only on
  // the session's own thread: the run loop does it when the registry asks,
  // and from then on writes every record as soon as it is stored.
  void writeBufferedRecords();

  // What the download manager asks of its session: identity, the request
  // list, and the stores its finished files go to.
  Log* downloadLog() override { return _log; }
  const char* downloadRecorderId() override { return getRecorderId(); }
  uint32_t hubSourceId() override { return _sourceId; }
  void queueRequestPacket(MorvathPacket* packet) override;  // takes ownership
  void withdrawRequests() override;
  void pushDelHis(time_t t) override;
  void clearSettingsText() override;
  void appendSettingsText(const uint8_t* data, int length) override;
  // Purges the recorder's download folder of files older than 14 days,
  // parses the settings text, writes the mirror and hands it to the queue.
  void storeSettingsText() override;
  // "settings.ss" into the monitor folder, "station.xml" from the mirror.
  void settingsDownloaded() override;
  void minuteDownloadEnded(time_t t, bool settled) override;
  void minuteDueAgain(time_t t, int kind, bool asked) override;
  void writeBackfill(time_t t, const char* text) override;
  void removeBackfill(time_t t) override;
  void writeNamedActivity(const char* name, const char* text) override;
  void purgeActivity() override;

  // What the tests read.
  int getState() const { return _state; }
  uint8_t getLastAckSeq() const { return _lastAckSeq; }
  int getLastSeq() const { return _lastSeq; }
  uint32_t getSourceId() const { return _sourceId; }
  Log* getLog() const { return _log; }
  const char* getRecorderId();  // rebuilt from station code and serial
  Upload& getCmdList() { return _cmdList; }
  // A request packet from outside the download manager (a request file's
  // comes from the request folder); the session takes ownership.
  void addRequestPacket(std::unique_ptr<MorvathPacket> packet);
  // Request packets waiting, the download manager's own included.
  std::size_t requestPacketCount() const { return _requestPackets.size() + _downloadRequests.size(); }
  bool isTrigZipRunning() const { return _trigZip.isRunning(); }
  const ReplyQueue& getReplies() const { return _sendParts; }
  std::size_t trigZipsQueued() const { return _trigZip.queued(); }
  void setLoopStart(time_t t) { _loopStart = t; }  // as run() does when the loop starts
  ZenpoFiles& getDownloads() { return *_zenpoFiles; }
  // Whether the periodic work calls checkForGapRequest now: once now is past
  // _lastGapCheck, or at once when the clock went back behind it.
  bool gapCheckDue(time_t now) const;
  const PacketArchive& getArchive() const { return _archive; }

 private:
  // The acknowledgement of (from, seq), as ack() and the keep-alive use it.
  int acknowledgePacket(uint32_t from, uint8_t seq, bool acknowledge, int window);
  int keepAlive();
  void periodicWork();
  void reloadProperties(int ring);
  void handleFileName();
  void handleFilePart();
  void buildTrigger(int type, const char* timeText);
  // qftp_get "<remote>,<folder>": a named-file download, confined to the
  // recorder's download folder when the recorder asks.
  void queueNamedDownload(const char* argument);
  bool copyRecorderId();           // false when no station code is known yet
  void logText(const char* text);  // one line on the session Log, if any

  // The session's forwarding calls into its per-recorder objects.
  int addToArchive(MorvathPacket& packet);
  int recorderBuild();
  const char* stationCode();
  const char* networkCode();
  const char* locationCode();
  const char* archiveFolderName();
  // The archive's minute-file archives, which also get the trigger records
  // when minutes are not zipped.
  void extraTriggerArchives(ArchiveFile*& first, ArchiveFile*& second);
  ChannelNames channelNames();
  bool isMonitorEnabled();
  void archiveFinish();
  void archiveWriteOnly();
  void dropBackfills();
  void touchLastTime();
  void writeActivity(const char* text);
  // The download ends and its queued request is taken back; answers owed
  // to requests already written stay owed until they come or expire, also
  // over a link the recorder starts anew (it may still send them).
  void resetDownloads();
  void expectDownload(const char* name);
  void restartTriggerInterval();
  void writeMirrorToMonitor();
  void copySettingsToMonitor();
  bool isMinuteDownload();
  void registerChannel(const char* channel);
  void monitorPacket(MorvathPacket& packet);
  void downloadFailed(const char* what);
  // A "no file" report: false when it answers a request no longer awaited.
  bool takeNoFileReport(const FilePart& part);
  void takeFileName(const char* text);
  bool awaitingFileName();
  // sentBytes: the data bytes the part came with (a part holds at most 1024).
  void storeFilePart(const FilePart& part, int sentBytes);
  void updateMirrorIdentity(MorvathPacket& packet);
  void flashResponded();
  void restartSettingsPoll();
  void settingsReplyArrived();
  void abortUpload();
  void pushFileGap(const char* remote, const char* folder);
  void mirrorParseLine(const char* line);
  void mirrorWriteIfDue();
  void setTrigBackfill(uint8_t on);
  void renameStation(const char* station);
  void setNetworkCode(const char* code);
  void setLocationCode(const char* code);
  bool setNetLocStn(const char* text);
  void setDownloadStation(const char* code);
  void writePeakTrigger(float peak, const char* units, time_t t, int micros);
  void downloadTriggerMinute(const Gap& gap);
  void buildTriggerZip(const Gap& gap);
  CollectSource collectSource(const char* network);

  // The idle work's steps.
  int alternate();     // IDLE after every third quiet pass, else RECEIVE
  bool flashPending();  // the image file is looked for at most once a second
  void pollSettings();  // the settings poller's next question, and a sweep's end
  void checkSettings();  // the periodic "/settings.ss" fetch or monitor copy
  bool isFetchableSerial() const;  // serials above 0x2FFFFFF are never asked for files
  uint32_t recorderSerial() const;  // of the last good frame read
  void noteHeldPacket(unsigned hold);  // the PUSHBACK line, once per download or firmware run
  // A firmware run is queued and going out (not merely an image lying in
  // the upload folder).
  bool firmwareRunning() const;
  // A firmware run ended in "reboot": the restart commands held for its
  // end, and the link's own restart, are dropped (logged).
  void dropHeldRestarts();
  void sendUploadPart(MorvathPacket& pkt);
  // The next sequence number into _seqNo and pkt, then the write; false,
  // with FINISH, when it fails.
  bool writeQueued(MorvathPacket& pkt);

  QhProps* _props = nullptr;  // borrowed from the connection thread
  time_t _propsTime = 0;
  PacketReaderWriter _rw;
  MorvathPacket _rx;       // the packet being handled
  MorvathPacket _tx;       // the packet SEND writes
  int _lastSeq = -1;       // last received packet acknowledged or handled; -1 none
  uint32_t _sourceId = 0;  // the hub's own id
  int _noReplyCounter = 0;
  PacketArchive _archive;  // the recorder's archiver
  IO* _io = nullptr;       // borrowed
  RequestFolders _requestFolders;
  SsTimer _ssTimer;     // settings and health poll scheduler
  Log* _log = nullptr;  // borrowed
  char _recorderId[kRecorderIdSize] = {};
  char _serialText[kSerialTextSize] = {};
  SiteFolder _siteFolder;
  uint8_t _sessionStarted = 0;
  uint8_t _firstRecordStored = 0;
  std::unique_ptr<ZenpoFiles> _zenpoFiles;  // the download manager
  // The minute gap handed to the running download (it stays named in the
  // gap table until the download ends); 0: none.
  time_t _askedMinute = 0;
  uint8_t _doBackfill = 0;  // set by the first init and by sessionStart only
  uint8_t _settingsFetch = 0;
  time_t _nextSettingsCheck = 0;
  time_t _loopStart = 0;
  GapsTable* _gaps = nullptr;      // borrowed; shared by all sessions
  ReplyQueue _sendParts;           // reply files going out to the recorder
  Upload _cmdList;                 // the recorder's command and upload queue
  Flash _flash;                    // firmware image sender
  Histogram _histogram;
  ActivityFiles _activity;  // activity texts of this recorder
  int _lag = kLagUnknown;   // seconds
  uint8_t _restartPending = 1;
  int _idleCounter = 0;
  uint8_t _overwriteStationXml = 1;
  time_t _nextCommandCheck = 0;
  time_t _lastGapCheck = 0;
  time_t _lastLinkError = 0;
  Trigger _trigger;           // trigger records and broadcast
  uint8_t _lastAckSeq = 255;  // also the repeat-packet reference
  uint8_t _seqNo = 255;       // of the last packet the hub sent
  int _state = kStateInitIdentify;
  std::deque<std::unique_ptr<MorvathPacket>> _requestPackets;   // from the request folder and outside
  std::deque<std::unique_ptr<MorvathPacket>> _downloadRequests;  // the download manager's own, not sent yet
  int _trigWavePreSecs = 30;
  int _trigWavePostSecs = 30;
  uint8_t _trimTrigFile = 1;
  uint32_t _lastReceiveMs = 0;  // millis32 of the last received packet; wraps
  int _receiveDeltaSecs = 90;
  int _noDataTimeoutMs = 30000;
  // The one trigger zip builder; its jobs carry copies, never this session.
  TrigZipWorker _trigZip;
  uint8_t _fixGaps = 1;
  SsFile _ssFile;  // the recorder's settings and health mirror
  char _waveNetwork[kWaveNetworkSize] = {};
  time_t _nextSettingsWrite = 0;
  time_t _lastWavePurge = 0;  // the download folder's stale wave zips were removed

  // Loop bookkeeping.
  time_t _lastPeriodic = 0;
  time_t _lastKeepAlive = 0;
  // The last packet read from the link (not looped back): the keep-alive
  // acknowledges it again.
  uint32_t _lastReadFrom = 0;
  uint8_t _lastReadSeq = 0;
  bool _handlingLooped = false;  // processPacket(false) runs
  bool _configured = false;      // init has run once
  bool _writeThrough = false;    // shutdown asked: records are written as stored

  // Idle bookkeeping.
  int64_t _nextFlashLookMs = 0;  // nowMillis before which the image is not looked for again
  bool _flashImageSeen = false;  // the last look found firmware work pending
  bool _packetHeld = false;      // the PUSHBACK line was written for the running download
  bool _requestWaitLogged = false;  // the wait of the request file's REQFILE was logged
};
