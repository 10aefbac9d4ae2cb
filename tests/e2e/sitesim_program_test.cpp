// The sitesim program itself, as scripts/demo.sh runs it: it writes the agent's configuration, shows what the
// backend receives, and takes words on its console and over MQTT.
#include <gtest/gtest.h>

#include "harness.h"
#include "support/mosquitto.h"
#include "support/stand_ins.h"
#include "support/temp_dir.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;

TEST(SitesimProgram, ServesTheAgentAndTakesConsoleAndMqttWords) {
  if (!PrivateNetwork()) {
    GTEST_SKIP() << "needs a private network namespace: " << PrivateNetworkError();
  }
  support::TempDir root;
  support::StandIns standIns;
  standIns.AddSystemPrograms();
  std::filesystem::create_directories(root / "agent");
  support::Mosquitto broker;
  MqttObserver observer(broker.port());

  Child sim({SITESIM_BINARY, "--dir", root.path().string(), "--agent-dir", (root / "agent").string(), "--mqtt-port",
             std::to_string(broker.port()), "--no-cameras", "--sensor-period", "1"},
            root.path(), root / "sitesim.out", {}, true);
  ASSERT_TRUE(Eventually([&] { return sim.Output().find("sitesim: ready") != std::string::npos; }, 60s))
      << sim.Output();
  ASSERT_TRUE(std::filesystem::exists(root / "agent" / "config.yml"));

  auto agent = StartAgent(root / "agent");
  ASSERT_GE(observer.WaitFor([](const MqttMessage& m) { return !AllData(m).is_null(); }, 60s), 0) << sim.Output();
  // The first UPS reading's state, as the backend received it, is shown.
  ASSERT_TRUE(Eventually(
      [&] { return sim.Output().find("info_notif/ups/mid/" + std::string(kMachineId)) != std::string::npos; }, 60s))
      << sim.Output();

  sim.Write("mains-fail\n");
  EXPECT_TRUE(Eventually([&] { return sim.Output().find("\"status_ups\":0") != std::string::npos; }, 30s))
      << sim.Output();

  observer.Publish("sitesim/cmd", "normal");
  EXPECT_TRUE(Eventually([&] { return sim.Output().find("mqtt word normal: UPS: normal") != std::string::npos; }, 30s))
      << sim.Output();

  sim.Write("bogus\nquit\n");
  EXPECT_TRUE(Eventually([&] { return !sim.Running(); }, 30s)) << "sitesim did not end on quit";
  EXPECT_NE(sim.Output().find("unknown word"), std::string::npos);
  agent->Kill(SIGKILL);
}

}  // namespace
}  // namespace e2e
