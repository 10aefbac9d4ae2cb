// The wall clock and the process-wide clock slot.
#include "helpers/clock.h"

#include <atomic>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <vector>

namespace helpers {

std::string FormatLocal(TimePoint t, const char* format) {
  const std::time_t secs = SysClock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[64];
  const size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

TimePoint RealClock::now() { return SysClock::now(); }

bool RealClock::sleepUntil(TimePoint deadline, std::stop_token stop) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  // Wakes on the stop request; spurious wake-ups are absorbed by the predicate.
  cv.wait_until(lock, stop, deadline, [] { return false; });
  return !stop.stop_requested();
}

namespace {
std::mutex g_clock_mutex;
// Every clock ever installed stays alive (tests install a handful), so a thread still sleeping in a clock that a
// test has just replaced never touches a freed object. Guarded by g_clock_mutex.
std::vector<std::shared_ptr<Clock>>& installed() {
  static auto* v = new std::vector<std::shared_ptr<Clock>>{std::make_shared<RealClock>()};
  return *v;
}
std::atomic<Clock*> g_clock{nullptr};
}  // namespace

Clock& clock() {
  Clock* c = g_clock.load(std::memory_order_acquire);
  if (c != nullptr) {
    return *c;
  }
  std::lock_guard lock(g_clock_mutex);
  return *installed().back();
}

void setClock(std::shared_ptr<Clock> c) {
  std::lock_guard lock(g_clock_mutex);
  installed().push_back(c ? std::move(c) : std::make_shared<RealClock>());
  g_clock.store(installed().back().get(), std::memory_order_release);
}

}  // namespace helpers
