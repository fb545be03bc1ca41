#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "server/TrigZipJob.h"

// A session's one trigger zip builder. Jobs are built one at a time, in the
// order given, on one thread that the worker starts when a job arrives and
// none runs; a job given while a build runs waits its turn in the queue.
// The thread ends when the queue is empty ("closePthread [...]" on the last
// job's Log) and is joined: by the next submit, by join() or by the
// destructor, so no build outlives the worker.
class TrigZipWorker {
 public:
  TrigZipWorker() = default;
  ~TrigZipWorker();  // joins: waits for every queued job to be built
  TrigZipWorker(const TrigZipWorker&) = delete;
  TrigZipWorker& operator=(const TrigZipWorker&) = delete;

  // Queues job and starts the thread when none runs. False when the thread
  // cannot be started; the job is dropped then.
  bool submit(std::unique_ptr<TrigZipJob> job);
  // A build runs or waits.
  bool isRunning() const;
  std::size_t queued() const;
  // Waits until every queued job is built and the thread has ended.
  void join();

 private:
  void run();

  mutable std::mutex _mutex;  // guards _jobs and _running
  std::deque<std::unique_ptr<TrigZipJob>> _jobs;
  bool _running = false;  // the thread runs and will look at _jobs again
  std::thread _thread;    // touched only by the owner's thread
};
