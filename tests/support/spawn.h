// Starting the programs that tests and tools run beside the agent (the agent itself, a broker node, the RTSP server,
// a simulated site): each in a process group of its own, so that everything it starts can be ended with one signal
// to the group, with every signal at its default and none blocked (whatever the starting program set up), and with
// standard input from /dev/null unless a descriptor is given.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace support {

struct SpawnPlan {
  std::vector<std::string> argv;  // argv[0] is the program's path
  // "NAME=value" added to the caller's environment, replacing a variable of the same name.
  std::vector<std::string> env;
  std::filesystem::path cwd;              // empty: the caller's
  std::filesystem::path output;           // standard output and error appended to this file; empty: the caller's
  int stdinFd = -1;                       // becomes standard input; -1: /dev/null
  std::vector<std::pair<int, int>> dups;  // (descriptor, number it gets in the child)
  std::vector<int> closes;                // descriptors closed in the child
};

// The child's process id (also its group's), or -1 with the reason in `error` when given.
pid_t Spawn(const SpawnPlan& plan, std::string* error = nullptr);

}  // namespace support
