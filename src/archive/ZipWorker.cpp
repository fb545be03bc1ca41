#include "archive/ZipWorker.h"

#include <chrono>
#include <cstdio>
#include <exception>
#include <system_error>

#include "archive/minuteFiles.h"
#include "shared/Log.h"
#include "shared/printing.h"

ZipWorker minuteZipWorker;

ZipWorker::ZipWorker() = default;

ZipWorker::~ZipWorker() { stop(); }

bool ZipWorker::start() {
  std::lock_guard<std::mutex> control(_controlMutex);
  {
    std::lock_guard<std::mutex> lock(_mutex);
    if (_running) return true;
    // A worker left to a stuck zip by stop() must end first: one at a time.
    if (_stopping && !_ended) return false;
    _stopping = false;
    _ended = false;
    _running = true;
  }
  try {
    _thread = std::thread(&ZipWorker::run, this);
  } catch (const std::system_error&) {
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
  if (waiting % kBacklogReport == 0) {
    Log::logf(log, "ZipWorker.push(), %zu minutes wait for their zip", waiting);
  }
}

std::size_t ZipWorker::backlog() const {
  std::lock_guard<std::mutex> lock(_mutex);
  return _jobs.size();
}

int ZipWorker::runQueued() {
  int done = 0;
  for (;;) {
    std::unique_ptr<ZipJob> job;
    {
      std::lock_guard<std::mutex> lock(_mutex);
      if (_running || _jobs.empty()) return done;
      job = std::move(_jobs.front());
      _jobs.pop_front();
    }
    saveZip(*job);
    ++done;
  }
}

void ZipWorker::waitIdle() {
  std::unique_lock<std::mutex> lock(_mutex);
  _changed.wait(lock, [this] { return !_running || (_jobs.empty() && !_busy); });
}

std::size_t ZipWorker::discardQueued() {
  std::lock_guard<std::mutex> lock(_mutex);
  const std::size_t n = _jobs.size();
  _jobs.clear();
  return n;
}

void ZipWorker::run() {
  for (;;) {
    std::unique_ptr<ZipJob> job;
    {
      std::unique_lock<std::mutex> lock(_mutex);
      _busy = false;
      _changed.notify_all();
      _changed.wait(lock, [this] { return _stopping || !_jobs.empty(); });
      if (_stopping) {
        _ended = true;
        _changed.notify_all();
        return;
      }
      job = std::move(_jobs.front());
      _jobs.pop_front();
      _busy = true;
    }
    try {
      saveZip(*job);
    } catch (...) {
      printMsg("ZipWorker.run(), a zip job failed unexpectedly: %s\n", job->path);
    }
  }
}
