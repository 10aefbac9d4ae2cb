// The program log: one lock, one output, one write per line, identical repeats counted instead of written.
#include "helpers/log.h"

#include <sys/time.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <mutex>

#include "helpers/clock.h"
#include "helpers/fd.h"
#include "helpers/file_io.h"
#include "helpers/peer_text.h"

namespace helpers {
namespace {

// A line longer than this is cut (its size noted): no single line can flood the log, and every line stays
// within what the daily split reads as one line.
constexpr size_t kMaxLineBytes = 16 * 1024;
// A repeated line keeps at most this much of its text for the count line written later.
constexpr size_t kRepeatTextBytes = 1024;
// Call sites remembered for repeat counting; the one whose window began first makes room for a new one.
constexpr size_t kMaxSites = 256;
constexpr Duration kRepeatWindow = std::chrono::minutes(1);

// The last line of one call site and how often it came again within its minute.
struct Recent {
  std::string file;  // the call's source file, for the count line's head
  size_t hash = 0;   // of the whole message
  size_t size = 0;   // of the whole message
  std::string text;  // the message, at most kRepeatTextBytes of it
  TimePoint windowStart;
  uint64_t repeats = 0;
};

std::mutex g_log_mutex;
int g_fd = STDERR_FILENO;  // guarded by g_log_mutex; -1 drops lines
UniqueFd g_file;           // guarded by g_log_mutex: g_fd when it is a file the log owns
bool g_to_file = false;    // guarded by g_log_mutex
// Keyed by line number and source file; guarded by g_log_mutex.
std::map<std::pair<int, std::string>, Recent> g_recent;
TimePoint g_next_expiry = TimePoint::max();  // earliest end of a window in g_recent; guarded by g_log_mutex
Duration g_window = kRepeatWindow;           // guarded by g_log_mutex

std::mutex g_print_mutex;

std::string head(TimePoint now, bool with_micros, std::string_view file, int line) {
  const auto secs = std::chrono::time_point_cast<std::chrono::seconds>(now);
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now - secs).count();
  const std::string buf = FormatLocal(secs, "%Y/%m/%d %H:%M:%S");
  if (!with_micros) {
    return fmt::format("{} ", buf);
  }
  const size_t slash = file.rfind('/');
  return fmt::format("{}.{:06d} {}:{}: ", buf, micros, slash == std::string_view::npos ? file : file.substr(slash + 1),
                     line);
}

// Writes one line (a line break is added unless the message ends with one). Caller holds g_log_mutex.
void emitLocked(TimePoint now, std::string_view file, int line, std::string_view message) {
  if (g_fd < 0) {
    return;
  }
  std::string text = head(now, g_to_file, file, line);
  text.append(message);
  if (text.empty() || text.back() != '\n') {
    text.push_back('\n');
  }
  WriteAll(g_fd, text);  // a line that cannot be written is lost; the log has nowhere to report it
}

// Writes "<message> (repeated N times in the last minute)" for a site whose repeats were held back.
void emitRepeatsLocked(TimePoint now, int line, const Recent& r) {
  if (r.repeats == 0) {
    return;
  }
  std::string text = r.text;
  while (!text.empty() && text.back() == '\n') {
    text.pop_back();
  }
  if (r.size > r.text.size()) {
    text += " ...";
  }
  text += fmt::format(" (repeated {} {} in the last minute)", r.repeats, r.repeats == 1 ? "time" : "times");
  emitLocked(now, r.file, line, text);
}

bool windowOpen(const Recent& r, TimePoint now) { return now >= r.windowStart && now < r.windowStart + g_window; }

// Writes the counts of the windows that have ended and forgets those sites. Caller holds g_log_mutex.
void flushEndedLocked(TimePoint now) {
  if (now < g_next_expiry) {
    return;
  }
  g_next_expiry = TimePoint::max();
  for (auto it = g_recent.begin(); it != g_recent.end();) {
    if (windowOpen(it->second, now)) {
      g_next_expiry = std::min(g_next_expiry, it->second.windowStart + g_window);
      ++it;
      continue;
    }
    emitRepeatsLocked(now, it->first.first, it->second);
    it = g_recent.erase(it);
  }
}

// Makes room for one more site: the one whose window began first goes, its count written.
void evictOldestLocked(TimePoint now) {
  auto oldest = g_recent.begin();
  for (auto it = g_recent.begin(); it != g_recent.end(); ++it) {
    if (it->second.windowStart < oldest->second.windowStart) {
      oldest = it;
    }
  }
  if (oldest != g_recent.end()) {
    emitRepeatsLocked(now, oldest->first.first, oldest->second);
    g_recent.erase(oldest);
  }
}

}  // namespace

namespace log {

void Write(const char* file, int line, std::string_view message) {
  std::string cut;
  if (message.size() > kMaxLineBytes) {
    cut = std::string(message.substr(0, Utf8CutPoint(message, kMaxLineBytes)));
    cut += fmt::format(" ... ({} bytes)", message.size());
    message = cut;
  }
  const size_t hash = std::hash<std::string_view>{}(message);

  std::lock_guard lock(g_log_mutex);
  const TimePoint now = Now();
  flushEndedLocked(now);

  const auto key = std::make_pair(line, std::string(file));
  auto it = g_recent.find(key);
  if (it != g_recent.end()) {
    Recent& r = it->second;
    const bool same = r.hash == hash && r.size == message.size() && message.starts_with(r.text);
    if (same && windowOpen(r, now)) {
      ++r.repeats;
      return;
    }
    // Another line from this site (or a clock that went back): the held-back count goes out first.
    emitRepeatsLocked(now, line, r);
    g_recent.erase(it);
  }

  emitLocked(now, file, line, message);

  if (g_recent.size() >= kMaxSites) {
    evictOldestLocked(now);
  }
  Recent r;
  r.file = file;
  r.hash = hash;
  r.size = message.size();
  r.text = std::string(message.substr(0, Utf8CutPoint(message, kRepeatTextBytes)));
  r.windowStart = now;
  g_next_expiry = std::min(g_next_expiry, now + g_window);
  g_recent.emplace(key, std::move(r));
}

void SetOutputFd(int fd) {
  std::lock_guard lock(g_log_mutex);
  g_file.reset(fd > STDERR_FILENO ? fd : -1);
  g_fd = fd;
  g_to_file = true;
  // The minute job points the log here every minute: counts of windows that have ended go out now rather than
  // with the next line.
  flushEndedLocked(Now());
}

void ResetToStderr() {
  std::lock_guard lock(g_log_mutex);
  g_file.reset();
  g_fd = STDERR_FILENO;
  g_to_file = false;
  g_recent.clear();
  g_next_expiry = TimePoint::max();
  g_window = kRepeatWindow;
}

void SetRepeatWindow(Duration window) {
  std::lock_guard lock(g_log_mutex);
  g_window = window;
  g_recent.clear();
  g_next_expiry = TimePoint::max();
}

bool WritesToFile() {
  std::lock_guard lock(g_log_mutex);
  return g_to_file;
}

}  // namespace log

void Print(std::string_view text) {
  std::lock_guard lock(g_print_mutex);
  // Through stdio so tests that capture standard output see it; flushed at once so lines are never lost.
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void EPrint(std::string_view text) {
  std::lock_guard lock(g_print_mutex);
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace helpers
