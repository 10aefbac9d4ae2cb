// The web console's per-request costs: rendering the settings page, reading and checking a full settings form,
// and one argon2id hash (the reason concurrent logins are bounded). Prints how many page renders one hash costs.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <string>

#include "app/web_auth.h"
#include "app/web_form.h"
#include "app/webserve.h"

namespace {

// Gives every field except the title the same text. It holds angle brackets, quotes and an
// ampersand, so whatever escaping the template applies is part of the measured render.
std::map<std::string, std::string> PageValues() {
  std::map<std::string, std::string> v{{"title", "Quorvex Monitoring System"}};
  for (const char* k : {"stLocalHostname", "stLocalIpAddr", "stLocalIpPublic", "stLocalMacId", "stLoginUsername",
                        "stCtrDevice", "stNvrIpAddr", "stNvrUsername", "stNvrType", "stNvrLoginUrl", "stUpsInterval",
                        "stUpsType", "stApiUrl", "stMqttServer", "stMqttPort", "stMqttUsername", "stMqttTopicRoot",
                        "stMqttTopicCmd", "stMqttTopicPub", "stMqttTopicSub", "stConfigDebug", "stConfigController"}) {
    v[k] = "value <with> \"markup\" & 0123456789";
  }
  return v;
}

const std::string kForm =
    "local_hostname=atm-site-7&local_ip=10.1.2.3&local_public_ip=203.0.113.7&local_mac_id=0123456789abcdef&"
    "login_username=admin&login_password=&controller=orangepi-3&nvr_ip=192.168.1.64&nvr_username=nvradmin&"
    "nvr_password=&nvr_type=hikvision&login_url=&ups_interval=5&ups_type=analog-io&"
    "api_url=http%3A%2F%2F127.0.0.1%3A9000%2Fapi&mqtt_server=broker.local&mqtt_port=1884&mqtt_username=quorvex&"
    "mqtt_password=&mqtt_root_topic=telvo%2Fquorvex&mqtt_cmd_topic=cmd&mqtt_pub_topic=msg&mqtt_sub_topic=cmd";

// Mean nanoseconds per iteration, left here by the benchmarks for main to compare. The library may
// call a benchmark several times while it settles the iteration count; each call overwrites the
// figure, so the last one stays. Zero means that the benchmark did not run.
double g_render_ns = 0;
double g_hash_ns = 0;

void BM_RenderSettingsPage(benchmark::State& state) {
  auto [set, error] = app::loadTemplate();
  const auto values = PageValues();
  // Started after the template and values are ready, so the mean covers rendering only.
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    benchmark::DoNotOptimize(set->Render("/templates/new.tmpl", values));
  }
  g_render_ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() /
                static_cast<double>(state.iterations());
}
BENCHMARK(BM_RenderSettingsPage);

void BM_ParseAndCheckForm(benchmark::State& state) {
  for (auto _ : state) {
    const auto form = app::web::ParseForm(kForm);
    int problems = 0;
    for (const auto& [name, value] : form) {
      problems += app::web::CheckValue(value) != app::web::ValueProblem::kNone ? 1 : 0;
    }
    // Using the count keeps the compiler from dropping the checks as dead code.
    benchmark::DoNotOptimize(problems);
  }
}
BENCHMARK(BM_ParseAndCheckForm);

void BM_PasswordHash(benchmark::State& state) {
  app::web::PasswordHasher hasher(1);
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    benchmark::DoNotOptimize(hasher.Hash("technician password"));
  }
  g_hash_ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() /
              static_cast<double>(state.iterations());
}
// A fixed count skips the library's search for one, so the mean is over exactly ten hashes.
BENCHMARK(BM_PasswordHash)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // A --benchmark_filter that leaves out either benchmark keeps its figure at 0; the test then
  // skips the ratio and avoids dividing by zero. For example, a 50 ms hash and a 0.1 ms render
  // print 500.
  if (g_render_ns > 0 && g_hash_ns > 0) {
    std::printf("one argon2id hash costs as much as %.0f settings-page renders\n", g_hash_ns / g_render_ns);
  }
  return 0;
}
