// Starting a program in a process group of its own (see spawn.h).
#include "support/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cstring>

// Starts a program with posix_spawn as a SpawnPlan describes it. Arguments and environment are
// first copied into local strings, because the call wants arrays of writable pointers ending in
// null. File actions then arrange the child's folder and descriptors, and attributes set its
// process group and signals. The caller gets the process id and has to wait for the child itself.
extern char** environ;

namespace support {
namespace {

// The caller's environment with `extra` added, a variable of `extra` replacing one of the same name.
std::vector<std::string> environmentWith(const std::vector<std::string>& extra) {
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string kv = *e;
    // The '=' belongs to the prefix, so an extra "PATH=/x" replaces PATH but leaves PATHEXT alone.
    const std::string prefix = kv.substr(0, kv.find('=')) + "=";
    bool replaced = false;
    for (const auto& o : extra) {
      replaced = replaced || o.compare(0, prefix.size(), prefix) == 0;
    }
    if (!replaced) {
      out.push_back(kv);
    }
  }
  out.insert(out.end(), extra.begin(), extra.end());
  return out;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& t : texts) {
    // The pointers refer into `texts`, which must stay alive and unchanged until the spawn call
    // has returned.
    out.push_back(t.data());
  }
  out.push_back(nullptr);
  return out;
}

}  // namespace

pid_t Spawn(const SpawnPlan& plan, std::string* error) {
  if (plan.argv.empty()) {
    if (error != nullptr) {
      *error = "no program to start";
    }
    return -1;
  }
  std::vector<std::string> args = plan.argv;
  std::vector<std::string> env = environmentWith(plan.env);
  const std::vector<char*> cargv = pointers(args);
  const std::vector<char*> cenv = pointers(env);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // File actions run in the order they are added, so a relative output path is resolved in the new
  // folder.
  if (!plan.cwd.empty()) {
    posix_spawn_file_actions_addchdir_np(&fa, plan.cwd.c_str());
  }
  if (plan.stdinFd >= 0) {
    posix_spawn_file_actions_adddup2(&fa, plan.stdinFd, STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  if (!plan.output.empty()) {
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, plan.output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&fa, STDOUT_FILENO, STDERR_FILENO);
  }
  // Coming after the output file, a pair that targets standard output or error overrides it.
  for (const auto& [from, to] : plan.dups) {
    posix_spawn_file_actions_adddup2(&fa, from, to);
  }
  // Closing comes last, so a descriptor may be both a source in `dups` and listed here.
  for (const int fd : plan.closes) {
    posix_spawn_file_actions_addclose(&fa, fd);
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  // Group 0 means a new group whose id is the child's pid, which lets callers signal it with
  // kill(-pid).
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t all;
  sigfillset(&all);
  // Ignored signals would otherwise stay ignored in the new program, and a SIGTERM might then not
  // end it.
  posix_spawnattr_setsigdefault(&attr, &all);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, cargv[0], &fa, &attr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number itself, hence strerror(rc) and not errno.
  if (rc != 0) {
    if (error != nullptr) {
      *error = std::string("cannot start ") + args[0] + ": " + std::strerror(rc);
    }
    return -1;
  }
  return pid;
}

}  // namespace support
