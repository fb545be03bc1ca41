#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <deque>
#include <memory>
#include <string>

#include "link/MorvathPacket.h"

class DownloadSession;
class Log;

enum ZenpoFilesState {
  kZenpoIdle = 0,
  kZenpoTimeRequest = 1,         // a time request is to be sent
  kZenpoAwaitName = 2,           // time request sent, waiting for the recorder's file name
  kZenpoSendRequest = 3,         // file name known, the file request is to be sent
  kZenpoReceiving = 4,           // receiving parts
  kZenpoComplete = 5,            // complete, stored on the next step
};

enum ZenpoFilesMode {
  kZenpoMinute = 0,              // minute data for the archive
  kZenpoSettings = 1,            // the recorder's settings file
  kZenpoHistogram = 2,           // a histogram day file
  kZenpoNamedFile = 3,           // written straight to a local file
  kZenpoPlainFile = 4,           // a file for the download folder (the mode after a reset)
};

// Fetches files from one recorder, one at a time: minutes (backfill,
// trigger and requested), the settings file, histogram day files, named
// files and files named by request packets. It asks with REQFILE (or a
// REQFTIM time request answered by a file name), takes the FILPART pieces
// that come back, and once the end marker came stores them by mode.
//
// Data parts are taken in index order from 1: a repeat is dropped, a gap
// fails the attempt, and the end marker counts only at the index after the
// last part taken (elsewhere it is a missing part). Until the first part of
// the answer awaited came, parts and end markers of other indexes belong to
// an earlier answer and are dropped. A stalled or failed download is
// re-attempted twice, and the recorder is asked at most three times for one
// download, time requests included; after that a plain file (mode 4) is
// stored under its name plus ".incomplete", anything else is dropped with
// "Fail" in its backfill marker. Each new request, re-attempt, failure and
// end takes back the manager's own requests still queued, so only the one
// it waits for can reach the recorder. Every call comes from the owning
// session's connection thread.
class ZenpoFiles {
 public:
  static constexpr std::size_t kPathSize = 256;      // 255 characters
  static constexpr std::size_t kStationSize = 10;    // 9 characters
  static constexpr std::size_t kMinuteNameSize = 65; // 64 characters
  static constexpr int kMaxPieces = 30000;
  // Parts kept of a transfer nobody asked for (it comes while idle and no
  // REQFILE of this session named a file): they are never stored, only
  // freed by the time-out, so they are held to this.
  static constexpr int kMaxUnsolicitedPieces = 1000;
  static constexpr int kTimeoutSeconds = 20;
  static constexpr int kMaxRetries = 2;
  static constexpr int kMaxAsks = 3;  // requests sent for one download, re-attempts included

  ZenpoFiles();
  virtual ~ZenpoFiles();
  ZenpoFiles(const ZenpoFiles&) = delete;
  ZenpoFiles& operator=(const ZenpoFiles&) = delete;

  // Back to idle, mode 4, no pieces, a fresh allowance of re-attempts.
  void reset();
  // Ignored for a missing, unsafe or over 9-character code.
  void setStation(const char* code);
  // The next tick asks for the recorder's minute file of t. False, doing
  // nothing, while another download runs.
  bool requestMinute(time_t t);
  // Asks for path at once in mode. False, doing nothing, while another
  // download runs.
  bool requestFile(DownloadSession& session, const char* path, int mode);
  // Fetches remoteName into localFolder/remoteName, making the folders on
  // the way. False, doing nothing, while another download runs or when the
  // name would lead out of the folder (logged).
  bool requestFileTo(DownloadSession& session, const char* remoteName, const char* localFolder);
  // The file name for the download; none, "" or "null" resets.
  void setResponseFile(const char* name);
  // Adjusts a recorder's answer naming the minute before _requestTime to
  // the requested minute; name has room for kPathSize characters.
  void repairPath(char* name, std::size_t size, Log* log);
  // Takes one received part (index, data).
  void storePart(DownloadSession& session, std::unique_ptr<FilePart> part);
  // A part that came with sentBytes data bytes, more than a part holds, was
  // cut to kFilePartDataSize before storePart; logged once per download.
  void noteCutPart(DownloadSession& session, int index, int sentBytes);
  // One step of the state machine (the idle state calls it).
  void tick(DownloadSession& session);

  // The recorder's minute file name for the minute of t and station.
  static void minuteFileName(char (&out)[kMinuteNameSize], time_t t, const char* station);

  int getState() const { return _state; }
  int getMode() const { return _mode; }
  time_t getRequestTime() const { return _requestTime; }
  const char* getFileName() const { return _fileName; }
  const char* getStation() const { return _station; }
  int getRetries() const { return _retries; }
  bool settingsReady() const { return _settingsReady != 0; }
  void clearSettingsReady() { _settingsReady = 0; }
  // A REQFILE from outside the manager (a request file) went to the
  // recorder while the manager was idle: the answer is awaited as a
  // download of path into the download folder, so no download of the
  // manager's own starts over it. The session's send operation calls it
  // only while the manager is idle; otherwise it does nothing.
  void expectFile(const char* path);
  int getAsks() const { return _asks; }
  std::size_t pieceCount() const { return _pieces.size(); }

 private:
  void sendRequest(DownloadSession& session, uint8_t type, const char* text);
  void requestBackfill(DownloadSession& session, time_t t);
  void timeout(DownloadSession& session);
  void retry(DownloadSession& session);
  // retry when a file is named, else back to idle.
  void retryOrReset(DownloadSession& session);
  // Ends a download that cannot go on: "Fail" into its texts, the log
  // line, and reset.
  void fail(DownloadSession& session, const char* why);
  // reset, and the manager's queued requests taken back.
  void finish(DownloadSession& session);
  void storeFile(DownloadSession& session);
  void storeMinute(DownloadSession& session);
  void storeSettings(DownloadSession& session);
  void storeHistogram(DownloadSession& session);
  bool storePlain(DownloadSession& session);  // false when not written whole
  bool writeNamedPart(DownloadSession& session, const FilePart& part);
  void finishNamedFile(DownloadSession& session);
  void freePieces();
  void writeFileActivity(DownloadSession& session, const char* text);
  void start(DownloadSession& session, const char* path, int mode);

  int _state = kZenpoIdle;
  int _mode = kZenpoPlainFile;
  time_t _requestTime = 0;       // the minute asked for; also names its backfill marker
  char _remotePath[kPathSize] = {};
  char _fileName[kPathSize] = {}; // last component of _remotePath
  // Data pieces received in index order, the oldest first.
  std::deque<std::unique_ptr<FilePart>> _pieces;
  int _lastIndex = 0;            // index of the last data part taken; 0 before the first
  time_t _lastActivity = 0;      // the time-out counts from here
  int _retries = 0;              // re-attempts made for the current download
  int _asks = 0;                 // REQFILE and REQFTIM sent for the current download
  uint8_t _settingsReady = 0;    // a settings file was stored; the session clears it
  char _station[kStationSize] = {};
  uint8_t _reportActivity = 0;   // progress goes into the activity text named _fileName
  std::string _localDir;         // named-file downloads: the local folder
  std::string _localPath;        // named-file downloads: _localDir + "/" + remote name
  bool _namedWriteFailed = false; // a part of the named file could not be written
  bool _unsolicited = false;      // the parts held came without a request naming a file
  bool _unsolicitedCut = false;   // parts beyond kMaxUnsolicitedPieces were dropped (logged once)
  bool _oversizeLogged = false;   // a part above kFilePartDataSize was cut in this download (logged)
};
