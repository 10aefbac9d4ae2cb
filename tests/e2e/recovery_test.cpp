// The agent keeps working through a site whose parts go away for a while and come back: the recorder, the serial
// line, the broker and the backend, one after the other in one run. Each time it tells the backend of the loss
// (recorder or UPS lost) or logs the failed delivery, and resumes by itself: the states are reported again,
// commands are answered again, the status record is published again, and the JSON log has kept every reading.
#include <iostream>

#include "site_fixture.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;

bool isAllData(const MqttMessage& m) { return !AllData(m).is_null(); }

bool isNvrInfoReply(const MqttMessage& m) {
  const auto j = nlohmann::json::parse(m.payload, nullptr, false);
  return m.topic == PubTopic() && !j.is_discarded() && j.is_object() && j.value("cmd", "") == "get_nvr_info";
}

TEST_F(SiteTest, RecoversAfterRecorderSerialLineBrokerAndBackendEachGoAway) {
  StartAgent();
  ASSERT_GE(observer_->WaitFor(isAllData, 60s), 0);
  ASSERT_TRUE(WaitUpsNotification(0, 1, "", 60s)) << "no first UPS reading";
  ASSERT_TRUE(Eventually(
      [&] {
        const auto n = NvrNotifications();
        return !n.empty() && n.back().value("status_nvr", -9) == 1;
      },
      60s))
      << "the recorder was never reported up";

  // Recorder away: a command finds it gone and reports the lost connection.
  site_->SetNvrUp(false);
  size_t nvrBefore = NvrNotifications().size();
  observer_->Publish(CmdTopic(), "get_nvr_info");
  ASSERT_TRUE(Eventually(
      [&] {
        const auto n = NvrNotifications();
        return n.size() > nvrBefore && n.back().value("status_nvr", -9) == 0 &&
               n.back().value("msg", "") == "NVR Lost Connection<br>";
      },
      30s))
      << "no lost-recorder notification";
  site_->SetNvrUp(true);
  const auto nvrBackAt = std::chrono::steady_clock::now();

  // Serial line away: the agent reports the UPS lost, finds the port again by its link name when it returns and
  // reads the UPS again.
  size_t upsBefore = UpsNotifications().size();
  site_->SetSerialUp(false);
  ASSERT_TRUE(WaitUpsNotification(upsBefore, 0, "UPS Lost Connection<br>", 30s)) << "no lost-UPS notification";
  std::this_thread::sleep_for(3s);
  upsBefore = UpsNotifications().size();
  const size_t commandsBefore = site_->Micro().CommandTexts().size();
  site_->SetSerialUp(true);
  ASSERT_TRUE(WaitUpsNotification(upsBefore, 1, "", 60s)) << "the UPS was not read again after the line came back";
  EXPECT_GT(site_->Micro().CommandTexts().size(), commandsBefore);

  // The same command word is held back for 10 s after the last one.
  std::this_thread::sleep_until(nvrBackAt + 11s);
  nvrBefore = NvrNotifications().size();
  size_t from = observer_->Count();
  observer_->Publish(CmdTopic(), "get_nvr_info");
  EXPECT_GE(observer_->WaitFor(isNvrInfoReply, 60s, from), 0) << "no answer from the recorder once it was back";
  EXPECT_TRUE(Eventually(
      [&] {
        const auto n = NvrNotifications();
        return n.size() > nvrBefore && n.back().value("status_nvr", -9) == 1;
      },
      30s))
      << "the recorder was not reported up again";
  const auto nvrCommandAt = std::chrono::steady_clock::now();

  // Broker away: the link comes back by itself, the status record flows again, the states are reported anew and
  // commands are taken again (the subscription was renewed).
  upsBefore = UpsNotifications().size();
  broker_->Stop();
  std::this_thread::sleep_for(4s);
  broker_->Start();
  ASSERT_TRUE(observer_->WaitConnected(30s));
  from = observer_->Count();
  ASSERT_GE(observer_->WaitFor(isAllData, 120s, from), 0) << "no all_data after the broker came back";
  EXPECT_TRUE(WaitUpsNotification(upsBefore, 1, "", 60s)) << "the UPS state was not reported anew";
  std::this_thread::sleep_until(nvrCommandAt + 11s);
  from = observer_->Count();
  observer_->Publish(CmdTopic(), "get_nvr_info");
  EXPECT_GE(observer_->WaitFor(isNvrInfoReply, 60s, from), 0) << "commands are not taken after the reconnection";

  // Backend away: the alarm cannot be delivered (the agent logs the failure and keeps publishing); once it is
  // back, the next change reaches it.
  site_->SetBackendUp(false);
  upsBefore = UpsNotifications().size();
  from = observer_->Count();
  site_->SetUpsMode(sitesim::UpsMode::MainsFail);
  EXPECT_GE(observer_->WaitFor(
                [](const MqttMessage& m) {
                  const auto j = AllData(m);
                  return !j.is_null() && j["data"]["ups"].value("util_fail", 0) == 1;
                },
                30s, from),
            0);
  EXPECT_TRUE(Eventually([&] { return AgentLog().find("Error Update Status:") != std::string::npos; }, 30s))
      << "the failed notification was not logged";
  site_->SetBackendUp(true);
  site_->SetUpsMode(sitesim::UpsMode::LowBattery);
  EXPECT_TRUE(WaitUpsNotification(upsBefore, 0, "", 30s)) << "no alarm reached the backend after it came back";

  // The JSON log kept going through every outage: a reading taken after the last one is appended (every 30 s).
  nlohmann::json log;
  EXPECT_TRUE(Eventually(
      [&] {
        log = nlohmann::json::parse(support::ReadFile(agentDir_ / "new_ups_log.json"), nullptr, false);
        return log.is_array() && !log.empty() && log.back().value("low_bat", 0) == 1;
      },
      45s))
      << "new_ups_log.json: " << log.dump();
}

}  // namespace
}  // namespace e2e
