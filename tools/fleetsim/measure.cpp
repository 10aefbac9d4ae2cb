// /proc readings for the broker's cost.
#include "measure.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string_view>

namespace fleetsim {
namespace {

// Callers must test ok first: it turns true only once every field has been parsed, so a half-read
// process is not counted.
struct ProcStat {
  pid_t pgid = -1;
  double cpu = 0;
  int threads = 0;
  bool ok = false;
};

// A process may end between being listed and being read; the open or read then fails and ok stays
// false.
ProcStat readStat(pid_t pid) {
  ProcStat s;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) {
    return s;
  }
  // The command name may hold blanks and parentheses: the fields start after the last ')'.
  const size_t close = line.rfind(')');
  if (close == std::string::npos) {
    return s;
  }
  // Skips the ')' and the blank after it: "42 (a b) S 1 42 ..." gives v[0] = "S" and v[2] = "42".
  std::istringstream f(line.substr(close + 2));
  std::string field;
  std::vector<std::string> v;
  while (f >> field) {
    v.push_back(field);
  }
  // v[0] is field 3 (state): pgrp is field 5, utime..cstime fields 14..17, num_threads field 20.
  if (v.size() < 18) {
    return s;
  }
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  s.pgid = static_cast<pid_t>(std::stol(v[2]));
  // The counters are in clock ticks: at 100 ticks a second, 250 + 50 + 0 + 0 makes 3.0 seconds.
  s.cpu = (std::stod(v[11]) + std::stod(v[12]) + std::stod(v[13]) + std::stod(v[14])) / tick;
  s.threads = std::stoi(v[17]);
  s.ok = true;
  return s;
}

// If the file can't be read, the process adds no memory, though add() has already counted its CPU
// time and threads.
void addMemory(pid_t pid, GroupSample& g) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string line;
  while (std::getline(in, line)) {
    // "Rss:   1636 kB"; the first line names the range.
    char key[64] = {};
    long value = 0;
    if (std::sscanf(line.c_str(), "%63s %ld", key, &value) != 2) {
      continue;
    }
    const std::string_view k(key);
    // Whole keys are compared, so a line such as "Pss_Anon:" is not added to Pss.
    if (k == "Rss:") {
      g.rssKiB += value;
    } else if (k == "Pss:") {
      g.pssKiB += value;
    } else if (k == "Anonymous:") {
      g.anonKiB += value;
    }
  }
}

std::vector<pid_t> allPids() {
  std::vector<pid_t> out;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) {
    return out;
  }
  while (const dirent* e = ::readdir(d)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    // Takes names that are digits to the end, which leaves out entries such as "self".
    if (end != e->d_name && *end == '\0') {
      out.push_back(static_cast<pid_t>(pid));
    }
  }
  ::closedir(d);
  return out;
}

void add(pid_t pid, const ProcStat& st, GroupSample& g) {
  g.cpuSeconds += st.cpu;
  g.threads += st.threads;
  g.processes += 1;
  addMemory(pid, g);
}

}  // namespace

GroupSample SampleGroups(const std::vector<pid_t>& groups) {
  GroupSample g;
  g.at = std::chrono::steady_clock::now();
  for (const pid_t pid : allPids()) {
    const auto st = readStat(pid);
    if (!st.ok) {
      continue;
    }
    for (const pid_t want : groups) {
      // Kernel threads have process group 0, so an unset group of 0 must not match. The break
      // counts a process once even if its group is listed twice.
      if (want > 0 && st.pgid == want) {
        add(pid, st, g);
        break;
      }
    }
  }
  return g;
}

// Unlike in SampleGroups, a pid listed twice is added twice.
GroupSample SampleProcesses(const std::vector<pid_t>& pids) {
  GroupSample g;
  g.at = std::chrono::steady_clock::now();
  for (const pid_t pid : pids) {
    const auto st = readStat(pid);
    if (st.ok) {
      add(pid, st, g);
    }
  }
  return g;
}

// Takes the earlier sample first: 12.0 to 15.0 CPU seconds over 2 seconds gives 1.5. Without
// elapsed time the result is 0, which avoids a division by zero.
double CoresBetween(const GroupSample& a, const GroupSample& b) {
  const double seconds = std::chrono::duration<double>(b.at - a.at).count();
  return seconds > 0 ? (b.cpuSeconds - a.cpuSeconds) / seconds : 0;
}

std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return "load " + a + " " + b + " " + c;
}

long RaiseDescriptorLimit() {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0) {
    return -1;
  }
  // A process may raise its soft limit to the hard one without privileges. Reading the limit back
  // afterwards returns what is really in force, even if the change was refused.
  r.rlim_cur = r.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &r);
  ::getrlimit(RLIMIT_NOFILE, &r);
  return static_cast<long>(r.rlim_cur);
}

}  // namespace fleetsim
