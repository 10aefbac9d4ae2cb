// Recording stand-ins for external programs (reboot, systemctl, sudo, zerotier-cli, ffmpeg, vnstat, ...).
// Each stand-in is a small script in a temporary bin folder that is put first on PATH for the lifetime of the
// object. It records every call (its arguments, and its standard input when asked) and answers with a scripted
// output and exit status. The real programs are never run by the tests.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace support {

struct StandInCall {
  std::vector<std::string> args;  // without the program name
  std::string stdin_text;         // only when the stand-in reads its standard input
};

struct StandInScript {
  std::string stdout_text;
  std::string stderr_text;
  int exit_code = 0;
  bool read_stdin = false;   // read standard input to its end and record it
  double sleep_seconds = 0;  // sleep before answering (a hanging program)
  // When set, written to the file named by the last argument (a program whose output is a file, like ffmpeg).
  std::string write_last_arg;
};

class StandIns {
 public:
  StandIns();
  ~StandIns();
  StandIns(const StandIns&) = delete;
  StandIns& operator=(const StandIns&) = delete;

  // Adds (or replaces) a stand-in for `program`.
  void Add(const std::string& program, const StandInScript& script = {});
  // Stand-ins for every system program the agent may start on a command: reboot, systemctl, zerotier-cli, and
  // sudo, which records the password the agent writes to its standard input.
  void AddSystemPrograms();
  // The calls recorded so far, oldest first.
  std::vector<StandInCall> Calls(const std::string& program) const;
  // Waits until `program` has been called at least `n` times; false on time-out.
  bool WaitForCalls(const std::string& program, size_t n,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  const std::filesystem::path& bin() const { return bin_; }

 private:
  TempDir dir_;
  std::filesystem::path bin_;
  std::filesystem::path records_;
  std::string old_path_;
};

}  // namespace support
