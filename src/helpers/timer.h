// One thread for every timed job of the agent that only waits and then does a short piece of work: the minute
// job, the status-record log task, the cron entries, the host statistics and the UPS poller. Each job is a body
// that is handed the time it was due and returns when it is due next (or nothing, and it ends), so a job with
// pauses inside (the UPS queries one second apart, the CPU sample) is a chain of short steps, never a sleep.
//
// The timer waits with helpers::SleepUntil, so the injectable clock drives every cadence (tests advance a fake
// clock). A body must not block: anything that may take long (network, uploads, child processes) is handed to a
// helpers::Worker.
//
// Threads: one thread runs the jobs, in the order of their due times (jobs due together: in the order they were
// added). That thread is either the caller of Run (the agent's entry thread) or, when nobody has announced a Run,
// a thread of the timer's own started by the first Add (named after the timer). Add, Cancel and the queries may be
// called from any thread, also from inside a body. An exception escaping a body is printed as
// "Recovered from panic:" and ends that job.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <tuple>

#include "helpers/clock.h"

namespace helpers {

class Timer {
 public:
  using JobId = uint64_t;
  // Handed the time the run was due; returns the next due time, or nullopt when the job is done.
  using Body = std::function<std::optional<TimePoint>(TimePoint due)>;

  explicit Timer(std::string threadName = "qv-timer");
  ~Timer();  // stops the timer's own thread; a caller's Run must have returned
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // Adds a job first due at `first`; returns its id (never 0, never reused).
  JobId Add(TimePoint first, Body body);
  // A job that runs once.
  JobId Once(TimePoint due, std::function<void()> fn);
  // Ends a job: it runs no more. When its body is running, waits until it has returned, unless called from that
  // body (or from another job of this timer). Never call it while holding a lock the body takes.
  void Cancel(JobId id);
  bool Has(JobId id);
  // When the job is due next; nullopt for an ended job (or while its body runs).
  std::optional<TimePoint> DueOf(JobId id);
  size_t Size();

  // Runs the jobs on the calling thread until `stop`.
  void Run(std::stop_token stop = {});
  // Announces that a caller will Run the timer: Add then starts no thread (the agent's entry point).
  void RunsOnCaller();
  // Starts the timer's own thread unless a thread runs it already.
  void Start();
  // Stops and joins the timer's own thread; the jobs stay and run again after Start (tests).
  void Stop();
  // True on the thread that runs the jobs.
  bool OnTimerThread();

 private:
  struct Job {
    Body body;
    TimePoint due;
    uint64_t seq = 0;
    bool running = false;
    bool cancelled = false;
  };
  using Key = std::tuple<TimePoint, uint64_t, JobId>;

  void wakeLocked();
  void startLocked();

  const std::string name_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::map<JobId, Job> jobs_;         // guarded by mu_
  std::set<Key> queue_;               // guarded by mu_: the waiting jobs by due time
  JobId nextId_ = 1;                  // guarded by mu_
  uint64_t seq_ = 0;                  // guarded by mu_
  bool changed_ = false;              // guarded by mu_: a job was added or cancelled since the runner looked
  std::stop_source* wake_ = nullptr;  // guarded by mu_: ends the runner's current sleep
  std::thread::id runner_;            // guarded by mu_: the thread in Run
  bool callerRuns_ = false;           // guarded by mu_
  std::jthread own_;                  // guarded by mu_
};

// The agent's one timer.
Timer& SharedTimer();

}  // namespace helpers
