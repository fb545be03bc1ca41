/*
 * Runs a session's trigger and wave zip jobs one at a time on a single thread. submit and
 * submitWave wrap each job in a Work and pass it to start. start queues the Work and launches a
 * thread only when _running is false. run drains the queue. It tests for emptiness and clears
 * _running under the same lock that start holds while pushing. So each pushed job is either taken
 * by the running thread or makes start launch a new one.
 */
#include "server/TrigZipWorker.h"

#include <algorithm>
#include <cstdio>
#include <system_error>

#include "server/BuiltFile.h"
#include "shared/Log.h"

TrigZipWorker::~TrigZipWorker() {
  join();
}

TrigZipWorker::Submitted TrigZipWorker::submit(std::unique_ptr<TrigZipJob> job) {
  // A null job queues nothing and is reported as kNoThread.
  if (job == nullptr) return Submitted::kNoThread;
  {
    std::lock_guard<std::mutex> lock(_mutex);
    // Only trigger jobs count toward the limit; waiting wave jobs do not. The job being built has
    // already been popped by run, so it does not count either.
    const auto waiting = std::count_if(_jobs.begin(), _jobs.end(), [](const Work& w) { return w.trigger != nullptr; });
    if (static_cast<std::size_t>(waiting) >= kMaxWaitingTriggers) return Submitted::kQueueFull;
  }
  Work work;
  work.trigger = std::move(job);
  return start(std::move(work)) ? Submitted::kQueued : Submitted::kNoThread;
}

bool TrigZipWorker::submitWave(std::unique_ptr<WaveZipJob> job) {
  if (job == nullptr) return false;
  Work work;
  work.wave = std::move(job);
  return start(std::move(work));
}

bool TrigZipWorker::start(Work work) {
  {
    std::lock_guard<std::mutex> lock(_mutex);
    _jobs.push_back(std::move(work));
    if (_running) return true;  // the running thread takes it next
  }
  // The last thread has said it is done; it may still be returning.
  if (_thread.joinable()) _thread.join();
  // Holding the lock while the thread is created keeps run from reading _jobs before _running is
  // set.
  std::lock_guard<std::mutex> lock(_mutex);
  _running = true;
  try {
    _thread = std::thread(&TrigZipWorker::run, this);
  } catch (const std::system_error&) {
    _running = false;
    // Drops the job this call pushed, so a failed start leaves the queue as it was.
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
  Work work;
  try {
    {
      std::lock_guard<std::mutex> lock(_mutex);
      work = std::move(_jobs.front());
      _jobs.pop_front();
    }
    bool more = true;
    while (more) {
      // A trigger build writes its own Log; the thread's last line goes on
      // the Log of the last trigger build.
      std::unique_ptr<Log> log;
      if (work.trigger != nullptr) {
        log = std::make_unique<Log>();
        assembleTriggerZip(*work.trigger, *log);
      } else if (work.wave != nullptr) {
        buildWaveZip(*work.wave);
      }
      {
        std::lock_guard<std::mutex> lock(_mutex);
        // Reset before the next job is taken, so the finished job is freed.
        work = Work();
        more = !_jobs.empty();
        if (more) {
          work = std::move(_jobs.front());
          _jobs.pop_front();
        } else {
          _running = false;
        }
      }
      // log lives only for this pass, so only the last job's Log gets this line, and only when
      // that job was a trigger.
      if (!more && log != nullptr) Log::logf(log.get(), "closePthread [%s]", "void* assembleTriggerZip(void*)");
    }
  } catch (...) {
    std::fputs("TrigZipWorker.run(), a build failed unexpectedly\n", stderr);
    // Whoever waits for a wave zip must hear that none comes.
    const auto fail = [](const Work& w) {
      // Wave results are finished empty with a reason; trigger jobs are simply dropped.
      if (w.wave != nullptr && w.wave->result != nullptr) w.wave->result->finish(UniqueFd(), "the builder failed");
    };
    fail(work);
    std::lock_guard<std::mutex> lock(_mutex);
    for (const Work& left : _jobs) fail(left);
    _jobs.clear();
    _running = false;
  }
}
