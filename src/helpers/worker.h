// A bounded worker for the work a timed job must not do on the timer thread: uploads, backend requests, child
// processes. Tasks run one at a time in the order they were posted, on one thread that is started when a task
// arrives and ends once the queue has stayed empty for a moment, so an idle agent keeps no thread for it. At most
// `capacity` tasks wait; Post refuses more, and the caller decides what a refused task means (skipped, retried at
// its next turn).
//
// Threads: Post, Wait and Busy from any thread (also from inside a task: Post then queues behind it, Wait would
// wait for itself and must not be called there). The worker's thread names itself after the worker.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace helpers {

class Worker {
 public:
  explicit Worker(std::string threadName, size_t capacity = 16,
                  std::chrono::milliseconds linger = std::chrono::milliseconds(500));
  ~Worker();  // waits for the queued tasks and joins the thread
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Queues `task`; false (and nothing queued) when `capacity` tasks are waiting already. An exception escaping a
  // task is printed as "Recovered from panic:"; the worker goes on with the next.
  bool Post(std::function<void()> task);
  // Waits until no task is queued or running.
  void Wait();
  // True while a task is queued or running.
  bool Busy();
  // True while the worker's thread exists (tests).
  bool ThreadAlive();

 private:
  void loop();

  const std::string name_;
  const size_t capacity_;
  const std::chrono::milliseconds linger_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;  // guarded by mu_
  bool running_ = false;                     // guarded by mu_: a task is running
  bool alive_ = false;                       // guarded by mu_: the thread is in its loop
  bool stopping_ = false;                    // guarded by mu_: the destructor runs
  std::thread thread_;                       // guarded by mu_
};

}  // namespace helpers
