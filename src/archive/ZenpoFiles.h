#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <deque>
#include <memory>
#include <string>

#include "archive/Gap.h"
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
//
// An answer belongs to its request. The recorder answers the REQFILEs that
// reached it, each with parts up to an end marker or with a failure report;
// one serving each request on its own thread may answer them in any order,
// a request or its answer may be lost on the line, and an answer may come
// twice. Every REQFILE written is kept as an answer owed, on its own clock:
// it ends when an answer begins for it and expires kAnswerExpirySeconds
// after its request, no longer awaited, holding nothing back. An answer is
// judged by the first whole record of the recorder's station it holds (its
// first parts held until one shows, see kJudgeBytes): one that shows a
// minute is taken by the oldest request owed for that minute (or by a content-blind request named like a MiniSEED file, when it
// is the next such); any other answer by order among the requests whose
// answers cannot show them (named files, settings, histograms,
// request-folder files); a failure report by the oldest unexpired minute
// request or running download's ask. An expired minute request is let go;
// a content-blind one keeps its place in that order kExpiredAnswerKeptSeconds
// longer, so its late answer is taken by it and dropped. Answers of a
// recorder serving in order are thus never misfiled up to 480 s late, of
// one that reorders them up to 240 s (save the asks below); later, a
// content-blind answer cannot be told from the next such request's; nor
// can a copy of an answer that an owed ask takes, whose own late answer
// then finds no request left. A request never answered costs the
// next such download the answer it takes in its place: that ask is given
// back, and once the download has its own answer its asks still owed keep
// no longer than the request that took it, so a loss is not handed on.
// A minute's answer taken by an ask of a download that has ended is no
// copy: while the manager is idle it is merged (each record once), the
// minute named in the gap table meanwhile; while another download runs it
// is dropped and the minute queued again, and so is a minute given up whose
// answer comes after all (once per minute in a session). Any other answer
// no request owed could take, or one taken by a request no longer awaited,
// is dropped up to its end marker (one line). Such a
// content-blind download asks only once no earlier content-blind answer may
// still come or ended within a time-out, and is not timed out while an
// earlier request may still be answered. A minute download stores the
// records that start in its minute. A failure report counts for the running
// download only when it answers that download's newest request. A broken
// answer (a part missing) is asked again only once it has ended (its end
// marker, another answer's first part, or a quiet second).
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
  static constexpr int kQuietMs = 1000;  // a broken answer that sent nothing for this long has ended
  // An answer owed is awaited this long after its request: longer than a
  // recorder busy with one request has been seen to keep the next waiting.
  static constexpr int kAnswerExpirySeconds = 240;
  // A request whose answer cannot show it (no minute) and that expired
  // unanswered keeps its place in the order this much longer, no longer
  // awaited: an answer that late is then dropped, not taken by the next
  // such request. A recorder answering in order is thus never misfiled up
  // to 480 s late; one that reorders answers, up to kAnswerExpirySeconds.
  static constexpr int kExpiredAnswerKeptSeconds = kAnswerExpirySeconds;
  // Answers owed that are kept; beyond it the oldest is no longer awaited.
  static constexpr std::size_t kMaxAnswersOwed = 16;
  // The first parts of an answer are held, up to this many bytes, until
  // they show a whole record of the recorder's station or the answer ends:
  // damaged bytes ahead of its first record cost only themselves.
  static constexpr std::size_t kJudgeBytes = 64 * 1024;
  static constexpr std::size_t kJudgeParts = kJudgeBytes / kFilePartDataSize;  // however short they are
  // Minutes this session asked for that are remembered, so that a late answer
  // of one given up (or asked twice) has it asked again; the oldest go.
  static constexpr std::size_t kMaxMinutesKept = 64;

  ZenpoFiles();
  virtual ~ZenpoFiles();
  ZenpoFiles(const ZenpoFiles&) = delete;
  ZenpoFiles& operator=(const ZenpoFiles&) = delete;

  // Back to idle, mode 4, no pieces, a fresh allowance of re-attempts.
  void reset();
  // Ignored for a missing, unsafe or over 9-character code.
  void setStation(const char* code);
  // The next tick asks for the recorder's minute file of t, a gap of kind
  // (DLTRIG, DLREQU or DLBACK). False, doing nothing, while another
  // download runs.
  bool requestMinute(time_t t, int kind = DLBACK);
  // Asks for path at once in mode. False, doing nothing, while another
  // download runs or while earlierAnswersDue.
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
  // A failure report that the session acts on itself ("no file"): it ends
  // its answer. False when it does not answer the running download's newest
  // request: the report is dropped (logged) and the download goes on.
  bool takeNoFileReport(DownloadSession& session, const FilePart& part);
  // A recorder that owes no answer: every answer owed is forgotten. Then reset.
  void forgetAnswers();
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
  // The session's send operation wrote a REQFILE for path: its answer is
  // owed. While a download runs the request is the download's own; while
  // the manager is idle it came from outside (a request file), and the
  // answer is awaited as a download of path into the download folder, so
  // no download of the manager's own starts over it.
  void expectFile(const char* path);
  // An earlier request whose answer cannot show its request (a named file,
  // settings, histogram or request-folder file) may still be answered (its
  // answer neither ended nor expired): such a download waits before it
  // asks, as such answers are matched by order; nor within kTimeoutSeconds
  // after such an answer ended (a repeated copy). Owed minutes do not count:
  // their answers show their minute. Answers that expire are logged to
  // session when given.
  bool earlierAnswersDue(DownloadSession* session);
  int getAsks() const { return _asks; }
  std::size_t pieceCount() const { return _pieces.size(); }
  // Answers owed that have neither begun nor expired (expired ones are
  // let go first).
  int answersOwed();

 private:
  // A REQFILE written: the request it answers and when it went.
  struct AnswerOwed {
    time_t asked = 0;
    unsigned download = 0;  // the download that asked; 0 none of the manager's
    std::string name;
    // The minute a minute download asked for: its answer shows it in its
    // first record. 0: an answer whose content cannot show its request
    // (named files, settings, histograms, request-folder files).
    time_t minute = 0;
    // Past kAnswerExpirySeconds (logged): no longer awaited, it holds
    // nothing back, but keeps its place in the order until keptUntil.
    bool expired = false;
    time_t keptUntil = 0;
  };
  // A minute this session asked for: the kind of gap it was asked as, and
  // whether it was given up and already put back in the gap table.
  struct MinuteAsked {
    time_t minute = 0;
    int kind = DLBACK;
    bool givenUp = false;
    bool dueAgain = false;  // put back once; never again this session
  };
  MinuteAsked* minuteAsked(time_t minute);
  // Puts a minute of this session that an answer showed back in the gap table
  // (once per session); asked: the manager receives its answer now.
  void minuteDueAgain(DownloadSession& session, time_t minute, bool asked);
  // The same for a minute given up that an answer's first whole record
  // shows (0: none).
  void dueAgainIfGivenUp(DownloadSession& session, time_t shown);
  // Holds part while the answer's first bytes show no record of the
  // station; true when it was held. A part that does not continue the held
  // answer releases it first.
  bool holdForJudging(DownloadSession& session, std::unique_ptr<FilePart>& part);
  // The held parts, judged by the first whole record of the station they
  // hold, go on their way in order.
  void releaseHeld(DownloadSession& session);
  void storeJudged(DownloadSession& session, std::unique_ptr<FilePart> part);
  // The minute that the first whole record of the station in data starts
  // in; 0 when there is none.
  time_t judgeMinute(const uint8_t* data, std::size_t size) const;
  // The answer owed that the answer beginning with part answers: a failure
  // report the oldest that is a minute's or the running download's; one
  // whose first record shows a minute the oldest
  // owed for that minute (else the next content-blind request when that
  // names a MiniSEED file); any other the oldest content-blind one. -1
  // when none could.
  int answerOwner(const FilePart& part) const;
  int oldestBlind() const;
  // Where a part stands among the answers.
  struct Placed {
    bool first = false;  // it begins an answer
    bool own = false;    // the answer is the running download's (or nobody else's)
  };
  // Puts part into its answer: the first part of an answer takes the oldest
  // answer owed (logged when that request is no longer awaited); its end
  // marker or failure report ends it.
  Placed placeInAnswer(DownloadSession& session, const FilePart& part);
  void endAnswer();
  // An expired request (of another download) took an answer while this
  // download's ask was owed: the ask is given back, and its asks left owed
  // once its own answer came are kept no longer than that request.
  void takenByExpired(const AnswerOwed& expired);
  // A minute's answer owed to an ask of a download that has ended begins
  // while the manager is idle: it is received and merged as a download of
  // that minute that asks nothing.
  void takeLateMinuteAnswer(DownloadSession& session, time_t minute);
  void keepNoLongerThanTheTakenAnswer();
  // Lets go of the answers owed whose time is over (logged).
  void expireAnswers(DownloadSession* session);
  // The running download asked again after the request owed part answers.
  bool newerOwnRequestOwed() const;
  // A failure report that is not the running download's answer: logged;
  // true when it must be left alone.
  bool dropForeignReport(DownloadSession& session, const Placed& placed);
  // A part is missing: the re-ask waits until the broken answer has ended.
  void answerBroken(DownloadSession& session);
  // A new download: its own number, nothing received yet.
  void beginDownload();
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
  int storeMinute(DownloadSession& session);  // records of the minute the archive took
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
  bool _reaskDue = false;         // a broken answer: asked again once it has ended
  bool _lateAnswer = false;       // the download is a minute's later answer that nothing asks again

  unsigned _download = 1;         // number of the running download; answers owed name it
  bool _partsCame = false;        // some part came while this download ran, its own or not
  bool _noMinuteRecords = false;  // an answer came for this minute with none of its records
  bool _waitLogged = false;       // the wait for earlier answers was logged
  bool _ownAnswerCame = false;    // an answer began for one of this download's content-blind asks
  // The earliest keptUntil of an expired request that took an answer while
  // this download's ask was owed: that answer may have been this
  // download's. 0 none.
  time_t _takenByExpiredUntil = 0;

  bool _minuteRecordsSeen = false; // one of its answers held a record of its minute
  std::deque<MinuteAsked> _minutesAsked;  // at most kMaxMinutesKept, oldest first
  // The first parts of an answer not judged yet (see kJudgeBytes), and
  // their data bytes.
  std::deque<std::unique_ptr<FilePart>> _held;
  std::size_t _heldBytes = 0;
  // While held parts are released: the minute their first record showed
  // (0: none), which the answer's first part is placed by.
  bool _judgePending = false;
  time_t _judgedMinute = 0;

  // The answers owed, across downloads, oldest first; at most kMaxAnswersOwed.
  std::deque<AnswerOwed> _owed;
  bool _answerOpen = false;       // parts of an answer came, its end has not
  bool _answerOwn = false;        // the open answer is the running download's
  bool _answerBlind = false;      // the open answer's content cannot show its request
  std::string _answerOf;          // the request the open answer was taken to answer
  int64_t _lastPartMs = 0;        // nowMillis of the last part, for the quiet second
  int64_t _lastBlindEndMs = 0;    // nowMillis when the last content-blind answer ended; 0 none
};
