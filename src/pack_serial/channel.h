// A hand-over queue without buffer space: Put waits until the taker has the item, so the reader of the serial
// line is never more than one chunk ahead of the dispatcher. Either side may close it.
// Threads: one putter (the reader) and one taker (the dispatcher); Close from either.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

namespace pack_serial {

template <typename T>
class Rendezvous {
 public:
  // Waits until the item has been taken; false when the queue was closed first.
  bool Put(T item) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || !slot_.has_value(); });
    if (closed_) {
      return false;
    }
    slot_ = std::move(item);
    const uint64_t mine = ++putCount_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return takenCount_ >= mine || closed_; });
    if (takenCount_ >= mine) {
      return true;
    }
    slot_.reset();  // closed before anyone took it
    return false;
  }

  // The next item, or nothing once the queue is closed.
  std::optional<T> Take() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || slot_.has_value(); });
    if (!slot_.has_value()) {
      return std::nullopt;
    }
    std::optional<T> out = std::move(slot_);
    slot_.reset();
    ++takenCount_;
    cv_.notify_all();
    return out;
  }

  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<T> slot_;    // guarded by mu_
  uint64_t putCount_ = 0;    // guarded by mu_
  uint64_t takenCount_ = 0;  // guarded by mu_
  bool closed_ = false;      // guarded by mu_
};

}  // namespace pack_serial
