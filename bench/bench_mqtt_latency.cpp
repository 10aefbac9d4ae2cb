// Latency from a forced status publication (MyMQ_PublishDataForce) to its arrival at a subscriber, over a real
// mosquitto on loopback: median and 99th percentile of 1,000 publications (target: median under 5 ms).
//
// With "--idle SECONDS" the program instead runs the link and the status publisher with the publish window held
// open and nothing else happening, for bench/idle_cpu.sh to measure its CPU use.
#include <benchmark/benchmark.h>
#include <mqtt/async_client.h>

#include <algorithm>
#include <cstring>
#include <thread>
#include <vector>

#include "app/mondev.h"
#include "broker/mqtt.h"
#include "broker/seams.h"
#include "helpers/log.h"
#include "models/global_var.h"
#include "pack_nvr/seams.h"
#include "setting/config.h"
#include "support/mosquitto.h"
#include "support/temp_dir.h"
#include "varmq/var.h"

namespace {

using namespace std::chrono_literals;

void configure(const support::Mosquitto& m) {
  auto& c = setting::Config();
  c.Set("mqtt.server", m.host());
  c.Set("mqtt.port", int64_t{m.port()});
  c.Set("local.mac-id", "bench");
  c.Set("mqtt.topic.root", "telvo/quorvex");
  c.Set("mqtt.topic.cmd", "cmd");
  c.Set("mqtt.topic.pub", "msg");
  c.Set("mqtt.topic.sub", "cmd");
}

// Silences the program log (it goes to standard error before the log files exist) and keeps the bench away from
// the backend (no controller-state report on connection).
void quietLog() {
  helpers::log::SetOutputFd(-1);
  auto h = std::make_shared<broker::ControlFunctions>();
  h->notifCtl = [](int) {};
  broker::SetControlTargets(h);
}

void BM_ForcedPublicationLatency(benchmark::State& state) {
  support::ScopedWorkDir wd;
  support::Mosquitto mosq;
  configure(mosq);
  quietLog();
  broker::MyMQTT_Connect();
  mqtt::async_client sub(mosq.uri(), "bench-sub");
  sub.start_consuming();
  sub.connect(mqtt::connect_options_builder().clean_session(true).finalize())->wait();
  sub.subscribe(varmq::GetMQTTConfig().TopicPub, 0)->wait();

  std::vector<double> ms;
  for (auto _ : state) {
    ms.clear();
    for (int i = 0; i < 1000; ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      varmq::MyMQ_PublishDataForce();
      mqtt::const_message_ptr m;
      if (!sub.try_consume_message_for(&m, 5s)) {
        state.SkipWithError("publication not received");
        break;
      }
      ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
  }
  if (!ms.empty()) {
    std::sort(ms.begin(), ms.end());
    state.counters["median_ms"] = ms[ms.size() / 2];
    state.counters["p99_ms"] = ms[ms.size() * 99 / 100];
    state.counters["max_ms"] = ms.back();
  }
  sub.disconnect()->wait_for(2s);
  broker::ShutdownForTest();
}
BENCHMARK(BM_ForcedPublicationLatency)->Iterations(1)->Unit(benchmark::kMillisecond);

int runIdle(int seconds) {
  support::ScopedWorkDir wd;
  support::Mosquitto mosq;
  configure(mosq);
  quietLog();
  broker::MyMQTT_Connect();
  varmq::OpenPublishWindow(helpers::Now(), true);
  pack_nvr::SetCommandTargets(std::make_shared<pack_nvr::NvrFrameFunction>(
      [](const std::string&, const std::string&, bool) { return std::string(); }));  // no NVR on this bench
  std::jthread publisher([](std::stop_token st) { app::PublishDataToMQ(st); });
  std::printf("ready %d\n", ::getpid());
  std::fflush(stdout);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    // Keeps the window open the way an operator's application does ("app-listen").
    varmq::OpenPublishWindow(helpers::Now(), false);
    std::this_thread::sleep_for(1s);
  }
  publisher.request_stop();
  publisher.join();
  broker::ShutdownForTest();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--idle") == 0) {
    return runIdle(std::atoi(argv[2]));
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
