// The program log: one lock, one output, one write per line.
#include "helpers/log.h"

#include <sys/time.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <mutex>

#include "helpers/clock.h"

namespace helpers {
namespace {

std::mutex g_log_mutex;
int g_fd = STDERR_FILENO;  // guarded by g_log_mutex; -1 drops lines
bool g_to_file = false;    // guarded by g_log_mutex

std::mutex g_print_mutex;

void writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    const ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return;
    }
    s.remove_prefix(static_cast<size_t>(n));
  }
}

std::string head(bool with_micros, const char* file, int line) {
  const auto now = Now();
  const auto secs = std::chrono::time_point_cast<std::chrono::seconds>(now);
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now - secs).count();
  const std::string buf = FormatLocal(secs, "%Y/%m/%d %H:%M:%S");
  if (!with_micros) {
    return fmt::format("{} ", buf);
  }
  const char* base = std::strrchr(file, '/');
  return fmt::format("{}.{:06d} {}:{}: ", buf, micros, base != nullptr ? base + 1 : file, line);
}

}  // namespace

namespace log {

void Write(const char* file, int line, std::string_view message) {
  std::string text;
  std::lock_guard lock(g_log_mutex);
  text = head(g_to_file, file, line);
  text.append(message);
  if (text.empty() || text.back() != '\n') {
    text.push_back('\n');
  }
  if (g_fd >= 0) {
    writeAll(g_fd, text);
  }
}

void SetOutputFd(int fd) {
  std::lock_guard lock(g_log_mutex);
  if (g_fd > STDERR_FILENO && g_fd != fd) {
    ::close(g_fd);
  }
  g_fd = fd;
  g_to_file = true;
}

void ResetToStderr() {
  std::lock_guard lock(g_log_mutex);
  if (g_fd > STDERR_FILENO) {
    ::close(g_fd);
  }
  g_fd = STDERR_FILENO;
  g_to_file = false;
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
