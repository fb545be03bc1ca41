#include "server/TrigZipWorker.h"

#include <cstdio>
#include <system_error>

#include "shared/Log.h"

TrigZipWorker::~TrigZipWorker() {
  join();
}

bool TrigZipWorker::submit(std::unique_ptr<TrigZipJob> job) {
  if (job == nullptr) return false;
  {
    std::lock_guard<std::mutex> lock(_mutex);
    _jobs.push_back(std::move(job));
    if (_running) return true;  // the running thread takes it next
  }
  // The last thread has said it is done; it may still be returning.
  if (_thread.joinable()) _thread.join();
  std::lock_guard<std::mutex> lock(_mutex);
  _running = true;
  try {
    _thread = std::thread(&TrigZipWorker::run, this);
  } catch (const std::system_error&) {
    _running = false;
    _jobs.pop_back();
    return false;
  }
  return true;
}

bool TrigZipWorker::isRunning() const {
  std::lock_guard<std::mutex> lock(_mutex);
  return _running;
}

std::size_t TrigZipWorker::queued() const {
  std::lock_guard<std::mutex> lock(_mutex);
  return _jobs.size();
}

void TrigZipWorker::join() {
  if (_thread.joinable()) _thread.join();
}

void TrigZipWorker::run() {
  try {
    std::unique_ptr<TrigZipJob> job;
    {
      std::lock_guard<std::mutex> lock(_mutex);
      job = std::move(_jobs.front());
      _jobs.pop_front();
    }
    while (job != nullptr) {
      Log log;
      assembleTriggerZip(*job, log);
      {
        std::lock_guard<std::mutex> lock(_mutex);
        job.reset();
        if (!_jobs.empty()) {
          job = std::move(_jobs.front());
          _jobs.pop_front();
        } else {
          _running = false;
        }
      }
      if (job == nullptr) Log::logf(&log, "closePthread [%s]", "void* assembleTriggerZip(void*)");
    }
  } catch (...) {
    std::fputs("TrigZipWorker.run(), a build failed unexpectedly\n", stderr);
    std::lock_guard<std::mutex> lock(_mutex);
    _jobs.clear();
    _running = false;
  }
}
