// A clock that moves only when the test moves it.
#include "support/fake_clock.h"

#include <ctime>
#include <iterator>

namespace support {

// Keeps a test-controlled time and lets threads sleep on it until the test moves it far enough or
// a stop is requested. Sleepers register their deadline under mu_, and the single cv_ carries both
// time changes to sleepers and new sleeps to the waiting test. A test normally waits for a sleeper
// before advancing.
FakeClock::FakeClock(helpers::TimePoint start) : now_(start) {}

helpers::TimePoint FakeClock::now() {
  std::lock_guard lock(mu_);
  return now_;
}

bool FakeClock::sleepUntil(helpers::TimePoint deadline, std::stop_token stop) {
  std::unique_lock lock(mu_);
  const auto slot = deadlines_.insert(deadline);
  ++sleepsBegun_;
  cv_.notify_all();
  const bool reached = cv_.wait(lock, stop, [&] { return now_ >= deadline; });
  // Erasing by iterator removes just this sleeper's entry when others share the deadline.
  deadlines_.erase(slot);
  cv_.notify_all();
  // A stop wins even if the deadline was reached too.
  return reached && !stop.stop_requested();
}

void FakeClock::Advance(helpers::Duration d) {
  std::lock_guard lock(mu_);
  now_ += d;
  cv_.notify_all();
}

void FakeClock::AdvanceTo(helpers::TimePoint t) {
  std::lock_guard lock(mu_);
  if (t > now_) {
    now_ = t;
  }
  cv_.notify_all();
}

size_t FakeClock::pendingLocked() const {
  // Needs mu_ held. Sleepers already due but not yet awake are left out: at time 10, deadlines 5,
  // 10 and 15 count as one.
  return static_cast<size_t>(std::distance(deadlines_.upper_bound(now_), deadlines_.end()));
}

size_t FakeClock::Sleepers() {
  std::lock_guard lock(mu_);
  return pendingLocked();
}

bool FakeClock::WaitForSleepers(size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return pendingLocked() >= n; });
}

uint64_t FakeClock::SleepsBegun() {
  std::lock_guard lock(mu_);
  return sleepsBegun_;
}

bool FakeClock::WaitForSleepsBegun(uint64_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return sleepsBegun_ >= n; });
}

bool FakeClock::Step(helpers::Duration d) {
  // Read before advancing, or a thread that wakes and sleeps again at once would be missed.
  const uint64_t before = SleepsBegun();
  Advance(d);
  return WaitForSleepsBegun(before + 1);
}

helpers::TimePoint FakeClock::NextDeadline() {
  std::lock_guard lock(mu_);
  const auto it = deadlines_.upper_bound(now_);
  return it == deadlines_.end() ? helpers::TimePoint{} : *it;
}

ScopedFakeClock::ScopedFakeClock(helpers::TimePoint start) : clock_(std::make_shared<FakeClock>(start)) {
  helpers::setClock(clock_);
}

ScopedFakeClock::~ScopedFakeClock() { helpers::setClock(nullptr); }

helpers::TimePoint LocalTime(int year, int month, int day, int hour, int minute, int second) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // Lets mktime work out whether daylight saving applies in the process's time zone.
  tm.tm_isdst = -1;
  return helpers::SysClock::from_time_t(std::mktime(&tm));
}

}  // namespace support
