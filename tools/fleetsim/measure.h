// What a broker costs, read from /proc: the CPU time and memory of every process in a set of process groups (a
// broker with its helpers and the children it has reaped), and the machine's load average to print beside every
// figure. Pure reads; any thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace fleetsim {

struct GroupSample {
  std::chrono::steady_clock::time_point at;
  double cpuSeconds = 0;  // user + system of the live processes and of the children they reaped
  long rssKiB = 0;
  long pssKiB = 0;
  long anonKiB = 0;  // anonymous pages (what the broker itself holds, beside mapped files)
  int processes = 0;
  int threads = 0;
};

// Sums over every process whose process group is one of `groups`.
GroupSample SampleGroups(const std::vector<pid_t>& groups);

// The same for single processes (an external broker given by its pid).
GroupSample SampleProcesses(const std::vector<pid_t>& pids);

// CPU share between two samples, in cores (1.0 = one core busy).
double CoresBetween(const GroupSample& a, const GroupSample& b);

// "load 1.23 0.98 0.77" from /proc/loadavg.
std::string LoadAverage();

// Raises this process's descriptor limit to its hard limit (children inherit it); returns the new soft limit.
long RaiseDescriptorLimit();

}  // namespace fleetsim
