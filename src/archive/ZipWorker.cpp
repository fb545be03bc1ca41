/*
 * Runs finished minutes through saveZip on one background thread. push and pushLeftOver fill two
 * lanes under _mutex, run() takes a live job before any left-over one, and doJob puts a job that
 * asks for a retry into _retries with a doubling wait. start() and stop() are serialised by
 * _controlMutex; stop() waits a bounded real time for the loop to set _ended and otherwise
 * detaches the thread. runQueued does the same work on the caller's thread only while no worker
 * runs.
 */
#include "archive/ZipWorker.h"

#include <chrono>
#include <cstdio>
#include <exception>
#include <string>
#include <system_error>

#include "archive/minuteFiles.h"
#include "shared/Clock.h"
#include "shared/Log.h"
#include "shared/operatorNotice.h"
#include "shared/printing.h"

ZipWorker minuteZipWorker;

namespace {

constexpr std::chrono::seconds kRetryCheck{30};  // how often an idle worker looks at its retries

}  // namespace

// A limit of 0 becomes 1: doJob pops the oldest retry only when the queue holds at least the
// limit, so there is always a front to pop.
ZipWorker::ZipWorker(std::size_t maxRetries) : _maxRetries(maxRetries > 0 ? maxRetries : 1) {}

ZipWorker::~ZipWorker() { stop(); }

bool ZipWorker::start() {
  std::lock_guard<std::mutex> control(_controlMutex);
  {
    std::lock_guard<std::mutex> lock(_mutex);
    if (_running) return true;
    // A worker left to a stuck zip by stop() must end first: one at a time.
    if (_stopping && !_ended) return false;
    // Cleared before the thread starts, so a _stopping left by the last stop() cannot end the new
    // loop at once.
    _stopping = false;
    _ended = false;
    _running = true;
  }
  try {
    _thread = std::thread(&ZipWorker::run, this);
  } catch (const std::system_error&) {
    // _running goes back to false so a later start() can try again; the queued jobs keep waiting.
    std::lock_guard<std::mutex> lock(_mutex);
    _running = false;
    printMsg("ZipWorker.start(), cannot start the zip worker\n");
    return false;
  }
  return true;
}

void ZipWorker::stop() {
  std::lock_guard<std::mutex> control(_controlMutex);
  {
    std::lock_guard<std::mutex> lock(_mutex);
    if (!_running) return;
    _stopping = true;
  }
  _changed.notify_all();
  bool ended = false;
  {
    // Real time, not the clock seam: this bounds a thread held in the kernel.
    std::unique_lock<std::mutex> lock(_mutex);
    // False when kStopWaitSeconds pass without the loop setting _ended, that is, doJob still holds
    // the thread.
    ended = _changed.wait_for(lock, std::chrono::seconds(kStopWaitSeconds), [this] { return _ended; });
  }
  if (_thread.joinable()) {
    if (ended) {
      _thread.join();
    } else {
      printMsg("ZipWorker.stop(), the zip in hand did not end within %d s: left to the process's end\n",
               kStopWaitSeconds);
      _thread.detach();
    }
  }
  std::lock_guard<std::mutex> lock(_mutex);
  _running = false;
  // A detached worker still sees _stopping once its zip ends, and returns.
  if (ended) {
    _stopping = false;
    _ended = false;
  }
  _changed.notify_all();
}

void ZipWorker::push(std::unique_ptr<ZipJob> job, Log* log) {
  if (job == nullptr) return;
  std::size_t waiting;
  {
    std::lock_guard<std::mutex> lock(_mutex);
    _jobs.push_back(std::move(job));
    waiting = _jobs.size();
  }
  _changed.notify_all();
  // With kBacklogReport 20 this logs at 20, 40 and 60 waiting jobs, not at 21.
  if (waiting % kBacklogReport == 0) {
    Log::logf(log, "ZipWorker.push(), %zu minutes wait for their zip", waiting);
  }
}

void ZipWorker::pushLeftOver(std::unique_ptr<ZipJob> job) {
  if (job == nullptr) return;
  job->leftOver = true;
  {
    std::lock_guard<std::mutex> lock(_mutex);
    _leftOver.push_back(std::move(job));
  }
  _changed.notify_all();
}

std::size_t ZipWorker::backlog() const {
  std::lock_guard<std::mutex> lock(_mutex);
  return _jobs.size() + _leftOver.size();
}

std::size_t ZipWorker::retrying() const {
  std::lock_guard<std::mutex> lock(_mutex);
  return _retries.size();
}

bool ZipWorker::takeDueRetries() {
  const time_t now = clockNowSeconds();
  bool moved = false;
  for (auto it = _retries.begin(); it != _retries.end();) {
    // A clock set back by more than the longest wait counts as due too.
    if (it->due <= now || it->due - now > kMaxRetrySeconds) {
      (it->job->leftOver ? _leftOver : _jobs).push_back(std::move(it->job));
      it = _retries.erase(it);
      moved = true;
    } else {
      ++it;
    }
  }
  return moved;
}

void ZipWorker::doJob(std::unique_ptr<ZipJob> job) {
  bool retry = false;
  saveZip(*job, &retry);
  if (!retry) return;
  ++job->tries;
  int wait = kFirstRetrySeconds;
  // tries 1 gives 60 s, 2 gives 120 s, 3 gives 240 s; at 7 the loop reaches 3840 s, which the next
  // line caps to 3600.
  for (int i = 1; i < job->tries && wait < kMaxRetrySeconds; ++i) wait *= 2;
  if (wait > kMaxRetrySeconds) wait = kMaxRetrySeconds;
  std::unique_ptr<ZipJob> dropped;
  {
    std::lock_guard<std::mutex> lock(_mutex);
    // When full, the oldest failure is dropped to make room; its notice is printed after the lock
    // is released.
    if (_retries.size() >= _maxRetries) {
      dropped = std::move(_retries.front().job);
      _retries.pop_front();
    }
    _retries.push_back(Retry{clockNowSeconds() + wait, std::move(job)});
  }
  if (dropped != nullptr) {
    operatorNotice(nullptr, "ZipWorker, %zu minutes wait to be zipped again: %s waits for the next start",
                   _maxRetries, dropped->path);
  }
}

std::unique_ptr<ZipJob> ZipWorker::takeNextLocked() {
  std::deque<std::unique_ptr<ZipJob>>& lane = !_jobs.empty() ? _jobs : _leftOver;
  if (lane.empty()) return nullptr;
  std::unique_ptr<ZipJob> job = std::move(lane.front());
  lane.pop_front();
  return job;
}

int ZipWorker::runQueued() {
  int done = 0;
  {
    std::lock_guard<std::mutex> lock(_mutex);
    // Each pass re-checks _running, so a worker started meanwhile takes over and this returns.
    if (!_running) takeDueRetries();
  }
  for (;;) {
    std::unique_ptr<ZipJob> job;
    {
      std::lock_guard<std::mutex> lock(_mutex);
      if (_running) return done;
      job = takeNextLocked();
    }
    if (job == nullptr) return done;
    doJob(std::move(job));
    ++done;
  }
}

void ZipWorker::waitIdle() {
  std::unique_lock<std::mutex> lock(_mutex);
  _changed.wait(lock, [this] { return !_running || (_jobs.empty() && _leftOver.empty() && !_busy); });
}

std::size_t ZipWorker::discardQueued() {
  std::lock_guard<std::mutex> lock(_mutex);
  const std::size_t n = _jobs.size() + _leftOver.size() + _retries.size();
  _jobs.clear();
  _leftOver.clear();
  _retries.clear();
  return n;
}

void ZipWorker::run() {
  for (;;) {
    std::unique_ptr<ZipJob> job;
    {
      std::unique_lock<std::mutex> lock(_mutex);
      // Cleared and announced before each wait so waitIdle sees the worker idle between jobs.
      _busy = false;
      _changed.notify_all();
      // Woken by a job, a stop, or now and then for the retries that fell due.
      _changed.wait_for(lock, kRetryCheck,
                        [this] { return _stopping || !_jobs.empty() || !_leftOver.empty(); });
      // Checked before a job is taken, so the jobs still queued stay queued.
      if (_stopping) {
        _ended = true;
        _changed.notify_all();
        return;
      }
      takeDueRetries();
      job = takeNextLocked();
      if (job == nullptr) continue;
      _busy = true;
    }
    // Copied before the job moves into doJob, so the failure message can still name it; catching
    // here keeps the loop alive.
    const std::string path = job->path;
    try {
      doJob(std::move(job));
    } catch (...) {
      printMsg("ZipWorker.run(), a zip job failed unexpectedly: %s\n", path.c_str());
    }
  }
}
