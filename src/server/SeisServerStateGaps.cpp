// Gap actions: the one due gap of this recorder taken per check, the
// trigger zips handed to the builder, trigger minutes, histograms, and the
// wave files of archive minutes.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "archive/Gap.h"
#include "archive/ZenpoFiles.h"
#include "server/BuiltFile.h"
#include "server/SeisServerState.h"
#include "shared/Clock.h"
#include "shared/Log.h"
#include "shared/calendar.h"
#include "shared/dueTime.h"
#include "shared/files.h"
#include "shared/fixedText.h"
#include "shared/folders.h"
#include "shared/hubGlobals.h"
#include "shared/milliseconds.h"
#include "shared/miniseed.h"

namespace {

constexpr time_t kCompleteWithinSeconds = 2;  // a minute's first record starts this soon: nothing missing
constexpr std::size_t kDeleteCommandSize = 219;  // "del %s": 218 characters

// Sets the last gap check to the time of leaving, however checkForGapRequest
// leaves.
class StampOnExit {
 public:
  explicit StampOnExit(time_t& stamp) : _stamp(stamp) {}
  ~StampOnExit() { _stamp = clockNowSeconds(); }
  StampOnExit(const StampOnExit&) = delete;
  StampOnExit& operator=(const StampOnExit&) = delete;

 private:
  time_t& _stamp;
};

}  // namespace

void SeisServerState::checkForGapRequest() {
  StampOnExit stamp(_lastGapCheck);
  if (_flash.isPending()) return;
  copyRecorderId();
  if (_rw.getLastPeerId() == 0 || _cmdList.hasFilePart(_recorderId)) return;
  // A loop start ahead of now means the clock went back: the wait is over.
  if (!hasElapsed(clockNowSeconds(), _loopStart, kGapHoldOffSeconds + 1)) return;
  if (_zenpoFiles->getState() != kZenpoIdle || stationCode()[0] == '\0') {
    Log::logf(_log, "zenpoFiles state: %d", _zenpoFiles->getState());
    return;
  }
  // A minute download that ended without settling its minute leaves it due.
  if (_askedMinute != 0) minuteDownloadEnded(_askedMinute, false);
  // A named file or histogram day file asked now could take a late answer
  // to an earlier such request: it stays queued meanwhile, the others go.
  const bool blindWaits = _zenpoFiles->earlierAnswersDue(this);
  // A request file's REQFILE that may go now goes first, from the idle
  // state; while it waits the gaps of its kind wait behind it.
  if (requestFileNext() && !blindWaits) return;
  std::unique_ptr<Gap> gap = _archive.popGap(_lag == kLagUnknown ? 0 : _lag, !blindWaits);
  if (gap == nullptr) return;
  performGap(*gap);
}

void SeisServerState::performGap(const Gap& gap) {
  switch (gap.getType()) {
    case BLDTRI:
      buildTriggerZip(gap);
      break;
    case DLTRIG:
      downloadTriggerMinute(gap);
      break;
    case REQHIS:
      requestHistogram(gap.getStart());
      break;
    case DELHIS:
      deleteHistogram(gap.getStart());
      break;
    case DLREQU:
      logText("Start download REQUEST");
      askMinute(gap.getStart(), DLREQU);
      break;
    case UPLREQ:
      uploadWave(gap.getStart(), gap.getEnd());
      break;
    case DLBACK:
      askMinute(gap.getStart(), DLBACK);
      break;
    case DLFILE:
      _zenpoFiles->requestFileTo(*this, gap.getName().c_str(), gap.getDest().c_str());
      break;
    default:
      Log::logf(_log, "SeisServerState::checkForGapRequest() Unknown Gap Action: %d", gap.getType());
      break;
  }
}

void SeisServerState::buildTriggerZip(const Gap& gap) {
  char stamp[24];
  Log::logf(_log, "TIME TO BUILD TRIGGER - %s", formatTimeUtc(stamp, gap.getStart()));
  copyRecorderId();
  auto job = std::make_unique<TrigZipJob>();
  job->triggerTime = gap.getStart();
  job->network = networkCode();
  job->station = stationCode();
  job->serial = _rw.getLastPeerId();
  job->recorderId = _recorderId;
  job->preSeconds = _trigWavePreSecs;
  job->postSeconds = _trigWavePostSecs;
  job->trim = _trimTrigFile != 0;
  for (int i = 0; i < 2; ++i) {
    job->waveTemplate[i] = _trigger.getWaveArchive(i).getTemplate();
    job->waveEnabled[i] = _trigger.getWaveArchive(i).isEnabled();
  }
  job->recordTemplate = _trigger.getXmlArchive().getTemplate();
  job->monitorEnabled = _archive.isMonitorEnabled();
  job->monitorDir = _archive.getMonitorDir();
  job->source = collectSource(networkCode());
  // The minute files on disk must be complete before the builder reads them.
  _archive.write();
  const bool running = _trigZip.isRunning();
  switch (_trigZip.submit(std::move(job))) {
    case TrigZipWorker::Submitted::kQueued:
      if (running) logText("trigger zip queued behind the build running");
      break;
    case TrigZipWorker::Submitted::kQueueFull:
      Log::logf(_log, "SeisServerState.buildTriggerZip(), trigger zip for %s dropped: %d builds wait already", stamp,
                static_cast<int>(TrigZipWorker::kMaxWaitingTriggers));
      break;
    case TrigZipWorker::Submitted::kNoThread:
      logText("Failed create assembleTriggerZip thread");
      break;
  }
}

void SeisServerState::downloadTriggerMinute(const Gap& gap) {
  logText("Start download TRIGGER");
  tm when{};
  gmtimeSafe(&when, gap.getStart());
  char zip[ArchiveFile::kPathSize];
  _archive.makeZipPath(when, zip, sizeof zip);
  if (zip[0] == '\0') {
    minuteDownloadEnded(gap.getStart(), true);  // no minute archive to fetch it into
    return;
  }
  int firstSecond = 0;
  const int channels = channelsInZip(zip, firstSecond);
  const bool backfill = updateTrigBackfill() != 0;
  const time_t minute = gap.getStart() - gap.getStart() % 60;
  // A zip without records has no first record, so it never counts as whole.
  const bool whole = channels == _ssFile.storingChannelCount() && firstSecond >= minute &&
                     firstSecond - minute <= kCompleteWithinSeconds;
  if (whole && backfill) {
    Log::logf(_log, "Already have [%s] with %d channels", zip, channels);
    minuteDownloadEnded(gap.getStart(), true);
  } else if (!whole && backfill) {
    askMinute(gap.getStart(), DLTRIG);
  } else {
    logText("trigChans=1. No trigger backfilling.");
    minuteDownloadEnded(gap.getStart(), true);
  }
}

void SeisServerState::askMinute(time_t t, int kind) {
  if (_zenpoFiles->requestMinute(t, kind)) {
    _askedMinute = t;
  } else {
    minuteDownloadEnded(t, false);
  }
}

void SeisServerState::requestHistogram(time_t t) {
  char path[Histogram::kDayPathSize];
  _histogram.recorderDayPath(t, path);
  char stamp[32] = {};
  tm when{};
  gmtimeSafe(&when, t);
  std::strftime(stamp, sizeof stamp, "%Y%m%d_%H%M_%S", &when);
  Log::logf(_log, "REQUESTING HISTOGRAM: [%s][%s]", stamp, path);
  _zenpoFiles->requestFile(*this, path, kZenpoHistogram);
}

void SeisServerState::deleteHistogram(time_t t) {
  char path[Histogram::kDayPathSize];
  _histogram.recorderDayPath(t, path);
  char command[kDeleteCommandSize];
  formatCut(command, sizeof command, "del %s", path);
  _cmdList.addText(command);
}

void SeisServerState::uploadWave(time_t start, time_t end) {
  const long long minutes = static_cast<long long>(end - start) / 60 + 1;
  if (minutes < 1 || minutes > kMaxWaveMinutes) {
    Log::logf(_log, "SeisServerState.uploadWave(), %lld minutes refused: a wave file holds 1 to %d", minutes,
              kMaxWaveMinutes);
    return;
  }
  tm when{};
  gmtimeSafe(&when, start);
  sendWaveFile(&when, static_cast<int>(minutes), nullptr, _waveNetwork);
}

void SeisServerState::sendWaveFile(const tm* start, int minutes, const char* site, const char* network) {
  char out[kWavePathSize];
  std::shared_ptr<BuiltFile> built = makeWaveFile(out, start, minutes, site, network);
  if (built != nullptr) {
    _sendParts.addBuilt(std::move(built), "WAVE");
  } else {
    sendFile("", "WAVE");
  }
}

std::shared_ptr<BuiltFile> SeisServerState::makeWaveFile(char* out, const tm* start, int minutes, const char* site,
                                                         const char* network) {
  out[0] = '\0';
  if (start == nullptr) return nullptr;
  // Collecting takes a while: the no-data watchdog must not fire.
  _lastReceiveMs = millis32();
  auto job = std::make_unique<WaveZipJob>();
  collectFiles(job->files, start, minutes, site, network, true, false, false, _log);
  _lastReceiveMs = millis32();
  char stamp[16] = {};
  std::strftime(stamp, sizeof stamp, "%Y%m%d_%H%M", start);
  if (!formatCut(out, kWavePathSize, "%s%s.%04dmin.zip", downloadDir, stamp, minutes)) {
    Log::logf(_log, "SeisServerState.makeWaveFile(), path too long: %s%s.%04dmin.zip", downloadDir, stamp, minutes);
    out[0] = '\0';
    return nullptr;
  }
  if (job->files.empty()) {
    Log::logf(_log, "SeisServerState.makeWaveFile(), cannot write %s: no files found", out);
    out[0] = '\0';
    return nullptr;
  }
  // A zip that no reply could carry is never made: building it would only
  // cost the time and memory its refusal saves.
  const long long estimate = waveZipEstimate(job->files);
  if (estimate > ReplyQueue::kMaxFileBytes) {
    Log::logf(_log, "SeisServerState.makeWaveFile(), %s refused: %d files of %lld bytes, a reply carries at most %ld",
              out, static_cast<int>(job->files.size()), estimate, ReplyQueue::kMaxFileBytes);
    out[0] = '\0';
    return nullptr;
  }
  Log::logf(_log, "start makeWaveFile %s", out);
  std::shared_ptr<BuiltFile> built = std::make_shared<BuiltFile>(out);
  job->result = built;
  if (!_trigZip.submitWave(std::move(job))) {
    Log::logf(_log, "SeisServerState.makeWaveFile(), no builder thread for %s", out);
    out[0] = '\0';
    return nullptr;
  }
  return built;
}
