// CPU cost of one host-statistics cycle: the agent's own share (reading the kernel's files and the file system's
// counts, formatting, the status-record write) and the children's share (none in a normal cycle: the programs
// run only where a figure cannot be read directly), both from getrusage, per cycle. The one-second sample sleeps
// on an instant clock so the figures are CPU time, not waiting. Target: the agent's own share at most 0.5 ms per
// cycle, no child.
//
// Reads this machine's real /proc files and statvfs of "/": nothing is written or changed. BM_FallbackCycle runs
// the fixed command lines (free, df, uptime) instead, to show what a cycle costs where the figures cannot be read.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "helpers/clock.h"
#include "helpers/log.h"
#include "pack_micro/host_stats.h"
#include "pack_notif/notifications.h"

namespace {

// Every sleep ends at once; time still moves forward.
class InstantClock final : public helpers::Clock {
 public:
  helpers::TimePoint now() override { return helpers::SysClock::now(); }
  bool sleepUntil(helpers::TimePoint, std::stop_token stop) override { return !stop.stop_requested(); }
};

double cpuMs(const rusage& r) {
  return (r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1e3 + (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e3;
}

// Cycles with the given sources; the agent's and the children's CPU per cycle as counters.
void runCycles(benchmark::State& state, pack_micro::Sources src, const char* what) {
  helpers::setClock(std::make_shared<InstantClock>());
  char temp[] = "/tmp/quorvex-bench-temp-XXXXXX";
  const int fd = ::mkstemp(temp);
  if (fd >= 0) {
    const char content[] = "45678\n";
    [[maybe_unused]] const ssize_t n = ::write(fd, content, sizeof content - 1);
    ::close(fd);
  }
  src.thermalZone = temp;
  pack_micro::SetSources(src);

  rusage selfBefore{};
  rusage childBefore{};
  ::getrusage(RUSAGE_SELF, &selfBefore);
  ::getrusage(RUSAGE_CHILDREN, &childBefore);
  int64_t cycles = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(pack_micro::GetDataOSForMicro());
    pack_notif::WaitForPendingNotifications();
    ++cycles;
  }
  rusage selfAfter{};
  rusage childAfter{};
  ::getrusage(RUSAGE_SELF, &selfAfter);
  ::getrusage(RUSAGE_CHILDREN, &childAfter);

  const double agent = (cpuMs(selfAfter) - cpuMs(selfBefore)) / static_cast<double>(cycles);
  const double children = (cpuMs(childAfter) - cpuMs(childBefore)) / static_cast<double>(cycles);
  state.counters["agent_cpu_ms"] = agent;
  state.counters["children_cpu_ms"] = children;
  state.counters["total_cpu_ms"] = agent + children;
  std::fprintf(stderr, "%s: %.3f ms CPU in total, %.3f ms of it the agent's own (target <= 0.5 ms), %.3f ms children\n",
               what, agent + children, agent, children);

  ::unlink(temp);
  pack_micro::SetSources(pack_micro::Sources{});
  helpers::setClock(nullptr);
}

void BM_MicroCycle(benchmark::State& state) { runCycles(state, pack_micro::Sources{}, "one cycle"); }
BENCHMARK(BM_MicroCycle)->Unit(benchmark::kMillisecond)->Iterations(200);

// Where the kernel's figures cannot be read: the four command lines of the fallback.
void BM_FallbackCycle(benchmark::State& state) {
  pack_micro::Sources src;
  src.procUptime = "/nonexistent/uptime";
  src.procMeminfo = "/nonexistent/meminfo";
  src.statFs = [](const char*, struct statvfs*) { return -1; };
  runCycles(state, src, "one cycle by the command lines");
}
BENCHMARK(BM_FallbackCycle)->Unit(benchmark::kMillisecond)->Iterations(30);

// What starting and reaping one child costs the agent (a fallback cycle starts four).
void BM_ChildStart(benchmark::State& state) {
  rusage before{};
  ::getrusage(RUSAGE_SELF, &before);
  int64_t runs = 0;
  for (auto _ : state) {
    std::string err;
    benchmark::DoNotOptimize(pack_micro::executeCommand("true", err));
    ++runs;
  }
  rusage after{};
  ::getrusage(RUSAGE_SELF, &after);
  const double agent = (cpuMs(after) - cpuMs(before)) / static_cast<double>(runs);
  state.counters["agent_cpu_ms"] = agent;
  std::fprintf(stderr, "one child (bash -c true): %.3f ms of the agent's CPU; four per fallback cycle: %.3f ms\n",
               agent, 4 * agent);
}
BENCHMARK(BM_ChildStart)->Unit(benchmark::kMillisecond)->Iterations(100);

// Where the agent's share of a cycle goes: each measurement on its own, the agent's CPU per call.
void BM_CycleParts(benchmark::State& state) {
  helpers::setClock(std::make_shared<InstantClock>());
  const pack_micro::Sources src = pack_micro::GetSources();
  struct Part {
    const char* name;
    std::function<void()> run;
  };
  std::string err;
  double total = 0;
  const std::vector<Part> parts = {
      {"cpu sample (/proc/stat twice)", [&] { pack_micro::getCPUUsage(err); }},
      {"cpu load (/proc/stat)", [&] { pack_micro::getCPULoad(err); }},
      {"temperature", [&] { pack_micro::getCPUTemperature(err); }},
      {"load average", [&] { pack_micro::getLoadAverage(err); }},
      {"uptime (/proc/uptime)", [&] { pack_micro::getUptime(err); }},
      {"memory (/proc/meminfo)", [&] { pack_micro::getMemoryUsage(total, err); }},
      {"swap (/proc/meminfo)", [&] { pack_micro::getZRAMUsage(total, err); }},
      {"disk (statvfs)", [&] { pack_micro::getDiskUsage(total, err); }},
  };
  for (auto _ : state) {
    for (const auto& part : parts) {
      constexpr int kRuns = 50;
      rusage before{};
      ::getrusage(RUSAGE_SELF, &before);
      for (int i = 0; i < kRuns; ++i) {
        part.run();
      }
      rusage after{};
      ::getrusage(RUSAGE_SELF, &after);
      std::fprintf(stderr, "  %-32s %.3f ms of the agent's CPU\n", part.name, (cpuMs(after) - cpuMs(before)) / kRuns);
    }
  }
  helpers::setClock(nullptr);
}
BENCHMARK(BM_CycleParts)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
