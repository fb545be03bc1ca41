#include "archive/ZenpoFiles.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "archive/DownloadSession.h"
#include "archive/minuteRecords.h"
#include "shared/Clock.h"
#include "shared/Log.h"
#include "shared/calendar.h"
#include "shared/files.h"
#include "shared/fixedText.h"
#include "shared/folders.h"
#include "shared/milliseconds.h"
#include "shared/miniseed.h"
#include "shared/printing.h"
#include "shared/safeName.h"
#include "shared/walkedEntries.h"

namespace {

constexpr std::size_t kTimeTextSize = 65;  // the longest is the minute folder and name
constexpr std::size_t kHistogramNameSize = 30;   // "%s_%s", 29 characters
constexpr const char* kIncomplete = ".incomplete";

// The text after the last '/' of path.
const char* lastComponent(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash == nullptr ? path : slash + 1;
}

void utcText(char (&out)[kTimeTextSize], time_t t, const char* format) {
  tm parts;
  gmtimeSafe(&parts, t);
  if (std::strftime(out, sizeof(out), format, &parts) == 0) out[0] = '\0';
}

}  // namespace

ZenpoFiles::ZenpoFiles() {
  reset();
}

ZenpoFiles::~ZenpoFiles() = default;

void ZenpoFiles::reset() {
  _remotePath[0] = '\0';
  _state = kZenpoIdle;
  _requestTime = 0;
  _mode = kZenpoPlainFile;
  _reportActivity = 0;
  _localDir.clear();
  freePieces();
  _lastActivity = clockNowSeconds();
  // Every download starts with its own two re-attempts.
  _retries = 0;
  _asks = 0;
  _namedWriteFailed = false;
  _unsolicited = false;
  _unsolicitedCut = false;
  _oversizeLogged = false;
  _reaskDue = false;
  _lateAnswer = false;
  // The requests of the download that ends are no longer awaited: what
  // still comes for them, the rest of an answer under way included, is
  // nobody's. They stay owed until answered or let go.
  keepNoLongerThanTheTakenAnswer();
  beginDownload();
  _answerOwn = false;
}

void ZenpoFiles::beginDownload() {
  ++_download;
  if (_download == 0) ++_download;  // 0 stands for no download
  _partsCame = false;
  _noMinuteRecords = false;
  _waitLogged = false;
  _ownAnswerCame = false;
  _takenByExpiredUntil = 0;
  _minuteRecordsSeen = false;
}

void ZenpoFiles::keepNoLongerThanTheTakenAnswer() {
  // The answer came through an earlier ask, after an expired request took
  // an answer that may have been this download's own: then one of its asks
  // still owed is owed nothing (the expired request was lost, not late).
  // Kept no longer than that request, a lost request is not handed on from
  // download to download by the asks its taken answers cost.
  if (!_ownAnswerCame || _takenByExpiredUntil == 0) return;
  for (AnswerOwed& owed : _owed) {
    if (owed.download == _download && owed.minute == 0 && owed.keptUntil > _takenByExpiredUntil) {
      owed.keptUntil = _takenByExpiredUntil;
    }
  }
}

void ZenpoFiles::forgetAnswers() {
  _owed.clear();
  _held.clear();
  _heldBytes = 0;
  _lastBlindEndMs = 0;
  _answerOpen = false;
  _answerOwn = false;
  _answerOf.clear();
  reset();
}

int ZenpoFiles::answersOwed() {
  expireAnswers(nullptr);
  int n = 0;
  for (const AnswerOwed& owed : _owed) n += owed.expired ? 0 : 1;
  return n;
}

void ZenpoFiles::expireAnswers(DownloadSession* session) {
  const time_t now = clockNowSeconds();
  for (auto it = _owed.begin(); it != _owed.end();) {
    // A request time far ahead of now means the clock went back: the wait
    // is over rather than as long as the step.
    const time_t since = now - it->asked;
    const bool clockBack = -since > kAnswerExpirySeconds;
    if (since <= kAnswerExpirySeconds && !clockBack && now <= it->keptUntil) {
      ++it;
      continue;
    }
    // A request kept no longer than a lost one (its download has its
    // answer) may go before its expiry: nothing more to say of it.
    if (session != nullptr && !it->expired && clockBack) {
      // How long it waited is not known: the clock says nothing true of it.
      Log::logf(session->downloadLog(), "ZenpoFiles, the clock went back: the request for %s is no longer awaited",
                it->name.c_str());
    } else if (session != nullptr && !it->expired && since > kAnswerExpirySeconds) {
      Log::logf(session->downloadLog(), "ZenpoFiles, no answer to %s came in %d s: no longer awaited",
                it->name.c_str(), kAnswerExpirySeconds);
    }
    // A minute's late answer shows its minute; one that cannot show its
    // request keeps its place in the order a while longer.
    if (it->minute == 0 && !clockBack && now <= it->keptUntil) {
      it->expired = true;
      ++it;
      continue;
    }
    it = _owed.erase(it);
  }
}

bool ZenpoFiles::earlierAnswersDue(DownloadSession* session) {
  expireAnswers(session);
  // An answer held for judging that went quiet for a time-out has ended.
  if (!_held.empty() && session != nullptr && nowMillis() - _lastPartMs > kTimeoutSeconds * 1000LL) {
    releaseHeld(*session);
  }
  // One still held may be content-blind.
  if (!_held.empty()) return true;
  // An answer under way that went quiet for a time-out has ended.
  if (_answerOpen && !_answerOwn && nowMillis() - _lastPartMs > kTimeoutSeconds * 1000LL) endAnswer();
  if (_answerOpen && !_answerOwn && _answerBlind) return true;
  // A recorder may send such an answer once more a few seconds after it
  // ended: asked before that copy came, this one would take it. A step of
  // the clock back ends the wait.
  const int64_t sinceBlindEnd = nowMillis() - _lastBlindEndMs;
  if (_lastBlindEndMs != 0 && sinceBlindEnd >= 0 && sinceBlindEnd < kTimeoutSeconds * 1000LL) return true;
  for (const AnswerOwed& owed : _owed) {
    if (owed.download != _download && owed.minute == 0 && !owed.expired) return true;
  }
  return false;
}

int ZenpoFiles::oldestBlind() const {
  for (std::size_t i = 0; i < _owed.size(); ++i) {
    if (_owed[i].minute == 0) return static_cast<int>(i);
  }
  return -1;
}

int ZenpoFiles::answerOwner(const FilePart& part) const {
  if (_owed.empty()) return -1;
  if (part.index == 0) {
    // A failure report shows nothing: the oldest request takes it, except
    // a content-blind one of another download, whose own data answer would
    // then be left to the next such request.
    for (std::size_t i = 0; i < _owed.size(); ++i) {
      const AnswerOwed& owed = _owed[i];
      if (owed.expired) continue;
      if (owed.minute != 0 || (_state != kZenpoIdle && owed.download == _download)) return static_cast<int>(i);
    }
    return -1;
  }
  // Judged by the first whole record of the station it holds, damaged
  // bytes before it passed over.
  const time_t minute = _judgePending ? _judgedMinute : judgeMinute(part.data, part.length);
  if (minute == 0) return oldestBlind();
  // A card file may begin with a record that starts just before its minute.
  for (const time_t m : {minute, minute + 60}) {
    for (std::size_t i = 0; i < _owed.size(); ++i) {
      if (_owed[i].minute == m) return static_cast<int>(i);
    }
  }
  const int blind = oldestBlind();
  if (blind < 0) return -1;
  const std::string& name = _owed[static_cast<std::size_t>(blind)].name;
  const bool namesMiniseed = name.size() >= 3 && name.compare(name.size() - 3, 3, ".ms") == 0;
  return namesMiniseed ? blind : -1;
}

time_t ZenpoFiles::judgeMinute(const uint8_t* data, std::size_t size) const {
  hptime_t startMicros = 0;
  if (size == 0 || !firstStationRecord(data, size, _station, startMicros)) return 0;
  const time_t start = static_cast<time_t>(startMicros / HPTMODULUS);
  const time_t minute = start - ((start % 60) + 60) % 60;
  return minute > 0 ? minute : 0;
}

ZenpoFiles::MinuteAsked* ZenpoFiles::minuteAsked(time_t minute) {
  for (MinuteAsked& m : _minutesAsked) {
    if (m.minute == minute) return &m;
  }
  return nullptr;
}

void ZenpoFiles::minuteDueAgain(DownloadSession& session, time_t minute, bool asked) {
  MinuteAsked* m = minuteAsked(minute);
  if (m == nullptr || m->dueAgain) return;  // not asked in this session, or put back once already
  m->dueAgain = true;
  session.minuteDueAgain(minute, m->kind, asked);
}

void ZenpoFiles::dueAgainIfGivenUp(DownloadSession& session, time_t shown) {
  if (shown == 0) return;
  // A card file may begin with a record that starts just before its minute.
  for (const time_t m : {shown, shown + 60}) {
    const MinuteAsked* asked = minuteAsked(m);
    if (asked != nullptr && asked->givenUp) minuteDueAgain(session, m, false);
  }
}

bool ZenpoFiles::newerOwnRequestOwed() const {
  if (_state == kZenpoIdle) return false;
  for (const AnswerOwed& owed : _owed) {
    if (owed.download == _download && !owed.expired) return true;
  }
  return false;
}

void ZenpoFiles::setStation(const char* code) {
  if (code == nullptr || code[0] == '\0' || std::strlen(code) >= kStationSize) return;
  if (!isSafePathCode(code)) return;  // it names the histogram copy
  copyCut(_station, code);
}

void ZenpoFiles::minuteFileName(char (&out)[kMinuteNameSize], time_t t, const char* station) {
  char minute[kTimeTextSize];
  utcText(minute, t, "/data/%Y/%m/%d/%H/%Y-%m-%d %H%M 00");
  formatCut(out, sizeof(out), "%s %s.ms", minute, station);
}

bool ZenpoFiles::requestMinute(time_t t, int kind) {
  if (_state != kZenpoIdle) return false;
  beginDownload();
  const time_t minute = t - ((t % 60) + 60) % 60;
  if (MinuteAsked* m = minuteAsked(minute)) {
    m->kind = kind;
    m->givenUp = false;
  } else {
    if (_minutesAsked.size() >= kMaxMinutesKept) _minutesAsked.pop_front();
    MinuteAsked asked;
    asked.minute = minute;
    asked.kind = kind;
    _minutesAsked.push_back(asked);
  }
  _mode = kZenpoMinute;
  _state = kZenpoSendRequest;
  _requestTime = t;
  _retries = 0;
  _asks = 0;
  char name[kMinuteNameSize];
  minuteFileName(name, t, _station);
  copyCut(_remotePath, name);
  copyCut(_fileName, lastComponent(_remotePath));
  return true;
}

bool ZenpoFiles::requestFile(DownloadSession& session, const char* path, int mode) {
  if (path == nullptr || path[0] == '\0') return false;
  if (_state != kZenpoIdle) {
    Log::logVerbose(session.downloadLog(), "ZenpoFiles.requestFile(), busy with %s; %s not started",
                    _remotePath, path);
    return false;
  }
  // Its answer is matched by order: asked now, a late answer to an earlier
  // such request would be taken for it. Not started, it holds up nothing;
  // the caller asks again later.
  if (earlierAnswersDue(&session)) {
    Log::logVerbose(session.downloadLog(), "ZenpoFiles.requestFile(), %s waits until the earlier requests' "
                    "answers ended or expired", path);
    return false;
  }
  start(session, path, mode);
  return true;
}

void ZenpoFiles::start(DownloadSession& session, const char* path, int mode) {
  beginDownload();
  _reportActivity = 0;
  _retries = 0;
  _asks = 0;
  _mode = mode;
  if (earlierAnswersDue(&session)) {
    // Asked now, a late answer to an earlier request would be taken for
    // this file: the request goes once those answers ended or expired.
    setResponseFile(path);
    tick(session);
    return;
  }
  Log::logVerbose(session.downloadLog(), "start %s", path);
  sendRequest(session, kPacketReqFile, path);
  _state = kZenpoReceiving;
}

bool ZenpoFiles::requestFileTo(DownloadSession& session, const char* remoteName, const char* localFolder) {
  Log* log = session.downloadLog();
  if (_state != kZenpoIdle) {
    Log::logVerbose(log, "ZenpoFiles.requestFileTo(), busy with %s", _remotePath);
    return false;
  }
  if (remoteName == nullptr || remoteName[0] == '\0' || localFolder == nullptr || localFolder[0] == '\0' ||
      hasParentElement(remoteName)) {
    Log::logf(log, "ZenpoFiles.requestFileTo(), refused: [%s] into [%s]",
              remoteName == nullptr ? "" : remoteName, localFolder == nullptr ? "" : localFolder);
    return false;
  }
  start(session, remoteName, kZenpoNamedFile);
  _reportActivity = 1;
  _localDir = localFolder;
  session.purgeActivity();
  writeFileActivity(session, "Start");
  _localPath = _localDir + "/" + remoteName;
  _namedWriteFailed = false;
  return true;
}

void ZenpoFiles::setResponseFile(const char* name) {
  _lastActivity = clockNowSeconds();
  if (name == nullptr || name[0] == '\0' || std::strcmp(name, "null") == 0) {
    reset();
    return;
  }
  copyCut(_remotePath, name);
  copyCut(_fileName, lastComponent(_remotePath));
  _state = kZenpoSendRequest;
}

void ZenpoFiles::expectFile(const char* path) {
  expireAnswers(nullptr);
  if (_owed.size() >= kMaxAnswersOwed) _owed.pop_front();  // the oldest has waited longest
  AnswerOwed owed;
  owed.asked = clockNowSeconds();
  owed.keptUntil = owed.asked + kAnswerExpirySeconds + kExpiredAnswerKeptSeconds;
  owed.name = path == nullptr ? "" : path;
  // A running download keeps its name: the request is its own (no other
  // leaves while it runs).
  if (_state != kZenpoIdle) {
    owed.download = _download;
    if (_mode == kZenpoMinute && _requestTime > 0) {
      owed.minute = _requestTime - _requestTime % 60;
      owed.keptUntil = owed.asked + kAnswerExpirySeconds;
    }
    _owed.push_back(std::move(owed));
    return;
  }
  if (path == nullptr || path[0] == '\0') {
    _owed.push_back(std::move(owed));
    return;
  }
  beginDownload();
  owed.download = _download;
  _owed.push_back(std::move(owed));
  freePieces();
  copyCut(_remotePath, path);
  copyCut(_fileName, lastComponent(_remotePath));
  _reportActivity = 0;
  _retries = 0;
  _asks = 1;  // the request that went out
  _unsolicited = false;
  _unsolicitedCut = false;
  _state = kZenpoReceiving;
  _lastActivity = clockNowSeconds();
}

void ZenpoFiles::repairPath(char* name, std::size_t size, Log* log) {
  if (name == nullptr || size == 0) return;
  char wanted[kTimeTextSize];
  utcText(wanted, _requestTime, " %H%M ");
  if (std::strstr(name, wanted) != nullptr) return;
  char before[200];
  copyCut(before, name);
  char previous[kTimeTextSize];
  utcText(previous, _requestTime - 60, " %H%M ");
  if (char* match = std::strstr(name, previous)) {
    std::memcpy(match, wanted, std::strlen(wanted));
    if (std::strlen(match) > 7) match[7] = '1';
  }
  Log::logf(log, "Repair path [%s]->[%s]", before, name);
}

void ZenpoFiles::sendRequest(DownloadSession& session, uint8_t type, const char* text) {
  _lastActivity = clockNowSeconds();
  freePieces();
  _unsolicited = false;
  _oversizeLogged = false;
  // Only the request made now is awaited: an earlier one still queued
  // would bring a second answer into this download.
  session.withdrawRequests();
  auto* packet = new MorvathPacket();
  const uint32_t hub = session.hubSourceId();
  packet->setText(type, hub, hub, session.getSendSeq(), text);
  setResponseFile(text);
  session.queueRequestPacket(packet);
  ++_asks;
}

void ZenpoFiles::requestBackfill(DownloadSession& session, time_t t) {
  char minute[kTimeTextSize];
  utcText(minute, t, "%Y-%m-%d %H%M 00");
  Log::logf(session.downloadLog(), "backfill request | %s", minute);
  sendRequest(session, kPacketReqFTim, minute);
  session.writeBackfill(_requestTime, "Request");
  writeFileActivity(session, "Request");
  _state = kZenpoAwaitName;
  _mode = kZenpoMinute;
  _retries = 0;
  _lastActivity = clockNowSeconds();
}

void ZenpoFiles::tick(DownloadSession& session) {
  // A held answer that went quiet for a time-out has ended.
  if (!_held.empty() && nowMillis() - _lastPartMs > kTimeoutSeconds * 1000LL) releaseHeld(session);
  switch (_state) {
    case kZenpoTimeRequest:
      requestBackfill(session, _requestTime);
      break;
    case kZenpoAwaitName:
    case kZenpoReceiving:
      if (_reaskDue && ((!_answerOpen && _held.empty()) || nowMillis() - _lastPartMs >= kQuietMs)) {
        _reaskDue = false;
        retryOrReset(session);
        break;
      }
      timeout(session);
      break;
    case kZenpoSendRequest:
      if (_asks >= kMaxAsks) {
        fail(session, "asked 3 times");
        break;
      }
      if (_mode != kZenpoMinute && _asks == 0 && earlierAnswersDue(&session)) {
        if (!_waitLogged) {
          Log::logf(session.downloadLog(), "ZenpoFiles, %s waits until the earlier requests' answers ended or "
                    "expired", _remotePath);
          _waitLogged = true;
        }
        break;
      }
      if (_mode != kZenpoNamedFile) _reportActivity = 0;  // a named file reports from its start
      Log::logVerbose(session.downloadLog(), "start %s", _remotePath);
      sendRequest(session, kPacketReqFile, _remotePath);
      _state = kZenpoReceiving;
      break;
    case kZenpoComplete:
      storeFile(session);
      break;
    default:
      break;
  }
}

void ZenpoFiles::timeout(DownloadSession& session) {
  const time_t now = clockNowSeconds();
  // A last activity in the future means the clock went back: the wait
  // starts again from now rather than lasting as long as the step.
  if (_lastActivity > now) _lastActivity = now;
  const long passed = static_cast<long>(now - _lastActivity);
  if (passed <= kTimeoutSeconds || _state == kZenpoIdle) return;
  // A recorder serving one request at a time answers the earlier ones
  // first: while such an answer may still come (at most until it expires)
  // the silence is not this download's. A minute asks again at once: an
  // answer shows its minute, and a lost request must not hold the minutes.
  expireAnswers(&session);
  for (const AnswerOwed& owed : _owed) {
    if (_mode != kZenpoMinute && owed.download != _download && !owed.expired) {
      _lastActivity = now - kTimeoutSeconds;
      return;
    }
  }
  Log::logf(session.downloadLog(), "fail download timeout %d secs.  %s", static_cast<int>(passed), _remotePath);
  retryOrReset(session);
}

void ZenpoFiles::retryOrReset(DownloadSession& session) {
  if (_remotePath[0] != '\0') {
    retry(session);
  } else {
    finish(session);
  }
}

void ZenpoFiles::finish(DownloadSession& session) {
  session.withdrawRequests();
  reset();
}

void ZenpoFiles::retry(DownloadSession& session) {
  _reaskDue = false;
  if (_lateAnswer) {
    // Nothing was asked for it, so it is not given up: its minute, put
    // back in the gap table when it began, stays due there.
    Log::logf(session.downloadLog(), "ZenpoFiles, the later answer to %s came incomplete: dropped, the minute "
              "stays queued", _remotePath);
    session.minuteDownloadEnded(_requestTime, false);
    finish(session);
    return;
  }
  if (_retries >= kMaxRetries || _asks >= kMaxAsks) {
    session.withdrawRequests();
    if (_pieces.empty()) {
      fail(session, _noMinuteRecords && !_minuteRecordsSeen ? "no record of the minute in its answers"
                    : _minuteRecordsSeen                    ? "its answers came incomplete"
                    : _partsCame                            ? "no answer of its own after the re-attempts"
                                                            : "no parts after the re-attempts");
    } else if (_mode == kZenpoPlainFile) {
      // What came is kept under a name that says so.
      const std::size_t room = kPathSize - 1 - std::strlen(kIncomplete);
      if (std::strlen(_remotePath) > room) _remotePath[room] = '\0';
      std::strcat(_remotePath, kIncomplete);
      _state = kZenpoComplete;
    } else {
      // A partial minute, settings file or day file would replace good data.
      fail(session, "incomplete after the re-attempts");
    }
    return;
  }
  Log* log = session.downloadLog();
  Log::logf(log, "RE-ATTEMPT to retrieve %s", _remotePath);
  freePieces();
  ++_retries;
  _reportActivity = 0;
  _namedWriteFailed = false;
  if (_state == kZenpoAwaitName) {
    // The time request itself went unanswered: ask again for the name.
    char minute[kTimeTextSize];
    utcText(minute, _requestTime, "%Y-%m-%d %H%M 00");
    sendRequest(session, kPacketReqFTim, minute);
    _state = kZenpoAwaitName;
    return;
  }
  Log::logVerbose(log, "start %s", _remotePath);
  sendRequest(session, kPacketReqFile, _remotePath);
  _state = kZenpoReceiving;
}

void ZenpoFiles::fail(DownloadSession& session, const char* why) {
  Log::logf(session.downloadLog(), "ZenpoFiles, download of %s failed: %s", _remotePath, why);
  session.writeBackfill(_requestTime, "Fail");
  writeFileActivity(session, "Fail");
  // Given up, said above: the minute leaves the gap list.
  if (_mode == kZenpoMinute && _requestTime > 0) {
    // A later answer's minute was put back in the gap table: it stays due.
    session.minuteDownloadEnded(_requestTime, !_lateAnswer);
    if (MinuteAsked* m = minuteAsked(_requestTime - _requestTime % 60)) m->givenUp = !_lateAnswer;
  }
  finish(session);
}

ZenpoFiles::Placed ZenpoFiles::placeInAnswer(DownloadSession& session, const FilePart& part) {
  // A first part while an answer is open: that answer lost its end marker.
  if (part.index == 1 && _answerOpen) endAnswer();
  Placed placed;
  if (!_answerOpen && part.index > 1) {
    // The tail of an answer whose beginning was placed (or lost) before:
    // it answers nothing owed.
    _lastPartMs = nowMillis();
    return placed;
  }
  if (!_answerOpen) {
    expireAnswers(&session);
    _answerOpen = true;
    placed.first = true;
    const int owner = answerOwner(part);
    // The minute its first whole record of the station shows (0: none).
    const time_t shown =
        part.index == 0 ? 0 : _judgePending ? _judgedMinute : judgeMinute(part.data, part.length);
    if (_owed.empty()) {
      // Nothing owed: the running download's, if any, or nobody's.
      _answerOwn = true;
      _answerBlind = true;
      _answerOf.clear();
      if (_state == kZenpoIdle) dueAgainIfGivenUp(session, shown);
    } else if (owner < 0) {
      _answerOwn = false;
      _answerBlind = false;
      _answerOf.clear();
      // A minute download asked and this came: not its minute's records.
      if (_mode == kZenpoMinute && _state != kZenpoIdle && part.index != 0) _noMinuteRecords = true;
      Log::logf(session.downloadLog(),
                "ZenpoFiles.storePart(), an answer that no request still owed could take dropped up to its end "
                "marker");
      dueAgainIfGivenUp(session, shown);
    } else {
      const AnswerOwed owed = _owed[static_cast<std::size_t>(owner)];
      _owed.erase(_owed.begin() + owner);
      // A minute download takes the records of its minute whichever of its
      // asks brought them (the merge stores each once).
      const bool sameMinute = _mode == kZenpoMinute && _state != kZenpoIdle && owed.minute != 0 &&
                              owed.minute == _requestTime - _requestTime % 60;
      _answerOwn = _state != kZenpoIdle && (owed.download == _download || (sameMinute && part.index != 0));
      _answerBlind = owed.minute == 0;
      _answerOf = owed.name;
      if (_answerOwn && _answerBlind && part.index != 0) _ownAnswerCame = true;
      if (owed.expired && !_answerOwn) takenByExpired(owed);
      const time_t ownMinute = _requestTime - _requestTime % 60;
      if (_answerOwn && _mode == kZenpoMinute && shown != 0 && (shown == ownMinute || shown + 60 == ownMinute)) {
        _minuteRecordsSeen = true;
      }
      if (!_answerOwn && owed.minute != 0 && part.index == 1 && _state == kZenpoIdle) {
        // Another ask of a minute whose download has ended: its answer is no
        // copy, and may hold records the first did not (the recorder was still
        // writing the file). It is merged, each record once; until then the
        // gaps file names the minute, so that a kill or a broken answer
        // leaves it asked again.
        takeLateMinuteAnswer(session, owed.minute);
        minuteDueAgain(session, owed.minute, true);
        _answerOwn = true;
      }
      if (!_answerOwn) {
        const char* of = _answerOf.empty() ? "a request without a name" : _answerOf.c_str();
        if (owed.expired) {
          Log::logf(session.downloadLog(),
                    "ZenpoFiles.storePart(), the answer to %s, a request no longer awaited, dropped up to its end "
                    "marker", of);
        } else {
          Log::logf(session.downloadLog(),
                    "ZenpoFiles.storePart(), the answer to %s, whose download has ended, dropped up to its end "
                    "marker", of);
        }
        // A minute's answer that comes while another download runs: the
        // minute is asked again later.
        if (owed.minute != 0 && part.index != 0) minuteDueAgain(session, owed.minute, false);
      }
    }
  }
  placed.own = _answerOwn;
  _lastPartMs = nowMillis();
  if (part.index == 0 || part.length == 0) endAnswer();
  return placed;
}

void ZenpoFiles::takenByExpired(const AnswerOwed& expired) {
  if (_state == kZenpoIdle) return;
  bool asked = false;
  for (const AnswerOwed& owed : _owed) {
    if (owed.download == _download && owed.minute == 0 && !owed.expired) asked = true;
  }
  if (!asked) return;
  // The answer may have been this download's (the expired request was
  // lost): that ask does not count against it. Each expired request takes
  // one answer, and at most kMaxAnswersOwed are kept, so the asks stay
  // bounded.
  if (_asks > 0) --_asks;
  if (_retries > 0) --_retries;
  if (_takenByExpiredUntil == 0 || expired.keptUntil < _takenByExpiredUntil) _takenByExpiredUntil = expired.keptUntil;
}

void ZenpoFiles::takeLateMinuteAnswer(DownloadSession& session, time_t minute) {
  reset();  // idle already: a download of its own
  _mode = kZenpoMinute;
  _requestTime = minute;
  char name[kMinuteNameSize];
  minuteFileName(name, minute, _station);
  copyCut(_remotePath, name);
  copyCut(_fileName, lastComponent(_remotePath));
  _lateAnswer = true;
  _state = kZenpoReceiving;
  Log::logf(session.downloadLog(), "ZenpoFiles.storePart(), a later answer to %s, asked again, is merged",
            _remotePath);
}

void ZenpoFiles::endAnswer() {
  // Its last part is when it ended (a quiet answer is noticed later).
  if (_answerOpen && _answerBlind) _lastBlindEndMs = _lastPartMs;
  _answerOpen = false;
  _answerOwn = false;
}

bool ZenpoFiles::dropForeignReport(DownloadSession& session, const Placed& placed) {
  if (placed.own && !newerOwnRequestOwed()) return false;
  if (placed.own) {
    Log::logf(session.downloadLog(),
              "ZenpoFiles.storePart(), a failure report answering an earlier request for %s dropped: the newer "
              "one is awaited",
              _remotePath);
  }
  return true;
}

bool ZenpoFiles::takeNoFileReport(DownloadSession& session, const FilePart& part) {
  releaseHeld(session);  // the held answer has ended
  if (_state != kZenpoIdle) _partsCame = true;
  if (dropForeignReport(session, placeInAnswer(session, part))) return false;
  _reaskDue = false;
  return true;
}

void ZenpoFiles::answerBroken(DownloadSession& session) {
  freePieces();
  if (!_answerOpen) {
    retryOrReset(session);
    return;
  }
  // The rest of this answer would only be dropped: the recorder is asked
  // again once it has sent it.
  _reaskDue = true;
}

bool ZenpoFiles::holdForJudging(DownloadSession& session, std::unique_ptr<FilePart>& part) {
  const bool continues = !_held.empty() && part->index == _held.back()->index + 1 && part->length > 0;
  if (!_held.empty() && !continues) releaseHeld(session);  // its end, or what comes after it
  if (!continues && (part->index != 1 || part->length == 0)) return false;
  // With no download and no answer owed, nothing it holds is stored: it is
  // taken as it comes, as a transfer nobody asked for.
  if (!continues && _state == kZenpoIdle && _owed.empty()) return false;
  if (_held.empty() && _answerOpen) endAnswer();  // a first part: the open answer lost its end marker
  _heldBytes += part->length;
  _held.push_back(std::move(part));
  _lastPartMs = nowMillis();
  if (_state != kZenpoIdle) {
    _partsCame = true;
    _lastActivity = clockNowSeconds();  // the recorder is answering: no time-out meanwhile
  }
  std::string bytes;
  bytes.reserve(_heldBytes);
  for (const auto& p : _held) bytes.append(reinterpret_cast<const char*>(p->data), p->length);
  const bool found = judgeMinute(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()) != 0;
  if (found || _heldBytes >= kJudgeBytes || _held.size() >= kJudgeParts) releaseHeld(session);
  return true;
}

void ZenpoFiles::releaseHeld(DownloadSession& session) {
  if (_held.empty()) return;
  std::deque<std::unique_ptr<FilePart>> held;
  held.swap(_held);
  std::string bytes;
  bytes.reserve(_heldBytes);
  for (const auto& p : held) bytes.append(reinterpret_cast<const char*>(p->data), p->length);
  _heldBytes = 0;
  _judgedMinute = judgeMinute(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  _judgePending = true;
  const int64_t lastPartMs = _lastPartMs;
  for (auto& p : held) {
    storeJudged(session, std::move(p));
    _judgePending = false;  // only the first part is placed by the judgement
  }
  _judgePending = false;
  // The answer went quiet when its last part came, not now.
  _lastPartMs = lastPartMs;
}

void ZenpoFiles::storePart(DownloadSession& session, std::unique_ptr<FilePart> part) {
  if (!part) return;
  if (holdForJudging(session, part)) return;
  storeJudged(session, std::move(part));
}

void ZenpoFiles::storeJudged(DownloadSession& session, std::unique_ptr<FilePart> part) {
  Log* log = session.downloadLog();
  if (_state != kZenpoIdle) _partsCame = true;
  const Placed placed = placeInAnswer(session, *part);
  if (part->index == 0 && dropForeignReport(session, placed)) return;
  if (!placed.own) {
    _lastActivity = clockNowSeconds();  // the recorder is busy with it: no time-out meanwhile
    return;
  }
  if (_reaskDue) {
    if (!placed.first || part->index != 1 || part->length == 0) {
      // The broken answer goes on, or has just ended.
      _lastActivity = clockNowSeconds();
      if (!_answerOpen) {
        _reaskDue = false;
        retryOrReset(session);
      }
      return;
    }
    // Another whole answer begins before the re-ask went: it is taken.
    _reaskDue = false;
  }
  if (_unsolicited && _state == kZenpoReceiving && part->index != 0 && part->length != 0 &&
      _pieces.size() >= static_cast<std::size_t>(kMaxUnsolicitedPieces)) {
    // Dropped without touching the time-out, which then frees what is held.
    if (!_unsolicitedCut) {
      Log::logf(log, "ZenpoFiles.storePart(), %d parts nobody asked for are held: part %d and later dropped",
                kMaxUnsolicitedPieces, static_cast<int>(part->index));
    }
    _unsolicitedCut = true;
    return;
  }
  _lastActivity = clockNowSeconds();
  const int index = part->index;
  if (_state == kZenpoComplete) {
    Log::logVerbose(log, "ZenpoFiles.storePart(), part %d after the end of %s dropped", index, _remotePath);
    return;
  }
  if (index == 0) {
    // The recorder reports a failure.
    if (_state == kZenpoIdle && _remotePath[0] == '\0') return;
    _state = kZenpoReceiving;
    session.writeBackfill(_requestTime, "Fail");
    writeFileActivity(session, "Fail");
    retryOrReset(session);
    return;
  }
  if (part->length == 0) {
    if (_state != kZenpoReceiving) {
      if (_mode == kZenpoMinute && _requestTime > 0 && _state != kZenpoIdle && _asks < kMaxAsks) {
        requestBackfill(session, _requestTime);
      } else {
        Log::logVerbose(log, "ZenpoFiles.storePart(), stray end marker dropped");
      }
      return;
    }
    // The end marker ends the file only right after its last part.
    if (index != _lastIndex + 1) {
      if (_lastIndex == 0) {
        Log::logVerbose(log, "ZenpoFiles.storePart(), end marker %d of an earlier answer dropped", index);
        return;
      }
      Log::logf(log, "ZenpoFiles.storePart(), part %d of %s missing, end marker %d came", _lastIndex + 1,
                _remotePath, index);
      retryOrReset(session);
      return;
    }
    if (_mode == kZenpoNamedFile) {
      finishNamedFile(session);
      if (_state == kZenpoIdle) return;  // failed
    }
    _state = kZenpoComplete;
    session.removeBackfill(_requestTime);
    return;
  }
  if (_state != kZenpoReceiving) {
    // Before its own request went out (or while a time request waits for
    // its name) a download gets no parts: these are of an earlier answer.
    if (index != 1 || _state != kZenpoIdle) {
      Log::logVerbose(log, "ZenpoFiles.storePart(), part %d out of turn dropped", index);
      return;
    }
    // A transfer that starts while idle: without a file named by a REQFILE
    // of this session nobody asked for it, and it is never stored.
    freePieces();
    _retries = 0;
    _unsolicited = _remotePath[0] == '\0';
    _unsolicitedCut = false;
    _state = kZenpoReceiving;
  }
  if (index <= _lastIndex) {
    Log::logVerbose(log, "ZenpoFiles.storePart(), repeated part %d of %s dropped", index, _remotePath);
    return;
  }
  if (index != _lastIndex + 1) {
    if (_lastIndex == 0) {
      // Nothing of the answer awaited came yet: this is the tail of an
      // earlier one (a re-attempt's or a dropped download's).
      Log::logVerbose(log, "ZenpoFiles.storePart(), part %d of an earlier answer dropped", index);
      return;
    }
    Log::logf(log, "ZenpoFiles.storePart(), part %d of %s missing, part %d came", _lastIndex + 1,
              _remotePath, index);
    answerBroken(session);
    return;
  }
  if (index > kMaxPieces) {
    fail(session, "more than 30000 parts");
    return;
  }
  _lastIndex = index;
  if (_mode == kZenpoNamedFile) {
    if (!writeNamedPart(session, *part)) fail(session, "a part could not be written");
    return;
  }
  const int length = part->length;
  _pieces.push_back(std::move(part));
  if (index % 10 == 0 && length > 100) {
    long total = 0;
    for (const auto& p : _pieces) total += p->length;
    const int kb = static_cast<int>(total / 1024);
    char text[32];
    formatCut(text, sizeof(text), "%dkB", kb);
    session.writeBackfill(_requestTime, text);
    writeFileActivity(session, text);
  }
}

void ZenpoFiles::noteCutPart(DownloadSession& session, int index, int sentBytes) {
  if (_oversizeLogged) return;
  _oversizeLogged = true;
  Log::logf(session.downloadLog(),
            "ZenpoFiles.storePart(), part %d of %s carried %d data bytes: cut to %d (logged once "
            "per download)",
            index, _remotePath, sentBytes, kFilePartDataSize);
}

bool ZenpoFiles::writeNamedPart(DownloadSession& session, const FilePart& part) {
  const std::string partPath = _localPath + ".part";
  if (part.index == 1) makeDirs(partPath.c_str(), false);
  FILE* f = fopenForWrite(partPath.c_str(), part.index != 1);
  if (f == nullptr) {
    Log::logf(session.downloadLog(), "ZenpoFiles.storePart(), cannot open %s: %s", partPath.c_str(),
              openErrorText(errno));
    return false;
  }
  const bool written = std::fwrite(part.data, 1, part.length, f) == part.length;
  const bool closed = std::fclose(f) == 0;
  if (!written || !closed) {
    Log::logf(session.downloadLog(), "ZenpoFiles.storePart(), cannot write %s: %s", partPath.c_str(),
              std::strerror(errno));
    return false;
  }
  return true;
}

void ZenpoFiles::finishNamedFile(DownloadSession& session) {
  const std::string partPath = _localPath + ".part";
  if (_lastIndex == 0) {
    // An empty file: no part made the ".part" file.
    makeDirs(partPath.c_str(), false);
    FILE* f = fopenForWrite(partPath.c_str(), false);
    if (f != nullptr) std::fclose(f);
  }
  if (renameWalked(partPath.c_str(), _localPath.c_str()) != 0) {
    Log::logf(session.downloadLog(), "ZenpoFiles.storePart(), cannot rename %s: %s", partPath.c_str(),
              std::strerror(errno));
    fail(session, "the file could not be renamed");
  }
}

void ZenpoFiles::storeFile(DownloadSession& session) {
  _lastActivity = clockNowSeconds();
  if (_mode == kZenpoNamedFile) {
    Log::logf(session.downloadLog(), "backfill complete | %s", _remotePath);
    writeFileActivity(session, "Finish");
    if (_reportActivity) session.purgeActivity();
    finish(session);
    return;
  }
  Log* log = session.downloadLog();
  if (_remotePath[0] == '\0') {
    // Parts nobody asked for: never stored.
    Log::logf(log, "ZenpoFiles.storeFile(), a transfer of %d parts that no request named dropped",
              static_cast<int>(_pieces.size()));
    finish(session);
    return;
  }
  Log::logf(log, "Start storeFile() %s", _remotePath);
  if (std::strstr(lastComponent(_remotePath), ".ss") != nullptr) _mode = kZenpoSettings;
  bool stored = true;
  if (_mode == kZenpoMinute && _remotePath[0] != '\0') {
    // Junk, an empty answer or another minute's records: not finished.
    const int taken = _pieces.empty() ? 0 : storeMinute(session);
    freePieces();
    if (taken == 0) {
      // Not its answer: the download waits on for its own, then asks again.
      Log::logf(log, "ZenpoFiles.storeFile(), the answer that came for %s held no record of its minute: not its "
                "answer, waited on", _remotePath);
      _noMinuteRecords = true;
      _state = kZenpoReceiving;
      return;
    }
    session.minuteDownloadEnded(_requestTime, true);
  } else if (_pieces.empty()) {
    Log::logf(log, "No Pieces.  Ignored.");
  } else if (_pieces.size() == 1 && _mode == kZenpoSettings) {
    // A settings file of one piece is not stored; the next step finishes.
    freePieces();
    return;
  } else if (_remotePath[0] == '\0') {
    freePieces();
  } else {
    switch (_mode) {
      case kZenpoSettings:
        storeSettings(session);
        break;
      case kZenpoHistogram:
        storeHistogram(session);
        break;
      case kZenpoPlainFile:
        stored = storePlain(session);
        break;
      default:
        printMsg("huh?  when in zenpofiles.storefile?\n");
        break;
    }
    freePieces();
  }
  if (_mode == kZenpoSettings) {
    session.settingsDownloaded();
    _settingsReady = 1;
  }
  Log::logf(log, "Finish storeFile() %s", _remotePath);
  Log::logf(log, "backfill complete | %s", _remotePath);
  writeFileActivity(session, stored ? "Finish" : "Fail");
  if (_reportActivity) session.purgeActivity();
  finish(session);
}

int ZenpoFiles::storeMinute(DownloadSession& session) {
  const std::size_t n = _pieces.size() < static_cast<std::size_t>(kMaxPieces) ? _pieces.size() : kMaxPieces;
  int taken = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const FilePart& p = *_pieces[i];
    const int step = i == 0 ? 0 : (i + 1 == n ? 2 : 1);
    taken = session.addMiniseed(p.data, p.length, _requestTime, step);
  }
  // One piece opened the minute; it must be finished too.
  if (n == 1) taken = session.addMiniseed(_pieces[0]->data, 0, _requestTime, 2);
  return taken;
}

void ZenpoFiles::storeSettings(DownloadSession& session) {
  session.clearSettingsText();
  FILE* raw = nullptr;
  for (const auto& p : _pieces) {
    session.appendSettingsText(p->data, p->length);
    raw = session.addDownloadFile("s.ss", p->data, p->length, raw);
  }
  if (raw != nullptr) std::fclose(raw);
  session.storeSettingsText();
}

void ZenpoFiles::storeHistogram(DownloadSession& session) {
  char copyName[kHistogramNameSize];
  formatCut(copyName, sizeof(copyName), "%s_%s", _station, "histogram.csv");
  FILE* archived = nullptr;
  FILE* copy = nullptr;
  bool archivedWhole = true;
  bool copiedWhole = true;
  for (const auto& p : _pieces) {
    if (archivedWhole) {
      archived = session.addHistogramFile(p->data, p->length, archived);
      archivedWhole = archived != nullptr;
    }
    if (copiedWhole) {
      copy = session.addDownloadFile(copyName, p->data, p->length, copy);
      copiedWhole = copy != nullptr;
    }
  }
  if (archived != nullptr && std::fclose(archived) != 0) archivedWhole = false;
  if (copy != nullptr && std::fclose(copy) != 0) copiedWhole = false;
  // The recorder deletes its day file only once the hub holds a copy.
  if (archivedWhole || copiedWhole) {
    session.pushDelHis(_requestTime);
  } else {
    Log::logf(session.downloadLog(), "ZenpoFiles.storeFile(), histogram %s not stored; kept on the recorder",
              _remotePath);
  }
}

bool ZenpoFiles::storePlain(DownloadSession& session) {
  FILE* f = nullptr;
  for (const auto& p : _pieces) {
    f = session.addDownloadFile(_remotePath, p->data, p->length, f);
    if (f == nullptr) break;
  }
  const bool whole = f != nullptr && std::fclose(f) == 0;
  if (!whole) Log::logf(session.downloadLog(), "ZenpoFiles.storeFile(), %s not written", _remotePath);
  return whole;
}

void ZenpoFiles::freePieces() {
  _pieces.clear();
  _lastIndex = 0;
}

void ZenpoFiles::writeFileActivity(DownloadSession& session, const char* text) {
  if (!_reportActivity) return;
  // The name comes from the recorder or a request: it must stay a plain name.
  if (_fileName[0] == '\0' || !isSafePathCode(_fileName)) return;
  session.writeNamedActivity(_fileName, text);
}
