// The process clock. Every timed loop (publisher, pollers, countdowns, cron, the minute job) takes its time
// from here, so tests replace it with a fake clock and run minutes of cadence in milliseconds.
#pragma once

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>

namespace helpers {

using SysClock = std::chrono::system_clock;
using TimePoint = SysClock::time_point;
using Duration = SysClock::duration;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint now() = 0;
  // Sleeps until `deadline` or until `stop` is requested. Returns false when woken by the stop request.
  virtual bool sleepUntil(TimePoint deadline, std::stop_token stop = {}) = 0;
  bool sleepFor(Duration d, std::stop_token stop = {}) { return sleepUntil(now() + d, std::move(stop)); }
};

// The wall clock.
class RealClock final : public Clock {
 public:
  TimePoint now() override;
  bool sleepUntil(TimePoint deadline, std::stop_token stop = {}) override;
};

// The clock every package uses. Defaults to the wall clock; tests install a fake one before starting what they test.
Clock& clock();
void setClock(std::shared_ptr<Clock> c);  // nullptr restores the wall clock

// Shorthands for the common calls.
inline TimePoint Now() { return clock().now(); }
inline bool SleepFor(Duration d, std::stop_token stop = {}) { return clock().sleepFor(d, std::move(stop)); }
inline bool SleepUntil(TimePoint t, std::stop_token stop = {}) { return clock().sleepUntil(t, std::move(stop)); }

// `t` in local time with a strftime format (results up to 63 characters), e.g. "%Y-%m-%d %H:%M:%S".
std::string FormatLocal(TimePoint t, const char* format);

}  // namespace helpers
