// The minute's daily split: its cost should follow the lines added since the last run, not the size of
// logs/all.log, which grows all day. Prints per-run time for a small and a large log and their ratio (flat = 1),
// and the bytes a run adds to the daily file against the bytes added to the log (exactly once = 1).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "handler/log_files.h"

namespace {

namespace fs = std::filesystem;

constexpr int kNewLinesPerMinute = 100;

std::string line(int i) {
  return "2024/05/06 10:00:00.000001 nvr_fung.cpp:123: Pack_NVR polling pass " + std::to_string(i) +
         " cameras online 16 of 16\n";
}

void appendLines(int from, int count) {
  std::ofstream out("logs/all.log", std::ios::app | std::ios::binary);
  for (int i = from; i < from + count; ++i) {
    out << line(i);
  }
}

// Runs with standard output silenced (the split prints a line per run).
class QuietStdout {
 public:
  QuietStdout() : saved_(::dup(1)) {
    std::fflush(stdout);
    const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ::dup2(null_fd, 1);
    ::close(null_fd);
  }
  ~QuietStdout() {
    std::fflush(stdout);
    ::dup2(saved_, 1);
    ::close(saved_);
  }

 private:
  int saved_;
};

// A fresh working folder holding a log of `existing` lines that has already been split once.
struct Site {
  explicit Site(int existing) {
    std::string tmpl = (fs::temp_directory_path() / "quorvex-bench-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    previous = fs::current_path();
    fs::current_path(dir);
    fs::create_directory("logs");
    appendLines(0, existing);
    next = existing;
    QuietStdout quiet;
    handler::SetupLogFiles();
  }
  ~Site() {
    fs::current_path(previous);
    fs::remove_all(dir);
  }
  fs::path dir;
  fs::path previous;
  int next = 0;
};

void BM_MinuteSplit(benchmark::State& state) {
  Site site(static_cast<int>(state.range(0)));
  QuietStdout quiet;
  uint64_t added = 0;
  const auto daily_before = fs::file_size("logs/2024-05-06.log");
  for (auto _ : state) {
    state.PauseTiming();
    const auto log_before = fs::file_size("logs/all.log");
    appendLines(site.next, kNewLinesPerMinute);
    site.next += kNewLinesPerMinute;
    added += fs::file_size("logs/all.log") - log_before;
    state.ResumeTiming();
    handler::SetupLogFiles();
  }
  const auto daily_added = fs::file_size("logs/2024-05-06.log") - daily_before;
  state.counters["daily_bytes_per_log_byte"] = static_cast<double>(daily_added) / static_cast<double>(added);
}
BENCHMARK(BM_MinuteSplit)->Arg(1'000)->Arg(100'000)->Unit(benchmark::kMicrosecond);

// Median wall time of one minute's run over a log of `existing` lines.
double medianRunMicros(int existing) {
  Site site(existing);
  QuietStdout quiet;
  std::vector<double> runs;
  for (int r = 0; r < 15; ++r) {
    appendLines(site.next, kNewLinesPerMinute);
    site.next += kNewLinesPerMinute;
    const auto t0 = std::chrono::steady_clock::now();
    handler::SetupLogFiles();
    runs.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(runs.begin(), runs.end());
  return runs[runs.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const double small = medianRunMicros(1'000);
  const double large = medianRunMicros(100'000);
  std::printf(
      "minute split, %d new lines: %.0f us over a 1k-line log, %.0f us over a 100k-line log, ratio %.2f"
      " (flat = 1; a full re-split would be ~100)\n",
      kNewLinesPerMinute, small, large, large / small);
  return 0;
}
