#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "server/TrigZipJob.h"
#include "server/WaveZipJob.h"

// A session's one zip builder: its trigger zips and the wave zips its
// recorder asks for. Jobs are built one at a time, in the order given, on
// one thread that the worker starts when a job arrives and none runs; a job
// given while a build runs waits its turn in the queue. At most
// kMaxWaitingTriggers trigger zips wait: triggers can come faster than
// their zips are built. The thread ends when the queue is empty
// ("closePthread [...]" on the last trigger job's Log) and is joined: by
// the next submit, by join() or by the destructor, so no build outlives the
// worker.
class TrigZipWorker {
 public:
  static constexpr std::size_t kMaxWaitingTriggers = 4;

  enum class Submitted { kQueued, kQueueFull, kNoThread };

  TrigZipWorker() = default;
  ~TrigZipWorker();  // joins: waits for every queued job to be built
  TrigZipWorker(const TrigZipWorker&) = delete;
  TrigZipWorker& operator=(const TrigZipWorker&) = delete;

  // Queues job and starts the thread when none runs. kQueueFull when
  // kMaxWaitingTriggers trigger zips wait already, kNoThread when the thread
  // cannot be started; the job is dropped then.
  Submitted submit(std::unique_ptr<TrigZipJob> job);
  // The same for a wave zip, which waits behind any number of jobs; false
  // when the thread cannot be started (the job is dropped).
  bool submitWave(std::unique_ptr<WaveZipJob> job);
  // A build runs or waits.
  bool isRunning() const;
  std::size_t queued() const;  // jobs waiting, of both kinds
  // Waits until every queued job is built and the thread has ended.
  void join();

 private:
  // One queued job: exactly one of the two is set.
  struct Work {
    std::unique_ptr<TrigZipJob> trigger;
    std::unique_ptr<WaveZipJob> wave;
  };

  bool start(Work work);
  void run();

  mutable std::mutex _mutex;  // guards _jobs and _running
  std::deque<Work> _jobs;
  bool _running = false;  // the thread runs and will look at _jobs again
  std::thread _thread;    // touched only by the owner's thread
};
