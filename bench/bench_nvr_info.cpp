// One get_nvr_info against the loopback fake NVR: the login check and six queries, each a new connection with a
// digest challenge. Prints the time per command (Google Benchmark) and the resident memory after 100, 1,000 and
// 3,000 commands, so growth shows up as a figure. The fake NVR runs in a child process, so the memory figures are
// the agent's alone.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "models/global_var.h"
#include "pack_nvr/frame.h"
#include "pack_nvr/seams.h"
#include "support/fake_hikvision.h"

namespace {

std::string g_address;

void setUp() {
  models::State().Reset();
  models::State().With([](models::Shared& s) {
    s.My_NVRSetData.Tipe = "hikvision";
    s.My_NVRSetData.Ip = g_address;
    s.My_NVRSetData.Username = "admin";
    s.My_NVRSetData.Password = "s3cret!";
  });
  // No backend here: notifications are dropped.
  pack_nvr::SetStateReports(pack_nvr::StateReportFunctions::Dropped());
}

long residentKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) {
      return std::stol(line.substr(6));
    }
  }
  return -1;
}

void BM_GetNvrInfo(benchmark::State& state) {
  for (auto _ : state) {
    const std::string env = pack_nvr::GetNVR_Exec("get_nvr_info", "", false);
    if (env.empty()) {
      state.SkipWithError("get_nvr_info failed");
      break;
    }
    benchmark::DoNotOptimize(env);
  }
}
BENCHMARK(BM_GetNvrInfo)->Unit(benchmark::kMillisecond);

void memoryFigure() {
  int done = 0;
  const auto runTo = [&](int n) {
    for (; done < n; ++done) {
      pack_nvr::GetNVR_Exec("get_nvr_info", "", false);
    }
    return residentKiB();
  };
  const long after100 = runTo(100);
  const long after1000 = runTo(1000);
  const long after3000 = runTo(3000);
  std::printf(
      "resident memory: %ld KiB after 100 commands, %ld KiB after 1000 (growth %ld KiB, limit 1024), "
      "%ld KiB after 3000\n",
      after100, after1000, after1000 - after100, after3000);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  int toParent[2];
  int toChild[2];
  if (pipe(toParent) != 0 || pipe(toChild) != 0) {
    return 1;
  }
  const pid_t child = fork();
  if (child == 0) {
    // The fake NVR: serves until the parent closes its end of the pipe.
    close(toChild[1]);
    close(toParent[0]);
    support::FakeHikvision nvr;
    const int port = nvr.port();
    (void)!write(toParent[1], &port, sizeof port);
    char c;
    while (read(toChild[0], &c, 1) > 0) {
    }
    nvr.Stop();
    _exit(0);
  }
  close(toChild[0]);
  close(toParent[1]);
  int port = 0;
  if (read(toParent[0], &port, sizeof port) != sizeof port) {
    return 1;
  }
  g_address = "127.0.0.1:" + std::to_string(port);
  setUp();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  memoryFigure();
  benchmark::Shutdown();
  close(toChild[1]);
  waitpid(child, nullptr, 0);
  return 0;
}
