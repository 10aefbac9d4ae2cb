// Child processes started with vfork and exec: pipes, a poll loop that feeds and drains them, a bound, and a reaper.
#include "helpers/process.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>

extern char** environ;

namespace helpers {
namespace {

// The first executable regular file of that name in a folder of PATH (an empty entry is the current folder, as
// for the shell); "" when there is none.
std::string findOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  for (;;) {
    const size_t colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    if (dir.empty()) {
      dir = ".";
    }
    std::string candidate = dir + "/" + name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    if (colon == std::string_view::npos) {
      return "";
    }
    rest.remove_prefix(colon + 1);
  }
}

// A pipe whose both ends are close-on-exec; the parent's end is also non-blocking (the poll loop never blocks on
// it). The child's dup2 clears close-on-exec on its own copy only.
bool makePipe(UniqueFd (&ends)[2], bool parent_reads, std::string& error) {
  int fds[2] = {-1, -1};
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    error = fmt::format("pipe: {}", std::strerror(errno));
    return false;
  }
  ends[0].reset(fds[0]);
  ends[1].reset(fds[1]);
  const int parent_end = parent_reads ? fds[0] : fds[1];
  ::fcntl(parent_end, F_SETFL, ::fcntl(parent_end, F_GETFL) | O_NONBLOCK);
  return true;
}

// Writes to a pipe whose reader may be gone without raising SIGPIPE in the agent: the signal is blocked on this
// thread for the write and a SIGPIPE it caused is taken off the thread's pending set again.
ssize_t writeNoSigpipe(int fd, const char* data, size_t len) {
  sigset_t pipe_set;
  sigset_t old_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  sigset_t pending;
  sigemptyset(&pending);
  ::sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  const ssize_t n = ::write(fd, data, len);
  const int saved = errno;
  if (n < 0 && saved == EPIPE && !was_pending) {
    const timespec zero{};
    while (::sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  errno = saved;
  return n;
}

// Reads what is available now; false once the stream is at its end (or broken).
bool drain(int fd, std::string& into, size_t cap, bool& truncated) {
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      const size_t room = into.size() < cap ? cap - into.size() : 0;
      const size_t keep = std::min(room, static_cast<size_t>(n));
      into.append(buf, keep);
      if (keep < static_cast<size_t>(n)) {
        truncated = true;
      }
      continue;
    }
    if (n == 0) {
      return false;
    }
    if (errno == EINTR) {
      continue;
    }
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
}

// What the child does between vfork and exec, prepared in full beforehand: the child shares the agent's memory
// until it execs, so it may only make system calls (no allocation, no lock, no C++ object).
struct SpawnPlan {
  const char* path = nullptr;  // the program, already looked up
  char* const* argv = nullptr;
  int fd_source[3] = {-1, -1, -1};          // descriptor to place on 0, 1, 2; -1 leaves it as it is
  bool fd_null[3] = {false, false, false};  // /dev/null on 0, 1, 2 instead
  bool own_group = false;
  char* const* envp = nullptr;  // the environment to exec with
  int status_fd = -1;           // close-on-exec; an exec that fails writes its errno here
};

// Puts `fd` on `target` without close-on-exec. dup2 onto itself would keep the flag, so that case clears it.
bool placeFd(int fd, int target) {
  if (fd == target) {
    return ::fcntl(fd, F_SETFD, 0) == 0;
  }
  return ::dup2(fd, target) == target;
}

[[noreturn]] void childAfterVfork(SpawnPlan& plan) {
  auto fail = [&plan] {
    const int e = errno != 0 ? errno : EBADF;
    [[maybe_unused]] const ssize_t n = ::write(plan.status_fd, &e, sizeof e);
    ::_exit(127);
  };
  // A source descriptor that sits on 0..2 itself would be overwritten by an earlier placement: move it up first.
  for (int& src : plan.fd_source) {
    if (src >= 0 && src <= 2 && (src = ::fcntl(src, F_DUPFD_CLOEXEC, 3)) < 0) {
      fail();
    }
  }
  for (int target = 0; target < 3; ++target) {
    int fd = plan.fd_source[target];
    if (plan.fd_null[target]) {
      fd = ::open("/dev/null", (target == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
      if (fd < 0) {
        fail();
      }
    }
    if (fd >= 0 && !placeFd(fd, target)) {
      fail();
    }
  }
  // Descriptors of libraries that do not set close-on-exec must not reach the program either. The status pipe
  // stays until the exec closes it.
  const int keep = plan.status_fd;
  if ((keep > 3 && ::close_range(3, static_cast<unsigned>(keep) - 1, 0) != 0) ||
      ::close_range(static_cast<unsigned>(keep) + 1, ~0U, 0) != 0) {
    const long max = std::min(::sysconf(_SC_OPEN_MAX), 65536L);
    for (int fd = 3; fd < max; ++fd) {
      if (fd != keep) {
        ::close(fd);  // the child after vfork: system calls only, no destructors
      }
    }
  }
  if (plan.own_group) {
    ::setpgid(0, 0);
  }
  // Default handling for every signal before any is let through: a handler of the agent must never run here,
  // and an ignored SIGPIPE must not be inherited.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction old {};
    if (sig != SIGKILL && sig != SIGSTOP && ::sigaction(sig, nullptr, &old) == 0 && old.sa_handler != SIG_DFL) {
      ::sigaction(sig, &dfl, nullptr);
    }
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(plan.path, plan.argv, plan.envp);
  fail();
  ::_exit(127);  // not reached: fail() exits
}

// Starts the child with every signal blocked across vfork, so nothing runs on the shared stack before the child
// has reset its handlers. Returns the pid, or -1 with the reason in `err` (the failed child is reaped).
//
// Whether the exec worked comes back through a close-on-exec pipe: end of file when it did, the errno when it did
// not. That also holds where vfork is a plain fork (under emulators and the thread sanitizer).
pid_t spawnChild(SpawnPlan& plan, int& err) {
  int ends[2] = {-1, -1};
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    err = errno;
    return -1;
  }
  UniqueFd status[2] = {UniqueFd(ends[0]), UniqueFd(ends[1])};
  // Off 0..2, where placing the child's standard descriptors would overwrite it.
  for (UniqueFd& fd : status) {
    if (fd.get() <= 2) {
      fd.reset(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3));
    }
  }
  if (!status[0].valid() || !status[1].valid()) {
    err = errno;
    return -1;
  }
  plan.status_fd = status[1].get();
  sigset_t all;
  sigset_t old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_BLOCK, &all, &old);
  const pid_t pid = ::vfork();
  if (pid == 0) {
    childAfterVfork(plan);
  }
  const int vfork_errno = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  status[1].reset();
  if (pid < 0) {
    err = vfork_errno;
    return -1;
  }
  int exec_errno = 0;
  ssize_t n = 0;
  while ((n = ::read(status[0].get(), &exec_errno, sizeof exec_errno)) < 0 && errno == EINTR) {
  }
  status[0].reset();
  if (n == static_cast<ssize_t>(sizeof exec_errno)) {
    err = exec_errno;
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return -1;
  }
  return pid;
}

std::string signalName(int sig) {
  const char* s = ::strsignal(sig);
  std::string name = s != nullptr ? s : fmt::format("signal {}", sig);
  if (!name.empty()) {
    name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
  }
  return name;
}

void fillStatus(int status, ProcessResult& r) {
  if (WIFEXITED(status)) {
    r.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    r.term_signal = WTERMSIG(status);
  }
}

}  // namespace

std::string ProcessResult::ErrorText() const {
  if (!started) {
    return start_error;
  }
  if (timed_out) {
    return "signal: killed (time limit exceeded)";
  }
  if (stopped) {
    return "signal: killed (stopped)";
  }
  if (term_signal != 0) {
    return "signal: " + signalName(term_signal);
  }
  if (exit_code != 0) {
    return fmt::format("exit status {}", exit_code);
  }
  return "";
}

ChildProcess::~ChildProcess() { reset(); }

ChildProcess::ChildProcess(ChildProcess&& other) noexcept { *this = std::move(other); }

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    reset();
    options_ = std::move(other.options_);
    pid_ = std::exchange(other.pid_, -1);
    in_fd_ = std::move(other.in_fd_);
    out_fd_ = std::move(other.out_fd_);
    err_fd_ = std::move(other.err_fd_);
    pid_fd_ = std::move(other.pid_fd_);
    started_at_ = other.started_at_;
  }
  return *this;
}

void ChildProcess::closeFds() {
  in_fd_.reset();
  out_fd_.reset();
  err_fd_.reset();
  pid_fd_.reset();
}

void ChildProcess::reset() {
  if (pid_ > 0) {
    Signal(SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
  closeFds();
}

void ChildProcess::Signal(int sig) {
  if (pid_ <= 0) {
    return;
  }
  // The child is not reaped before pid_ is cleared, so its id (and group id) cannot have been reused.
  ::kill(options_.own_process_group ? -pid_ : pid_, sig);
}

bool ChildProcess::Start(const ProcessOptions& options, std::string& error) {
  reset();
  options_ = options;
  if (options.argv.empty() || options.argv[0].empty()) {
    error = "exec: no command";
    return false;
  }
  // A bare program name is looked up on PATH here, so a missing program is reported as not found without a
  // child being made.
  std::string path = options.argv[0];
  if (path.find('/') == std::string::npos) {
    path = findOnPath(options.argv[0]);
    if (path.empty()) {
      error = fmt::format("exec: \"{}\": executable file not found in $PATH", options.argv[0]);
      return false;
    }
  }
  UniqueFd in_pipe[2];
  UniqueFd out_pipe[2];
  UniqueFd err_pipe[2];
  if ((options.input == ProcessOptions::Input::kText && !makePipe(in_pipe, false, error)) ||
      (options.out == ProcessOptions::Output::kCapture && !makePipe(out_pipe, true, error)) ||
      (options.err == ProcessOptions::Output::kCapture && !makePipe(err_pipe, true, error))) {
    return false;
  }

  std::vector<char*> argv;
  argv.reserve(options.argv.size() + 1);
  for (const auto& a : options.argv) {
    argv.push_back(const_cast<char*>(a.c_str()));
  }
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (options.env) {
    envp.reserve(options.env->size() + 1);
    for (const auto& e : *options.env) {
      envp.push_back(const_cast<char*>(e.c_str()));
    }
    envp.push_back(nullptr);
  }
  if (options.input == ProcessOptions::Input::kFd && options.stdin_fd < 0) {
    error = "exec: no standard input descriptor";
    return false;
  }

  SpawnPlan plan;
  plan.path = path.c_str();
  plan.argv = argv.data();
  plan.envp = options.env ? envp.data() : environ;
  plan.own_group = options.own_process_group;
  switch (options.input) {
    case ProcessOptions::Input::kNull:
      plan.fd_null[0] = true;
      break;
    case ProcessOptions::Input::kText:
      plan.fd_source[0] = in_pipe[0].get();
      break;
    case ProcessOptions::Input::kInherit:
      break;
    case ProcessOptions::Input::kFd:
      plan.fd_source[0] = options.stdin_fd;
      break;
  }
  auto route = [&](ProcessOptions::Output how, int pipe_write, int target) {
    if (how == ProcessOptions::Output::kCapture) {
      plan.fd_source[target] = pipe_write;
    } else if (how == ProcessOptions::Output::kDiscard) {
      plan.fd_null[target] = true;
    }
  };
  route(options.out, out_pipe[1].get(), 1);
  route(options.err, err_pipe[1].get(), 2);

  int spawn_errno = 0;
  const pid_t pid = spawnChild(plan, spawn_errno);
  in_pipe[0].reset();
  out_pipe[1].reset();
  err_pipe[1].reset();
  if (pid < 0) {
    error = fmt::format("fork/exec {}: {}", options.argv[0], std::strerror(spawn_errno));
    return false;
  }
  pid_ = pid;
  in_fd_ = std::move(in_pipe[1]);
  out_fd_ = std::move(out_pipe[0]);
  err_fd_ = std::move(err_pipe[0]);
  started_at_ = std::chrono::steady_clock::now();
#ifdef SYS_pidfd_open
  pid_fd_.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));  // close-on-exec by definition
#endif
  return true;
}

ProcessResult ChildProcess::Wait() {
  ProcessResult r;
  if (pid_ <= 0) {
    r.start_error = "exec: not started";
    return r;
  }
  r.started = true;

  // The stop request wakes the poll through an eventfd (made only when a stop can come).
  const UniqueFd wake(options_.stop.stop_possible() ? ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK) : -1);
  const int wake_fd = wake.get();
  std::optional<std::stop_callback<std::function<void()>>> on_stop;
  if (wake_fd >= 0) {
    on_stop.emplace(options_.stop, std::function<void()>([wake_fd] {
                      const uint64_t one = 1;
                      [[maybe_unused]] const ssize_t n = ::write(wake_fd, &one, sizeof one);
                    }));
  }

  const auto deadline = started_at_ + options_.timeout;
  size_t in_written = 0;
  if (in_fd_.valid() && options_.stdin_text.empty()) {
    in_fd_.reset();
  }
  int status = 0;
  bool exited = false;
  bool killed = false;

  while (!exited) {
    pollfd fds[5];
    nfds_t n = 0;
    int idx_in = -1;
    int idx_out = -1;
    int idx_err = -1;
    int idx_pid = -1;
    int idx_wake = -1;
    if (in_fd_.valid()) {
      idx_in = static_cast<int>(n);
      fds[n++] = {in_fd_.get(), POLLOUT, 0};
    }
    if (out_fd_.valid()) {
      idx_out = static_cast<int>(n);
      fds[n++] = {out_fd_.get(), POLLIN, 0};
    }
    if (err_fd_.valid()) {
      idx_err = static_cast<int>(n);
      fds[n++] = {err_fd_.get(), POLLIN, 0};
    }
    if (pid_fd_.valid()) {
      idx_pid = static_cast<int>(n);
      fds[n++] = {pid_fd_.get(), POLLIN, 0};
    }
    if (wake_fd >= 0 && on_stop) {
      idx_wake = static_cast<int>(n);
      fds[n++] = {wake_fd, POLLIN, 0};
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline || options_.stop.stop_requested()) {
      r.timed_out = now >= deadline && !options_.stop.stop_requested();
      r.stopped = !r.timed_out;
      Signal(SIGKILL);
      killed = true;
      break;
    }
    auto wait_ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
    if (!pid_fd_.valid()) {
      // Without a pidfd the exit is noticed by polling waitpid.
      wait_ms = std::min<long long>(wait_ms, 20);
    }
    wait_ms = std::min<long long>(wait_ms, 60'000);
    const int rc = ::poll(fds, n, static_cast<int>(wait_ms));
    if (rc < 0 && errno != EINTR) {
      Signal(SIGKILL);
      killed = true;
      break;
    }
    if (rc > 0) {
      if (idx_in >= 0 && fds[idx_in].revents != 0) {
        const ssize_t w = writeNoSigpipe(in_fd_.get(), options_.stdin_text.data() + in_written,
                                         options_.stdin_text.size() - in_written);
        if (w > 0) {
          in_written += static_cast<size_t>(w);
        }
        if ((w < 0 && errno != EAGAIN && errno != EINTR) || in_written == options_.stdin_text.size()) {
          in_fd_.reset();  // all written, or the child closed its end
        }
      }
      if (idx_out >= 0 && fds[idx_out].revents != 0 &&
          !drain(out_fd_.get(), r.out, options_.output_cap, r.out_truncated)) {
        out_fd_.reset();
      }
      if (idx_err >= 0 && fds[idx_err].revents != 0 &&
          !drain(err_fd_.get(), r.err, options_.output_cap, r.err_truncated)) {
        err_fd_.reset();
      }
      if (idx_wake >= 0 && fds[idx_wake].revents != 0) {
        continue;  // the loop head sees the stop request
      }
      if (idx_pid >= 0 && fds[idx_pid].revents == 0) {
        continue;
      }
    }
    const pid_t w = ::waitpid(pid_, &status, WNOHANG);
    if (w == pid_) {
      exited = true;
    } else if (w < 0 && errno != EINTR) {
      break;  // not our child any more: nothing to reap
    }
  }

  if (!exited) {
    while (::waitpid(pid_, &status, 0) < 0) {
      if (errno != EINTR) {
        break;
      }
    }
  }
  // What the child wrote before its end is in the pipes; a grandchild still holding them open does not keep us.
  if (out_fd_.valid()) {
    drain(out_fd_.get(), r.out, options_.output_cap, r.out_truncated);
  }
  if (err_fd_.valid()) {
    drain(err_fd_.get(), r.err, options_.output_cap, r.err_truncated);
  }
  if (!killed) {
    fillStatus(status, r);
  } else {
    r.term_signal = SIGKILL;
  }
  pid_ = -1;
  closeFds();
  on_stop.reset();  // before `wake` closes: the callback writes to it
  return r;
}

std::vector<std::string> PlainEnvironment() {
  static constexpr std::string_view kKept[] = {"PATH", "HOME", "USER", "LOGNAME", "LANG", "LANGUAGE", "TZ", "TMPDIR"};
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const std::string_view name = entry.substr(0, entry.find('='));
    const bool locale = name.rfind("LC_", 0) == 0;
    if (locale || std::find(std::begin(kKept), std::end(kKept), name) != std::end(kKept)) {
      out.emplace_back(entry);
    }
  }
  return out;
}

ProcessResult RunProcess(const ProcessOptions& options) {
  ChildProcess child;
  std::string error;
  if (!child.Start(options, error)) {
    ProcessResult r;
    r.start_error = error;
    return r;
  }
  return child.Wait();
}

}  // namespace helpers
