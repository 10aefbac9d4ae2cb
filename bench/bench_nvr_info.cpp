// One get_nvr_info against the loopback fake NVR: the login check and six queries, each a new connection with a
// digest challenge. Prints the time per command (Google Benchmark) and the resident memory after 100 and after
// 1,000 commands, so growth between the two shows up as a figure.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "models/global_var.h"
#include "pack_nvr/nvr_fung.h"
#include "support/fake_hikvision.h"

namespace {

support::FakeHikvision* g_nvr = nullptr;

void setUp() {
  models::State().Reset();
  models::State().With([](models::Shared& s) {
    s.My_NVRSetData.Tipe = "hikvision";
    s.My_NVRSetData.Ip = g_nvr->Address();
    s.My_NVRSetData.Username = "admin";
    s.My_NVRSetData.Password = "s3cret!";
  });
  // No backend here: notifications are dropped.
  pack_nvr::SetNotifyHooks({[](int, const std::string&) {}, [](int, const std::string&) {}});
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
  for (int i = 0; i < 100; ++i) {
    pack_nvr::GetNVR_Exec("get_nvr_info", "", false);
  }
  const long after100 = residentKiB();
  for (int i = 100; i < 1000; ++i) {
    pack_nvr::GetNVR_Exec("get_nvr_info", "", false);
  }
  const long after1000 = residentKiB();
  std::printf("resident memory: %ld KiB after 100 commands, %ld KiB after 1000 (growth %ld KiB, limit 1024)\n",
              after100, after1000, after1000 - after100);
}

}  // namespace

int main(int argc, char** argv) {
  support::FakeHikvision nvr;
  g_nvr = &nvr;
  setUp();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  memoryFigure();
  benchmark::Shutdown();
  nvr.Stop();
  return 0;
}
