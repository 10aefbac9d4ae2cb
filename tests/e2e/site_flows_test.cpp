// The agent against the simulated site, watched from outside: its first-start files, console and last will; a UPS
// reading travelling to all_data, the backend and the JSON log; a mains failure reported at once; a snapshot
// command travelling to the backend as an upload and back as a reply envelope.
#include <httplib.h>
#include <sys/stat.h>

#include <iostream>

#include "site_fixture.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;

bool isAllData(const MqttMessage& m) { return !AllData(m).is_null(); }

double millisSince(std::chrono::steady_clock::time_point t0, std::chrono::steady_clock::time_point t1) {
  return std::chrono::duration<double, std::milli>(t1 - t0).count();
}

// Every element of a JSON document, depth first.
template <typename F>
void walk(const nlohmann::json& j, const F& visit) {
  visit(j);
  if (j.is_structured()) {
    for (const auto& v : j) {
      walk(v, visit);
    }
  }
}

TEST_F(SiteTest, FirstStartFilesConsoleAndLastWill) {
  StartAgent();
  ASSERT_GE(observer_->WaitFor(isAllData, 60s), 0) << "no all_data record after start";

  // First start: the configuration is written back whole and private, the error file and the program log exist.
  struct stat st {};
  ASSERT_EQ(::stat((agentDir_ / "config.yml").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string config = support::ReadFile(agentDir_ / "config.yml");
  EXPECT_NE(config.find(kMachineId), std::string::npos) << config;
  EXPECT_NE(config.find("telvo/quorvex"), std::string::npos) << "defaults are written back:\n" << config;
  EXPECT_TRUE(std::filesystem::exists(agentDir_ / "error.txt"));
  // The start line comes before the program log is open, so on standard error; the rest goes to the log.
  EXPECT_NE(agent_->Output().find("Quorvex Started!"), std::string::npos);
  EXPECT_NE(AgentLog().find("MQTT Connected"), std::string::npos);

  // The site lookup reaches the status record: the site id and the machine id are published.
  EXPECT_GE(observer_->WaitFor(
                [](const MqttMessage& m) {
                  const auto j = AllData(m);
                  return !j.is_null() && j["data"]["ctl"].value("mid", "") == kMachineId &&
                         j["data"]["ctl"].value("siteid", 0.0) == 12.0;
                },
                60s),
            0);

  // The console answers on port 8080 (inside this test's own network).
  httplib::Client console("127.0.0.1", 8080);
  console.set_connection_timeout(2, 0);
  console.set_read_timeout(10, 0);
  int status = 0;
  EXPECT_TRUE(Eventually(
      [&] {
        const auto res = console.Get("/");
        status = res ? res->status : 0;
        return status != 0;
      },
      30s));
  EXPECT_TRUE(status == 200 || (status >= 300 && status < 400)) << status;

  // Killed without warning: the broker tells the operators' side with the last will.
  const size_t before = observer_->Count();
  agent_->Kill(SIGKILL);
  const int will = observer_->WaitFor([](const MqttMessage& m) { return m.topic == kWillTopic; }, 60s, before);
  ASSERT_GE(will, 0) << "no last will";
  EXPECT_EQ(observer_->Messages()[static_cast<size_t>(will)].payload, std::string("offline#") + kMachineId);
}

TEST_F(SiteTest, UpsReadingReachesAllDataBackendAndJsonLogAndMainsFailureIsReportedAtOnce) {
  StartAgent();
  const std::string normalQ1 = "229.0 229.0 230.0 012 50.0 2.25 ";

  // The poller asks, the microcontroller answers, the decoder fills all_data (sensors come unasked).
  const int first = observer_->WaitFor(
      [&](const MqttMessage& m) {
        const auto j = AllData(m);
        return !j.is_null() && j["data"]["ups"].value("q1", "").rfind(normalQ1, 0) == 0 &&
               j["data"]["ups"].value("model", "") == "ACME LINE-1000 V1.2";
      },
      60s);
  ASSERT_GE(first, 0) << "no all_data with the UPS reading";
  const auto micro = site_->Micro().CommandTexts();
  EXPECT_NE(std::find(micro.begin(), micro.end(), "CMD#UPS#Q1"), micro.end());
  EXPECT_GE(observer_->WaitFor(
                [](const MqttMessage& m) {
                  const auto j = AllData(m);
                  if (j.is_null()) {
                    return false;
                  }
                  bool temp = false;
                  bool humi = false;
                  for (const auto& s : j["data"]["sensors"]) {
                    temp = temp || (s.value("name", "") == "area_temp" && !s.value("value", "").empty());
                    humi = humi || (s.value("name", "") == "area_humi" && !s.value("value", "").empty());
                  }
                  return temp && humi;
                },
                30s),
            0)
      << "no sensor readings in all_data";

  // The reading's state reaches the backend.
  ASSERT_TRUE(WaitUpsNotification(0, 1, "", 30s));
  EXPECT_EQ(UpsNotifications().front().value("q1", "").rfind(normalQ1, 0), 0u);

  // And the JSON log (appended every 30 s once a reading is there).
  bool logged = false;
  EXPECT_TRUE(Eventually(
      [&] {
        const auto j = nlohmann::json::parse(support::ReadFile(agentDir_ / "new_ups_log.json"), nullptr, false);
        if (j.is_discarded()) {
          return false;
        }
        walk(j, [&](const nlohmann::json& v) {
          logged = logged || (v.is_object() && v.value("q1", "").rfind(normalQ1, 0) == 0);
        });
        return logged;
      },
      70s))
      << "new_ups_log.json:\n"
      << support::ReadFile(agentDir_ / "new_ups_log.json");

  // Mains failure: the microcontroller passes the UPS's new status on at once; the agent publishes without
  // waiting for its interval and notifies the backend.
  const size_t notifBefore = UpsNotifications().size();
  const size_t msgBefore = observer_->Count();
  const auto t0 = std::chrono::steady_clock::now();
  site_->SetUpsMode(sitesim::UpsMode::MainsFail);
  const int published = observer_->WaitFor(
      [](const MqttMessage& m) {
        const auto j = AllData(m);
        return !j.is_null() && j["data"]["ups"].value("util_fail", 0) == 1;
      },
      10s, msgBefore);
  ASSERT_GE(published, 0) << "no all_data with the utility failure";
  const auto tPublished = observer_->Messages()[static_cast<size_t>(published)].at;
  // Input voltage 0 comes with the utility failure: the later row of the message table wins.
  ASSERT_TRUE(WaitUpsNotification(notifBefore, 0, "UPS Input Voltage Under 200 V<br>", 10s))
      << "no UPS alarm notification";
  const auto tNotified = std::chrono::steady_clock::now();
  std::cout << "[ figure ] mains failure -> all_data " << millisSince(t0, tPublished)
            << " ms, -> backend notification seen within " << millisSince(t0, tNotified)
            << " ms (target: under 1000 ms)\n";
  RecordProperty("mains_failure_publish_ms", std::to_string(millisSince(t0, tPublished)));
}

class SnapshotTest : public SiteTest {
 protected:
  bool wantCameras() const override { return true; }
};

TEST_F(SnapshotTest, SnapshotCommandUploadsEachOnlineCameraAndRepliesOnThePublishTopic) {
  StartAgent();
  ASSERT_GE(observer_->WaitFor(isAllData, 60s), 0);
  // The recorder is known once the first poll has reported it.
  ASSERT_TRUE(Eventually([&] { return !NvrNotifications().empty(); }, 60s)) << "the recorder was never polled";

  const size_t before = observer_->Count();
  observer_->Publish(CmdTopic(), "get_snapshot#12#request");
  const int reply = observer_->WaitFor(
      [](const MqttMessage& m) {
        const auto j = nlohmann::json::parse(m.payload, nullptr, false);
        return m.topic == PubTopic() && !j.is_discarded() && j.is_object() && j.value("cmd", "") == "get_snapshot";
      },
      120s, before);
  ASSERT_GE(reply, 0) << "no get_snapshot reply";
  const auto envelope = nlohmann::json::parse(observer_->Messages()[static_cast<size_t>(reply)].payload);
  EXPECT_EQ(envelope.value("error", true), false) << envelope.dump();
  // Channel 1 of the recorder is offline; channel 2 (stream 202) is captured.
  ASSERT_TRUE(envelope["data"].is_array() && envelope["data"].size() == 1) << envelope.dump();
  EXPECT_EQ(envelope["data"][0].value("name", ""), "CH2");
  EXPECT_EQ(envelope["data"][0]["api_result"].value("success", false), true);

  std::vector<support::RecordedRequest> uploads;
  for (auto& r : Requests("/api/v1/uploads/file")) {
    if (r.path == "/api/v1/uploads/file") {
      uploads.push_back(std::move(r));
    }
  }
  ASSERT_EQ(uploads.size(), 1u);
  ASSERT_EQ(uploads[0].files.size(), 1u);
  EXPECT_NE(uploads[0].files[0].filename.find("image_202.jpeg"), std::string::npos) << uploads[0].files[0].filename;
  EXPECT_EQ(uploads[0].files[0].content.substr(0, 2), "\xFF\xD8") << "not a JPEG picture";
  // The camera's credentials never reach the agent's log.
  EXPECT_EQ(AgentLog().find(site_->options().nvrPassword), std::string::npos);
}

}  // namespace
}  // namespace e2e
