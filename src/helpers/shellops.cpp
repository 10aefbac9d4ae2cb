// CmdBash and CmdBashSudo on the child-process runner.
#include "helpers/shellops.h"

#include <algorithm>
#include <cctype>

#include "helpers/log.h"
#include "helpers/process.h"

namespace helpers {
namespace {

bool isBlank(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isspace(c) != 0; });
}

// Steps shared by both runners: true when there is nothing to run.
bool nothingToRun(const std::string& cmdline, bool dryRun) {
  if (cmdline.empty()) {
    return true;
  }
  if (dryRun) {
    Println(cmdline);
    return true;
  }
  return isBlank(cmdline);
}

std::vector<std::string> programLine(const std::string& cmdline, const std::vector<std::string>* args) {
  if (args == nullptr) {
    return {"bash", "-c", cmdline};
  }
  std::vector<std::string> argv{cmdline};
  argv.insert(argv.end(), args->begin(), args->end());
  return argv;
}

ProcessOptions commandOptions(std::vector<std::string> argv) {
  ProcessOptions o;
  o.argv = std::move(argv);
  o.timeout = kCommandTimeout;
  o.output_cap = kCommandOutputCap;
  return o;
}

}  // namespace

void CmdBash(const std::string& cmdline, bool dryRun, const std::vector<std::string>* args) {
  if (nothingToRun(cmdline, dryRun)) {
    return;
  }
  auto o = commandOptions(programLine(cmdline, args));
  // Standard error is kept with the failure, not printed.
  o.err = ProcessOptions::Output::kCapture;
  const ProcessResult r = RunProcess(o);
  if (!r.ok()) {
    Println("Err", r.ErrorText());
    return;
  }
  Print(r.out + "\n");
}

void CmdBashSudo(const std::string& cmdline, const std::string& password, bool dryRun,
                 const std::vector<std::string>* args) {
  if (nothingToRun(cmdline, dryRun)) {
    return;
  }
  ProcessOptions o;
  if (!password.empty()) {
    std::vector<std::string> argv{"sudo", "-S"};
    const auto line = programLine(cmdline, args);
    argv.insert(argv.end(), line.begin(), line.end());
    o = commandOptions(std::move(argv));
    o.input = ProcessOptions::Input::kText;
    o.stdin_text = password + "\n";
  } else if (args == nullptr) {
    // sudo asks on the agent's own terminal, if it has one.
    o = commandOptions({"bash", "-c", "sudo " + cmdline});
    o.input = ProcessOptions::Input::kInherit;
    o.own_process_group = false;
  } else {
    // The arguments stay separate: never spliced into a shell line.
    std::vector<std::string> argv{"sudo"};
    const auto line = programLine(cmdline, args);
    argv.insert(argv.end(), line.begin(), line.end());
    o = commandOptions(std::move(argv));
    o.input = ProcessOptions::Input::kInherit;
    o.own_process_group = false;
  }
  o.err = ProcessOptions::Output::kInherit;
  const ProcessResult r = RunProcess(o);
  if (!r.ok()) {
    EPrintln(r.ErrorText());
    return;
  }
  Print(r.out + "\n");
}

}  // namespace helpers
