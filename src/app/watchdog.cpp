// Readiness and watchdog notifications to systemd, gated by the liveness of the main loops.
#include "app/watchdog.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "app/seams.h"
#include "helpers/clock.h"
#include "helpers/fd.h"
#include "helpers/log.h"
#include "helpers/thread_name.h"

namespace app {
namespace {

using Micros = std::chrono::microseconds;

struct Loop {
  helpers::TimePoint lastBeat{};
  helpers::TimePoint busyUntil{};  // bounded work in progress counts as beats until this time ...
  helpers::Duration busySpan{};    // ... which was this far ahead when the work began
  bool reportedSilent = false;     // the silence of the current stall has been logged
};

struct Watchdog {
  std::mutex mu;
  std::map<std::string, Loop, std::less<>> loops;  // guarded by mu
  std::jthread pinger;                             // guarded by mu (started once)
};

Watchdog& watchdog() {
  static auto* w = new Watchdog();  // never freed: the pinger may run while the process exits
  return *w;
}

std::optional<int64_t> parseInt(const char* text) {
  if (text == nullptr || *text == '\0') {
    return std::nullopt;
  }
  int64_t v = 0;
  const char* end = text + std::strlen(text);
  const auto [p, ec] = std::from_chars(text, end, v);
  if (ec != std::errc() || p != end) {
    return std::nullopt;
  }
  return v;
}

// True when every watched loop beat within `limit` of now. A beat that lies ahead of now (the wall clock was set
// back) counts as a beat now, so a loop that then stalls is still noticed one limit later.
bool allLoopsAlive(helpers::TimePoint now, helpers::Duration limit) {
  auto& w = watchdog();
  std::lock_guard lock(w.mu);
  bool alive = true;
  for (auto& [name, loop] : w.loops) {
    if (loop.lastBeat > now) {
      loop.lastBeat = now;
    }
    // While bounded work runs the loop beats in spirit, up to the bound and no further. A bound further ahead
    // than it was when the work began (the wall clock was set back) keeps only its original span from now.
    if (loop.busyUntil - now > loop.busySpan) {
      loop.busyUntil = now + loop.busySpan;
    }
    const auto beat = std::max(loop.lastBeat, std::min(loop.busyUntil, now));
    const auto silent = now - beat;
    if (silent <= limit) {
      continue;
    }
    alive = false;
    if (!loop.reportedSilent) {
      loop.reportedSilent = true;
      QLOGF("Watchdog: loop {} silent for {} s, keep-alive withheld", name,
            std::chrono::duration_cast<std::chrono::seconds>(silent).count());
    }
  }
  return alive;
}

// Pings every quarter interval (systemd asks for at least one per half), so a single late pass costs nothing;
// a loop is dead once silent for half the interval, which leaves systemd's full interval after the last ping.
void pingerLoop(std::stop_token stop, Micros interval) {
  helpers::NameThisThread("qv-watchdog");
  const auto period = std::chrono::duration_cast<helpers::Duration>(interval / 4);
  const auto limit = std::chrono::duration_cast<helpers::Duration>(interval / 2);
  auto next = helpers::Now();
  for (;;) {
    const auto now = helpers::Now();
    if (allLoopsAlive(now, limit)) {
      SdNotify("WATCHDOG=1");
    }
    next += period;
    if (next <= now || next > now + period) {
      next = now + period;  // the wall clock moved: keep the pace from here
    }
    if (!helpers::SleepUntil(next, stop)) {
      return;
    }
  }
}

}  // namespace

bool SdNotify(std::string_view state) {
  const char* path = std::getenv("NOTIFY_SOCKET");
  if (path == nullptr || (path[0] != '/' && path[0] != '@')) {
    return false;  // not under systemd, or a socket kind this agent does not speak (vsock)
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const size_t len = std::strlen(path);
  if (len < 2 || len >= sizeof(addr.sun_path)) {
    return false;
  }
  std::memcpy(addr.sun_path, path, len);
  if (addr.sun_path[0] == '@') {
    addr.sun_path[0] = '\0';  // an abstract socket name
  }
  const helpers::UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) {
    return false;
  }
  const auto addrLen = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len);
  // MSG_DONTWAIT: a service manager that does not drain its socket must not stall a loop of the agent.
  const ssize_t sent = ::sendto(fd.get(), state.data(), state.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
                                reinterpret_cast<const sockaddr*>(&addr), addrLen);
  return sent == static_cast<ssize_t>(state.size());
}

std::optional<std::chrono::microseconds> WatchdogInterval() {
  const auto usec = parseInt(std::getenv("WATCHDOG_USEC"));
  if (!usec || *usec <= 0) {
    return std::nullopt;
  }
  if (const char* pidText = std::getenv("WATCHDOG_PID"); pidText != nullptr) {
    const auto pid = parseInt(pidText);
    if (!pid || *pid != static_cast<int64_t>(::getpid())) {
      return std::nullopt;  // meant for another process (the variables were inherited)
    }
  }
  return Micros(*usec);
}

void Heartbeat(std::string_view loop) {
  const auto now = helpers::Now();
  auto& w = watchdog();
  std::lock_guard lock(w.mu);
  auto it = w.loops.find(loop);
  if (it == w.loops.end()) {
    it = w.loops.emplace(std::string(loop), Loop{}).first;
  }
  it->second.lastBeat = now;
  it->second.busyUntil = {};
  it->second.busySpan = {};
  it->second.reportedSilent = false;
}

void BusyUntil(std::string_view loop, std::chrono::system_clock::time_point until) {
  const auto now = helpers::Now();
  auto& w = watchdog();
  std::lock_guard lock(w.mu);
  auto it = w.loops.find(loop);
  if (it == w.loops.end()) {
    it = w.loops.emplace(std::string(loop), Loop{}).first;
  }
  it->second.lastBeat = now;
  it->second.busyUntil = until;
  it->second.busySpan = until > now ? until - now : helpers::Duration::zero();
  it->second.reportedSilent = false;
}

void StartWatchdog(const std::vector<std::string>& loops) {
  for (const auto& loop : loops) {
    Heartbeat(loop);
  }
  SdNotify("READY=1");
  const auto interval = WatchdogInterval();
  if (!interval) {
    return;
  }
  auto& w = watchdog();
  std::lock_guard lock(w.mu);
  if (!w.pinger.joinable()) {
    w.pinger = std::jthread([iv = *interval](std::stop_token stop) { pingerLoop(std::move(stop), iv); });
  }
}

void StopWatchdogForTest() {
  auto& w = watchdog();
  std::jthread pinger;
  {
    std::lock_guard lock(w.mu);
    pinger = std::move(w.pinger);
    w.loops.clear();
  }
  pinger = std::jthread();  // requests stop and joins, outside the lock the pinger takes
}

}  // namespace app
