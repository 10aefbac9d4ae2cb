// The command runners of the control messages and the operator's own commands.
//
// A program given with an argument list runs directly, each argument separate, no shell. `bash -c` runs only a
// command line that is the caller's fixed text or the operator's own shell command; text from outside is never
// spliced into it. The administrator password goes to `sudo -S` on its standard input only: never into an
// argument, a log line or anything printed.
//
// Both runners print what happened (they report nothing to the caller) and block the calling thread until the
// child ends or its time limit (kCommandTimeout) kills it. Any thread may call; they share no state.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace helpers {

// A command that runs longer than this is killed with everything it started.
inline constexpr std::chrono::minutes kCommandTimeout{10};
// Bytes of a command's output that are kept and printed.
inline constexpr size_t kCommandOutputCap = 1 << 20;

// Runs `bash -c cmdline`, or, with `args`, the program `cmdline` with those arguments. Empty or blank command
// lines run nothing; with `dryRun` the command line is printed and nothing runs. Prints the output, or
// "Err <error>" when the command failed.
void CmdBash(const std::string& cmdline, bool dryRun = false, const std::vector<std::string>* args = nullptr);

// As CmdBash with administrator rights: `sudo -S bash -c cmdline` (or `sudo -S cmdline args...`) with the password
// and a line break on sudo's standard input. Without a password, sudo asks through the agent's own standard input.
// The child's standard error goes to the agent's; a failure is printed on standard error.
void CmdBashSudo(const std::string& cmdline, const std::string& password, bool dryRun = false,
                 const std::vector<std::string>* args = nullptr);

}  // namespace helpers
