// Child processes: started from an argument list (never through a shell unless the caller names one), with an
// optional text on standard input, standard output and error captured up to a cap, a run-time bound after which
// the child is killed, and its exit status.
//
// Every descriptor the runner opens is close-on-exec, and the child closes every descriptor above 2 before it
// starts, so no socket or file of the agent leaks into a child. The child starts with default signal handling
// (the agent ignores SIGPIPE; a child must not inherit that) and, unless asked otherwise, in a process group of
// its own, so a time-out kills what it started too.
//
// The run-time bound is measured on the steady clock, not on helpers::clock(): a child runs in real time, and a
// test's fake clock must not keep a real program alive for ever.
//
// Any thread may call; nothing is shared between calls. RunProcess blocks the calling thread until the child ends.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "helpers/fd.h"

namespace helpers {

struct ProcessOptions {
  // argv[0] is the program, looked up on PATH when it holds no slash.
  std::vector<std::string> argv;

  enum class Input { kNull, kText, kInherit, kFd };
  // kNull: /dev/null; kText: `stdin_text` is written and the pipe closed; kInherit: the agent's own; kFd:
  // `stdin_fd` (the caller keeps it, and feeds it from its own thread while Wait runs).
  Input input = Input::kNull;
  std::string stdin_text;
  int stdin_fd = -1;

  // The child's whole environment ("NAME=value" entries); unset: the agent's own.
  std::optional<std::vector<std::string>> env;

  enum class Output { kCapture, kInherit, kDiscard };
  Output out = Output::kCapture;
  Output err = Output::kCapture;
  // Bytes kept of each captured stream; the rest is read and dropped so the child never blocks on a full pipe.
  size_t output_cap = 1 << 20;

  // The child is killed (SIGKILL, its whole process group) when it runs longer than this.
  std::chrono::milliseconds timeout = std::chrono::minutes(10);
  // A stop request kills the child the same way.
  std::stop_token stop;
  // A process group of its own (so a kill reaches its children). Off for a child that must read the terminal.
  bool own_process_group = true;
};

struct ProcessResult {
  bool started = false;
  std::string start_error;  // why the program could not be started
  int exit_code = -1;       // when it exited normally
  int term_signal = 0;      // when a signal ended it
  bool timed_out = false;
  bool stopped = false;  // killed on the stop request
  std::string out;
  std::string err;
  bool out_truncated = false;
  bool err_truncated = false;

  // Started, ran to its end and exited with status 0.
  bool ok() const { return started && !timed_out && !stopped && term_signal == 0 && exit_code == 0; }
  // The failure as one text: "exit status 2", "signal: killed", the start error, ... ("" when ok()).
  std::string ErrorText() const;
};

// Runs the child to its end (or its bound) and returns what it did.
ProcessResult RunProcess(const ProcessOptions& options);

// The agent's environment without anything that could carry a secret (configuration overrides such as
// MONSTATS.NVR.PASSWORD among them): only the search path, home, user, locale, time zone and temporary folder.
// For children that handle outside data and need nothing of the agent's settings.
std::vector<std::string> PlainEnvironment();

// A started child. The destructor kills (SIGKILL) and reaps a child that is still running, so no path leaves a
// zombie or a stray program behind. Move-only.
class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess();
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Starts the child; false with the reason in `error`.
  bool Start(const ProcessOptions& options, std::string& error);
  // Feeds standard input, collects output and waits for the end, the bound or the stop request.
  ProcessResult Wait();
  // Sends a signal to the child (its process group when it has one of its own).
  void Signal(int sig);
  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0; }

 private:
  void reset();
  void closeFds();

  ProcessOptions options_;
  pid_t pid_ = -1;
  UniqueFd in_fd_;
  UniqueFd out_fd_;
  UniqueFd err_fd_;
  UniqueFd pid_fd_;  // pidfd of the child when the kernel has it: poll wakes exactly at its exit
  std::chrono::steady_clock::time_point started_at_{};
};

}  // namespace helpers
