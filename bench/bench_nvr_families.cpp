// One "get_nvr_info" per NVR family against its loopback stand-in: time per command, and for Huawei the TCP
// connections each command opens (the login's fresh client plus the shared client's reused connection).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "helpers/log.h"
#include "models/global_var.h"
#include "pack_nvr/frame.h"
#include "pack_nvr/huawei/client.h"
#include "pack_nvr/seams.h"
#include "pack_nvr/spc/client.h"
#include "setting/config.h"
#include "support/fake_huawei.h"
#include "support/fake_spc.h"

namespace {

// A private working folder (the Huawei login writes its cookie files there), a quiet program log and no
// notifications leaving the process.
struct Quiet {
  Quiet() {
    char tmpl[] = "/tmp/bench_nvr_XXXXXX";
    dir = ::mkdtemp(tmpl);
    std::filesystem::current_path(dir);
    devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    helpers::log::SetOutputFd(::dup(devnull));
    pack_nvr::SetStateReports(pack_nvr::StateReportFunctions::Dropped());
  }
  ~Quiet() {
    helpers::log::ResetToStderr();
    pack_nvr::SetStateReports(nullptr);
    std::filesystem::current_path("/tmp");
    std::filesystem::remove_all(dir);
    ::close(devnull);
  }
  // Runs one command with the drivers' printouts sent to /dev/null.
  std::string Run() {
    const int saved = ::dup(STDOUT_FILENO);
    ::dup2(devnull, STDOUT_FILENO);
    std::string env = pack_nvr::GetNVR_Exec("get_nvr_info", "", false);
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    return env;
  }
  std::string dir;
  int devnull = -1;
};

void useNvr(const std::string& tipe, const std::string& ip) {
  models::State().Reset();
  models::State().With([&](models::Shared& s) {
    s.My_NVRSetData.Tipe = tipe;
    s.My_NVRSetData.Ip = ip;
    s.My_NVRSetData.Username = "admin";
    s.My_NVRSetData.Password = "s3cret!";
  });
}

void BM_HuaweiGetNvrInfo(benchmark::State& state) {
  Quiet quiet;
  support::FakeHuawei nvr;
  setting::Config().Reset();
  pack_nvr::ResetHuaweiForTest();
  useNvr("huawei", nvr.Address());
  if (quiet.Run().empty()) {  // warms the shared client's connection
    state.SkipWithError("get_nvr_info failed");
    return;
  }
  nvr.ClearRequests();
  for (auto _ : state) {
    benchmark::DoNotOptimize(quiet.Run());
  }
  const double commands = static_cast<double>(state.iterations());
  state.counters["conns_per_cmd"] = static_cast<double>(nvr.Connections()) / commands;
  state.counters["requests_per_cmd"] = static_cast<double>(nvr.Requests().size()) / commands;
  pack_nvr::ResetHuaweiForTest();  // closes the shared connection before the server stops
}

// The first command of a process: the shared client has no connection yet.
void BM_HuaweiFirstCommandConnections(benchmark::State& state) {
  Quiet quiet;
  support::FakeHuawei nvr;
  setting::Config().Reset();
  useNvr("huawei", nvr.Address());
  size_t conns = 0;
  for (auto _ : state) {
    state.PauseTiming();
    pack_nvr::ResetHuaweiForTest();
    nvr.ClearRequests();
    state.ResumeTiming();
    benchmark::DoNotOptimize(quiet.Run());
    state.PauseTiming();
    conns += nvr.Connections();
    state.ResumeTiming();
  }
  state.counters["conns_per_cmd"] = static_cast<double>(conns) / static_cast<double>(state.iterations());
  pack_nvr::ResetHuaweiForTest();
}

void BM_SpcGetNvrInfo(benchmark::State& state) {
  Quiet quiet;
  support::FakeSpc nvr;
  setting::Config().Reset();
  setting::Config().Set("monstats.nvr.login-url", nvr.LoginURL());
  pack_nvr::ResetSpcForTest();
  useNvr("spc", nvr.Address());
  for (auto _ : state) {
    if (quiet.Run().empty()) {
      state.SkipWithError("get_nvr_info failed");
      return;
    }
  }
  state.counters["requests_per_cmd"] =
      static_cast<double>(nvr.Requests().size()) / static_cast<double>(state.iterations());
}

BENCHMARK(BM_HuaweiGetNvrInfo)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HuaweiFirstCommandConnections)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);
BENCHMARK(BM_SpcGetNvrInfo)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
