// A clock that moves only when the test moves it. Threads sleeping on it wake when the test advances time past
// their deadline (or when their stop token fires), so minutes of cadence run in milliseconds.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>

#include "helpers/clock.h"

namespace support {

class FakeClock final : public helpers::Clock {
 public:
  explicit FakeClock(helpers::TimePoint start);
  helpers::TimePoint now() override;
  bool sleepUntil(helpers::TimePoint deadline, std::stop_token stop = {}) override;

  void Advance(helpers::Duration d);
  void AdvanceTo(helpers::TimePoint t);
  // Number of threads sleeping on this clock right now with a deadline still ahead. A sleeper whose deadline an
  // Advance has reached is on its way out and no longer counts, so "Advance, then WaitForSleepers" waits for the
  // woken thread to finish its turn and sleep again.
  size_t Sleepers();
  // Waits (in real time) until at least n threads sleep on the clock with a deadline ahead; false on time-out.
  bool WaitForSleepers(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // How many sleeps have begun on this clock so far, and a wait (in real time) until `n` have; false on time-out.
  uint64_t SleepsBegun();
  bool WaitForSleepsBegun(uint64_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // One loop pass of a single sleeper: moves time on by `d` and waits until a new sleep has begun.
  bool Step(helpers::Duration d);
  // The earliest deadline of a sleeper that is still ahead (the epoch when there is none).
  helpers::TimePoint NextDeadline();

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  helpers::TimePoint now_;                       // guarded by mu_
  std::multiset<helpers::TimePoint> deadlines_;  // of the sleeping threads; guarded by mu_
  uint64_t sleepsBegun_ = 0;                     // guarded by mu_
  size_t pendingLocked() const;
};

// Installs a fake clock as the process clock for the lifetime of the object; the wall clock comes back after it.
class ScopedFakeClock {
 public:
  explicit ScopedFakeClock(helpers::TimePoint start);
  ~ScopedFakeClock();
  FakeClock& operator*() { return *clock_; }
  FakeClock* operator->() { return clock_.get(); }

 private:
  std::shared_ptr<FakeClock> clock_;
};

// A local time as a time point (uses the process time zone, TZ).
helpers::TimePoint LocalTime(int year, int month, int day, int hour = 0, int minute = 0, int second = 0);

}  // namespace support
