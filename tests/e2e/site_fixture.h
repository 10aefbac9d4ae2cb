// The fixture of the end-to-end tests: a simulated site, a broker and the stand-ins, all in a fresh temporary
// folder, and the real agent started in a working folder of its own. TearDown kills the agent's process group
// (also after a failed assertion) and shows the end of the agent's output when the test failed.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "harness.h"
#include "site.h"
#include "support/fake_backend.h"
#include "support/mosquitto.h"
#include "support/stand_ins.h"
#include "support/temp_dir.h"

namespace e2e {

class SiteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!PrivateNetwork()) {
      GTEST_SKIP() << "needs a private network namespace (the agent serves its console on all interfaces): "
                   << PrivateNetworkError();
    }
    agentDir_ = root_ / "agent";
    std::filesystem::create_directories(agentDir_);
    // The agent's privileged and system commands never reach the real programs.
    standIns_.AddSystemPrograms();

    sitesim::SiteOptions o;
    o.serialLink = root_ / "ttyQUORVEX";
    o.cameras = wantCameras();
    o.sensorPeriod = std::chrono::seconds(2);
    site_ = std::make_unique<sitesim::Site>(o);
    broker_ = std::make_unique<support::Mosquitto>();
    observer_ = std::make_unique<MqttObserver>(broker_->port());
    support::WriteFile(agentDir_ / "config.yml", site_->AgentConfig(broker_->port()));
    support::WriteFile(agentDir_ / "machine-id", std::string(kMachineId) + "\n");
  }

  void TearDown() override {
    if (agent_) {
      agent_->Kill(SIGKILL);
      if (HasFailure()) {
        const std::string out = agent_->Output();
        std::cout << "---- agent output (end) ----\n"
                  << (out.size() > 6000 ? out.substr(out.size() - 6000) : out) << "\n";
        const std::string log = support::ReadFile(agentDir_ / "logs" / "all.log");
        std::cout << "---- logs/all.log (end) ----\n"
                  << (log.size() > 6000 ? log.substr(log.size() - 6000) : log) << "\n";
      }
      agent_.reset();
    }
    observer_.reset();
    broker_.reset();
    site_.reset();
  }

  virtual bool wantCameras() const { return false; }

  void StartAgent() { agent_ = e2e::StartAgent(agentDir_); }

  // Backend requests whose path begins with `prefix`.
  std::vector<support::RecordedRequest> Requests(const std::string& prefix) {
    std::vector<support::RecordedRequest> out;
    for (auto& r : site_->Backend().Requests()) {
      if (r.path.rfind(prefix, 0) == 0) {
        out.push_back(std::move(r));
      }
    }
    return out;
  }
  std::vector<nlohmann::json> UpsNotifications() {
    std::vector<nlohmann::json> out;
    for (const auto& r : Requests(std::string("/api/v1/sites/info_notif/ups/mid/") + kMachineId)) {
      out.push_back(JsonBody(r.body));
    }
    return out;
  }
  std::vector<nlohmann::json> NvrNotifications() {
    std::vector<nlohmann::json> out;
    for (const auto& r : Requests(std::string("/api/v1/sites/info_notif/nvr/mid/") + kMachineId)) {
      out.push_back(JsonBody(r.body));
    }
    return out;
  }
  // Waits for a UPS notification after the first `from` ones whose state (and message, unless empty) match.
  bool WaitUpsNotification(size_t from, int state, const std::string& msg, std::chrono::seconds timeout) {
    return Eventually(
        [&] {
          const auto n = UpsNotifications();
          for (size_t i = from; i < n.size(); ++i) {
            if (n[i].value("status_ups", -9) == state && (msg.empty() || n[i].value("msg", "") == msg)) {
              return true;
            }
          }
          return false;
        },
        timeout);
  }
  std::string AgentLog() { return support::ReadFile(agentDir_ / "logs" / "all.log"); }

  support::TempDir root_;
  std::filesystem::path agentDir_;
  support::StandIns standIns_;
  std::unique_ptr<sitesim::Site> site_;
  std::unique_ptr<support::Mosquitto> broker_;
  std::unique_ptr<MqttObserver> observer_;
  std::unique_ptr<Child> agent_;
};

}  // namespace e2e
