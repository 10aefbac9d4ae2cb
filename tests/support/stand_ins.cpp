// Recording stand-ins for external programs.
#include "support/stand_ins.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <thread>

namespace support {
namespace {

// Replaces programs by generated bash scripts found first on PATH, and reads back what those
// scripts recorded. Add() writes a script with its answer files; each run of it leaves one
// numbered folder under records_, which Calls() turns into a StandInCall and WaitForCalls() polls
// for. Texts put into a script are single-quoted here, an inner quote closing and reopening the
// string: it's becomes 'it'\''s'. PATH belongs to the whole process, so two of these objects must
// be destroyed in reverse order of creation.
std::string shellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

}  // namespace

StandIns::StandIns() : bin_(dir_ / "bin"), records_(dir_ / "records") {
  std::filesystem::create_directories(bin_);
  std::filesystem::create_directories(records_);
  const char* p = ::getenv("PATH");
  old_path_ = p != nullptr ? p : "";
  // The old PATH stays behind the new folder because the scripts themselves need ls, flock, cat
  // and other real tools.
  const std::string path = bin_.string() + ":" + old_path_;
  ::setenv("PATH", path.c_str(), 1);
}

StandIns::~StandIns() { ::setenv("PATH", old_path_.c_str(), 1); }

void StandIns::Add(const std::string& program, const StandInScript& script) {
  const auto out_file = dir_ / (program + ".stdout");
  const auto err_file = dir_ / (program + ".stderr");
  WriteFile(out_file, script.stdout_text);
  WriteFile(err_file, script.stderr_text);
  // Adding a program again keeps its record folder, so earlier calls remain and numbering goes on.
  const auto rec = records_ / program;
  std::filesystem::create_directories(rec);
  std::string body = "#!/bin/bash\n";
  // A call folder named by a sequence number taken under a lock, so concurrent calls keep their order.
  body += "exec 9>" + shellQuote((rec / ".lock").string()) + "\nflock 9\n";
  // ls leaves out the hidden .lock file but counts finished and .tmp folders alike. As mkdir
  // happens before the lock is released, the next call counts one more: 000000, then 000001.
  body += "n=$(ls " + shellQuote(rec.string()) + " | wc -l)\n";
  body += "d=" + shellQuote(rec.string()) + "/$(printf '%06d' \"$n\")\nmkdir \"$d.tmp\"\nflock -u 9\n";
  // Arguments end in NUL, the one byte they cannot contain, so spaces and newlines survive.
  body += "for a in \"$@\"; do printf '%s\\0' \"$a\"; done > \"$d.tmp/args\"\n";
  if (script.read_stdin) {
    body += "cat > \"$d.tmp/stdin\"\n";
  }
  // The rename publishes the record only once it is complete. It comes before the sleep and the
  // answer, so a hanging call can already be seen by Calls().
  body += "mv \"$d.tmp\" \"$d\"\n";
  if (script.sleep_seconds > 0) {
    body += "sleep " + std::to_string(script.sleep_seconds) + "\n";
  }
  if (!script.write_last_arg.empty()) {
    // The space in ${@: -1} matters: without it bash reads ":-" as a default value instead of
    // taking the last argument.
    body += "printf '%s' " + shellQuote(script.write_last_arg) + " > \"${@: -1}\"\n";
  }
  body += "cat " + shellQuote(out_file.string()) + "\n";
  body += "cat " + shellQuote(err_file.string()) + " >&2\n";
  body += "exit " + std::to_string(script.exit_code) + "\n";
  const auto exe = bin_ / program;
  WriteFile(exe, body);
  ::chmod(exe.c_str(), 0755);
}

void StandIns::AddSystemPrograms() {
  for (const char* p : {"reboot", "systemctl", "zerotier-cli"}) {
    Add(p);
  }
  Add("sudo", {.read_stdin = true});
}

std::vector<StandInCall> StandIns::Calls(const std::string& program) const {
  std::vector<StandInCall> calls;
  const auto rec = records_ / program;
  if (!std::filesystem::exists(rec)) {
    return calls;
  }
  std::vector<std::filesystem::path> dirs;
  for (const auto& e : std::filesystem::directory_iterator(rec)) {
    const auto name = e.path().filename().string();
    // A name with a dot, such as 000003.tmp, is a call still being recorded.
    if (e.is_directory() && name.find('.') == std::string::npos) {
      dirs.push_back(e.path());
    }
  }
  // Six-digit names with leading zeros make alphabetical order the order of the calls.
  std::sort(dirs.begin(), dirs.end());
  for (const auto& d : dirs) {
    StandInCall c;
    const std::string raw = ReadFile(d / "args");
    size_t start = 0;
    for (size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '\0') {
        // Cutting at each NUL keeps empty arguments: "a\0\0" gives "a" and "".
        c.args.push_back(raw.substr(start, i - start));
        start = i + 1;
      }
    }
    if (std::filesystem::exists(d / "stdin")) {
      c.stdin_text = ReadFile(d / "stdin");
    }
    calls.push_back(std::move(c));
  }
  return calls;
}

bool StandIns::WaitForCalls(const std::string& program, size_t n, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (Calls(program).size() >= n) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last look catches a call that arrived during the final sleep, and makes a zero time-out a
  // plain check.
  return Calls(program).size() >= n;
}

}  // namespace support
