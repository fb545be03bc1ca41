#pragma once

#include <condition_variable>
#include <cstddef>
#include <ctime>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "archive/ZipJob.h"

class Log;

// Finished minutes wait here for the one zip worker thread, which does them
// in order with saveZip. Minutes finish faster than zips are made only
// briefly (each zip pauses 200 ms per member under the zip lock); a waiting
// job costs its few bytes, and the backlog is logged as it grows. Minutes an
// earlier run left owed a zip wait in a lane of their own, taken only while
// no live minute waits: however many there are, a live minute waits at most
// for the one zip in hand.
//
// A minute whose zip failed while its ".ms" stays (a full disk, a work
// folder taken away), or whose ".ms" is not found while its entry in the
// record of owed zips keeps it owed (a disk away), is tried again later:
// after 60 s, then after twice the wait before, at most an hour, checked
// whenever the worker wakes (a minute finished somewhere, or every 30 s).
// At most kMaxRetries minutes wait so; a minute beyond them, or one still
// waiting when the hub stops, stays named as owed a zip for the next start
// (zipJournal.h).
//
// The process has one, minuteZipWorker. The hub starts it before the
// sessions and stops it on the way out; a job queued while no worker runs
// waits for start() (its ".ms" stays meanwhile, so nothing is lost).
class ZipWorker {
 public:
  static constexpr std::size_t kBacklogReport = 20;  // logged at every multiple of this
  static constexpr std::size_t kMaxRetries = 1000;
  static constexpr int kFirstRetrySeconds = 60;
  static constexpr int kMaxRetrySeconds = 3600;

  explicit ZipWorker(std::size_t maxRetries = kMaxRetries);
  ~ZipWorker();  // stop()
  ZipWorker(const ZipWorker&) = delete;
  ZipWorker& operator=(const ZipWorker&) = delete;

  // Starts the worker thread; false when it could not be started (jobs then
  // wait), also while a worker that stop() left to a stuck zip has not
  // ended. Nothing happens when it runs already.
  bool start();
  // Lets the job in hand finish, then ends and joins the worker; the jobs
  // still queued stay queued (their minutes stay unzipped). Any thread but
  // the worker may call it; it returns at once when no worker runs. A job
  // stuck longer than kStopWaitSeconds (a mount that does not answer holds
  // its thread in the kernel, where no join reaches it) is left running
  // and the worker detached: the hub's stop goes on, and the object, the
  // process-wide minuteZipWorker, lives until the process ends.
  void stop();
  static constexpr int kStopWaitSeconds = 5;

  // Queues a job; never waits for zip work. A null job is ignored. The
  // backlog is logged on log (may be null) at every kBacklogReport jobs.
  void push(std::unique_ptr<ZipJob> job, Log* log);
  // Queues a minute an earlier run left owed a zip, behind every live one.
  void pushLeftOver(std::unique_ptr<ZipJob> job);
  std::size_t backlog() const;  // jobs queued in both lanes, not counting the one in hand
  std::size_t retrying() const;  // failed jobs waiting for their next try

  // Does the queued jobs, and the failed ones whose next try is due, on the
  // calling thread while no worker runs (tests, benchmarks). Returns how
  // many were done.
  int runQueued();
  // Waits until no job is queued or in hand (while the worker runs).
  void waitIdle();
  // Drops the queued jobs and those waiting for a retry (their minutes stay
  // unzipped); returns how many.
  std::size_t discardQueued();

 private:
  void run();
  // saveZip, and a failed job whose minute stays into _retries.
  void doJob(std::unique_ptr<ZipJob> job);
  // Moves the retries that are due to the back of their lane; the caller
  // holds _mutex. True when one moved.
  bool takeDueRetries();
  // The next job, a live one first; null when none waits. The caller holds _mutex.
  std::unique_ptr<ZipJob> takeNextLocked();

  struct Retry {
    time_t due;
    std::unique_ptr<ZipJob> job;
  };

  // Guards _jobs, _leftOver, _retries, _busy, _stopping, _running and _ended.
  mutable std::mutex _mutex;
  std::condition_variable _changed;
  std::deque<std::unique_ptr<ZipJob>> _jobs;
  std::deque<std::unique_ptr<ZipJob>> _leftOver;  // an earlier run's minutes, after _jobs
  std::deque<Retry> _retries;  // oldest failure first
  const std::size_t _maxRetries;
  bool _busy = false;  // the worker holds a job
  bool _stopping = false;
  bool _running = false;
  bool _ended = false;       // the worker's loop has returned
  std::thread _thread;       // joined (or, stuck, detached) by stop()
  std::mutex _controlMutex;  // serialises start() and stop()
};

// The worker of the hub's finished minutes.
extern ZipWorker minuteZipWorker;
