// The timer thread: the waiting jobs ordered by due time, one sleep on the process clock until the first of them.
#include "helpers/timer.h"

#include <exception>
#include <utility>

#include "helpers/any.h"
#include "helpers/log.h"
#include "helpers/thread_name.h"

namespace helpers {

Timer::Timer(std::string threadName) : name_(std::move(threadName)) {}

Timer::~Timer() { Stop(); }

void Timer::wakeLocked() {
  changed_ = true;
  if (wake_ != nullptr) {
    wake_->request_stop();
  }
  cv_.notify_all();
}

void Timer::startLocked() {
  own_ = std::jthread([this](std::stop_token stop) {
    NameThisThread(name_);
    Run(std::move(stop));
  });
}

Timer::JobId Timer::Add(TimePoint first, Body body) {
  std::lock_guard lock(mu_);
  const JobId id = nextId_++;
  Job& job = jobs_[id];
  job.body = std::move(body);
  job.due = first;
  job.seq = ++seq_;
  queue_.emplace(first, job.seq, id);
  if (!callerRuns_ && runner_ == std::thread::id{} && !own_.joinable()) {
    startLocked();
  }
  wakeLocked();
  return id;
}

Timer::JobId Timer::Once(TimePoint due, std::function<void()> fn) {
  return Add(due, [fn = std::move(fn)](TimePoint) -> std::optional<TimePoint> {
    fn();
    return std::nullopt;
  });
}

void Timer::Cancel(JobId id) {
  std::unique_lock lock(mu_);
  const auto it = jobs_.find(id);
  if (it == jobs_.end()) {
    return;
  }
  if (it->second.running) {
    it->second.cancelled = true;
    if (runner_ != std::this_thread::get_id()) {
      cv_.wait(lock, [&] { return jobs_.find(id) == jobs_.end(); });
    }
    return;
  }
  queue_.erase(Key{it->second.due, it->second.seq, id});
  jobs_.erase(it);
  wakeLocked();
}

bool Timer::Has(JobId id) {
  std::lock_guard lock(mu_);
  const auto it = jobs_.find(id);
  return it != jobs_.end() && !it->second.cancelled;
}

std::optional<TimePoint> Timer::DueOf(JobId id) {
  std::lock_guard lock(mu_);
  const auto it = jobs_.find(id);
  if (it == jobs_.end() || it->second.running) {
    return std::nullopt;
  }
  return it->second.due;
}

size_t Timer::Size() {
  std::lock_guard lock(mu_);
  return jobs_.size();
}

void Timer::Run(std::stop_token stop) {
  std::unique_lock lock(mu_);
  if (runner_ != std::thread::id{}) {
    return;  // one thread runs a timer
  }
  runner_ = std::this_thread::get_id();
  while (!stop.stop_requested()) {
    if (queue_.empty()) {
      // Nothing to wait for on the clock: a fake clock in a test sees no sleeper here.
      changed_ = false;
      cv_.wait(lock, stop, [&] { return !queue_.empty(); });
      continue;
    }
    const auto [due, seq, id] = *queue_.begin();
    if (due > Now()) {
      // Any Add or Cancel ends this sleep, and the queue is looked at again.
      std::stop_source wake;
      wake_ = &wake;
      changed_ = false;
      lock.unlock();
      {
        std::stop_callback forward(stop, [&wake] { wake.request_stop(); });
        SleepUntil(due, wake.get_token());
      }
      lock.lock();
      wake_ = nullptr;
      continue;
    }
    queue_.erase(queue_.begin());
    // The node stays put while the body runs: Cancel only marks a running job.
    Job& job = jobs_.at(id);
    job.running = true;
    lock.unlock();
    std::optional<TimePoint> next;
    try {
      next = job.body(due);
    } catch (...) {
      Println("Recovered from panic:", PanicText(std::current_exception()));
    }
    lock.lock();
    job.running = false;
    if (job.cancelled || !next) {
      jobs_.erase(id);
    } else {
      job.due = *next;
      job.seq = ++seq_;
      queue_.emplace(job.due, job.seq, id);
    }
    cv_.notify_all();
  }
  runner_ = std::thread::id{};
}

void Timer::RunsOnCaller() {
  std::lock_guard lock(mu_);
  callerRuns_ = true;
}

void Timer::Start() {
  std::lock_guard lock(mu_);
  if (runner_ == std::thread::id{} && !own_.joinable()) {
    startLocked();
  }
}

void Timer::Stop() {
  std::jthread own;
  {
    std::lock_guard lock(mu_);
    own = std::move(own_);
  }
  if (own.joinable()) {
    own.request_stop();
    own.join();
  }
}

bool Timer::OnTimerThread() {
  std::lock_guard lock(mu_);
  return runner_ == std::this_thread::get_id();
}

Timer& SharedTimer() {
  static auto* timer = new Timer("qv-timer");  // never destroyed: jobs may still be due when the process ends
  return *timer;
}

}  // namespace helpers
