// The bounded worker: a queue and a thread that exists only while there is work.
#include "helpers/worker.h"

#include <utility>

#include "helpers/any.h"
#include "helpers/thread_name.h"

namespace helpers {

Worker::Worker(std::string threadName, size_t capacity, std::chrono::milliseconds linger)
    : name_(std::move(threadName)), capacity_(capacity), linger_(linger) {}

Worker::~Worker() {
  std::thread t;
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return queue_.empty() && !running_; });
    stopping_ = true;  // no linger: the thread leaves at once
    cv_.notify_all();
    t = std::move(thread_);
  }
  if (t.joinable()) {
    t.join();
  }
}

bool Worker::Post(std::function<void()> task) {
  std::lock_guard lock(mu_);
  if (queue_.size() >= capacity_) {
    return false;
  }
  queue_.push_back(std::move(task));
  if (alive_) {
    cv_.notify_all();
    return true;
  }
  // The previous thread has left its loop (it clears `alive_` as its last step under the lock): joining it is
  // immediate.
  if (thread_.joinable()) {
    thread_.join();
  }
  alive_ = true;
  thread_ = std::thread([this] { loop(); });
  return true;
}

void Worker::loop() {
  NameThisThread(name_);
  std::unique_lock lock(mu_);
  for (;;) {
    if (queue_.empty()) {
      cv_.wait_for(lock, linger_, [&] { return !queue_.empty() || stopping_; });
      if (queue_.empty()) {
        alive_ = false;
        cv_.notify_all();
        return;
      }
    }
    std::function<void()> task = std::move(queue_.front());
    queue_.pop_front();
    running_ = true;
    lock.unlock();
    RecoverFromPanic(task);
    task = nullptr;  // what the task holds goes before it counts as done
    lock.lock();
    running_ = false;
    cv_.notify_all();
  }
}

void Worker::Wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return queue_.empty() && !running_; });
}

bool Worker::Busy() {
  std::lock_guard lock(mu_);
  return !queue_.empty() || running_;
}

bool Worker::ThreadAlive() {
  std::lock_guard lock(mu_);
  return alive_;
}

}  // namespace helpers
