// State notifications against the backend stand-in: the "only when it differs from the last accepted state"
// rules, bodies and endpoints, escaping, and the log and print lines of success and failure.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "api/api.h"
#include "helpers/log.h"
#include "models/global_var.h"
#include "pack_notif/notifications.h"
#include "setting/config.h"
#include "support/fake_backend.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace {

using support::FakeReply;

constexpr const char* kMid = "0a1b2c3d4e";

void SetLink(bool up) {
  models::State().With([&](models::Shared& s) { s.My_HeadStatus.MqttConnected = up; });
}

models::HeadStatus Head() {
  return models::State().With([](models::Shared& s) { return s.My_HeadStatus; });
}

// What the MQTT link does on a lost connection: every reported state but the controller's back to -1.
void LoseLink() {
  models::State().With([](models::Shared& s) {
    s.My_HeadStatus.MqttConnected = false;
    s.My_HeadStatus.Ups = s.My_HeadStatus.Nvr = s.My_HeadStatus.Cctv = -1;
  });
}

class NotifTest : public support::WorkDirTest {
 protected:
  void SetUp() override {
    setting::Config().Reset();
    models::State().Reset();
    setting::Config().Set("monstats.api.url", backend_.BaseUrl());
    setting::Config().Set("local.mac-id", std::string(kMid));
    SetLink(true);
    backend_.On("POST", "*", FakeReply::Json(R"({"success":true})"));
    limits_ = api::GetTransportLimits();
    logFd_ = ::open("test-program.log", O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    helpers::log::SetOutputFd(logFd_);
  }
  void TearDown() override {
    pack_notif::WaitForPendingNotifications();
    helpers::log::ResetToStderr();
    api::SetTransportLimits(limits_);
  }
  std::string Log() const { return support::ReadFile("test-program.log"); }
  // Makes every request fail at the transport (the connection is cut before an answer).
  void BackendFails() { backend_.On("POST", "*", FakeReply::ResetMidBody("", 100)); }
  void BackendWorks() { backend_.On("POST", "*", FakeReply::Json(R"({"success":true})")); }

  support::FakeBackend backend_;
  api::TransportLimits limits_;
  int logFd_ = -1;
};

// One kind of notification, called the way its monitor calls it.
struct Kind {
  const char* name;
  const char* path;
  std::function<void(int)> send;
  std::function<int(const models::HeadStatus&)> reported;
};

const std::vector<Kind>& Kinds() {
  static const std::vector<Kind> kinds = {
      {"ctl", "/api/v1/sites/info_notif/micro/mid/0a1b2c3d4e", [](int s) { pack_notif::SendNotif_Ctl(s); },
       [](const models::HeadStatus& h) { return h.Ctl; }},
      {"ctl queued", "/api/v1/sites/info_notif/micro/mid/0a1b2c3d4e", [](int s) { pack_notif::PostNotif_Ctl(s); },
       [](const models::HeadStatus& h) { return h.Ctl; }},
      {"ups", "/api/v1/sites/info_notif/ups/mid/0a1b2c3d4e",
       [](int s) { pack_notif::SendNotif_Ups(s == 0 ? "UPS Lost Connection<br>" : "", s, "", ""); },
       [](const models::HeadStatus& h) { return h.Ups; }},
      {"nvr", "/api/v1/sites/info_notif/nvr/mid/0a1b2c3d4e", [](int s) { pack_notif::SendNotif_Nvr(s, ""); },
       [](const models::HeadStatus& h) { return h.Nvr; }},
      {"cctv", "/api/v1/sites/info_notif/cctv/mid/0a1b2c3d4e",
       [](int s) { pack_notif::SendNotif_Cctv(s, s == 0 ? "NVR CCTV Error<br>" : ""); },
       [](const models::HeadStatus& h) { return h.Cctv; }},
  };
  return kinds;
}

// Each step: an action, then how many requests the stand-in has seen in total and the reported state (the
// controller's columns differ only where a lost link leaves its state alone).
TEST_F(NotifTest, ReportedStateRules) {
  enum Action { Send0, Send1, Fail, Work, Lose, Restore };
  struct Step {
    Action action;
    size_t requests;
    int reported;
    size_t ctlRequests;
    int ctlReported;
  };
  struct Scenario {
    const char* name;
    std::vector<Step> steps;
  };
  const std::vector<Scenario> scenarios = {
      {"first report is sent, a repeat is suppressed, a change is sent",
       {{Send1, 1, 1, 1, 1}, {Send1, 1, 1, 1, 1}, {Send0, 2, 0, 2, 0}, {Send0, 2, 0, 2, 0}}},
      {"a failed send leaves the state and is tried again",
       {{Fail, 0, -1, 0, -1},
        {Send0, 1, -1, 1, -1},
        {Send0, 2, -1, 2, -1},
        {Work, 2, -1, 2, -1},
        {Send0, 3, 0, 3, 0},
        {Send0, 3, 0, 3, 0},
        {Send1, 4, 1, 4, 1}}},
      {"nothing is sent while the link is down",
       {{Lose, 0, -1, 0, -1}, {Send1, 0, -1, 0, -1}, {Restore, 0, -1, 0, -1}, {Send1, 1, 1, 1, 1}}},
      {"after a lost link the same state is reported again, except the controller's",
       {{Send1, 1, 1, 1, 1}, {Lose, 1, -1, 1, 1}, {Restore, 1, -1, 1, 1}, {Send1, 2, 1, 1, 1}}},
  };
  for (const Kind& kind : Kinds()) {
    const bool ctl = std::string(kind.name).rfind("ctl", 0) == 0;
    for (const Scenario& sc : scenarios) {
      SCOPED_TRACE(std::string(kind.name) + ": " + sc.name);
      models::State().Reset();
      SetLink(true);
      BackendWorks();
      backend_.ClearRequests();
      for (size_t i = 0; i < sc.steps.size(); ++i) {
        const Step& st = sc.steps[i];
        switch (st.action) {
          case Send0:
            kind.send(0);
            break;
          case Send1:
            kind.send(1);
            break;
          case Fail:
            BackendFails();
            break;
          case Work:
            BackendWorks();
            break;
          case Lose:
            LoseLink();
            break;
          case Restore:
            SetLink(true);
            break;
        }
        pack_notif::WaitForPendingNotifications();
        EXPECT_EQ(backend_.RequestCount(), ctl ? st.ctlRequests : st.requests) << "step " << i;
        EXPECT_EQ(kind.reported(Head()), ctl ? st.ctlReported : st.reported) << "step " << i;
      }
      for (const auto& req : backend_.Requests()) {
        EXPECT_EQ(req.path, kind.path);
      }
    }
  }
}

// The raw bytes the backend receives: members in their order, texts as the monitors wrote them ("<br>" stays
// "<br>"), with only what JSON itself needs escaped (quote, backslash, control characters).
TEST_F(NotifTest, BodiesCarryTheirTextsAsWrittenInMemberOrder) {
  pack_notif::SendNotif_Ctl(1);
  pack_notif::SendNotif_Ups("UPS \"Low\" Battery\\<br>", 0, "(228.0 228.0 \"x\n", "45");
  pack_notif::WaitForPendingNotifications();
  pack_notif::SendNotif_Nvr(0, "NVR Hdd Error<br>");
  pack_notif::WaitForPendingNotifications();
  pack_notif::SendNotif_Cctv(1, "");
  pack_notif::WaitForPendingNotifications();

  struct Want {
    const char* path;
    const char* body;
  };
  const std::vector<Want> wants = {
      {"/api/v1/sites/info_notif/micro/mid/0a1b2c3d4e", R"({"msg":"","status_microcontroller":1})"},
      {"/api/v1/sites/info_notif/ups/mid/0a1b2c3d4e",
       R"({"msg":"UPS \"Low\" Battery\\<br>","status_ups":0,"q1":"(228.0 228.0 \"x\n","battery_level":"45"})"},
      {"/api/v1/sites/info_notif/nvr/mid/0a1b2c3d4e", R"({"msg":"NVR Hdd Error<br>","status_nvr":0})"},
      {"/api/v1/sites/info_notif/cctv/mid/0a1b2c3d4e", R"({"msg":"","status_cctv":1})"},
  };
  const auto reqs = backend_.Requests();
  ASSERT_EQ(reqs.size(), wants.size());
  for (size_t i = 0; i < wants.size(); ++i) {
    SCOPED_TRACE(wants[i].path);
    EXPECT_EQ(reqs[i].path, wants[i].path);
    EXPECT_EQ(reqs[i].Header("Content-Type"), "application/json");
    EXPECT_EQ(reqs[i].body, wants[i].body);
    EXPECT_TRUE(nlohmann::json::accept(reqs[i].body));  // valid JSON whatever the texts hold
  }
}

TEST_F(NotifTest, SuccessAndFailureLines) {
  pack_notif::SendNotif_Ups("UPS Selftest In Progress<br>", 1, "(230.0", "100");
  pack_notif::WaitForPendingNotifications();
  EXPECT_NE(Log().find("UPS Data Changed:  UPS Selftest In Progress<br> 1 (230.0 100"), std::string::npos) << Log();

  // Each failure is logged; a minute apart, so that the log does not count the second as a repeat of the first.
  support::ScopedFakeClock clock(support::LocalTime(2024, 5, 2, 10, 0, 0));
  BackendFails();
  pack_notif::SendNotif_Ups("UPS Lost Connection<br>", 0, "", "");
  pack_notif::WaitForPendingNotifications();
  clock->Advance(std::chrono::seconds(61));
  pack_notif::SendNotif_Nvr(0, "NVR Lost Connection<br>");
  pack_notif::WaitForPendingNotifications();
  const std::string log = Log();
  EXPECT_EQ(log.find("UPS Data Changed:  UPS Lost Connection"), std::string::npos);
  EXPECT_NE(log.find("Error reading response:"), std::string::npos) << log;
  size_t failures = 0;
  for (size_t at = log.find("Error Update Status: "); at != std::string::npos;
       at = log.find("Error Update Status: ", at + 1)) {
    ++failures;
  }
  EXPECT_EQ(failures, 2u);

  // The controller's failure is printed on standard output, not logged.
  testing::internal::CaptureStdout();
  pack_notif::SendNotif_Ctl(1);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.rfind("Error Update Status:  ", 0), 0u) << out;
  EXPECT_EQ(Head().Ctl, -1);
}

TEST_F(NotifTest, EmptyMachineIdSendsNothing) {
  setting::Config().Set("local.mac-id", std::string(""));
  pack_notif::SendNotif_Nvr(1, "");
  pack_notif::WaitForPendingNotifications();
  EXPECT_EQ(backend_.RequestCount(), 0u);
  EXPECT_EQ(Head().Nvr, -1);
  EXPECT_NE(Log().find("Error Update Status:  no internet"), std::string::npos);
}

TEST_F(NotifTest, ASlowBackendDoesNotHoldUpTheMonitor) {
  backend_.On("POST", "*", FakeReply::NeverAnswer());
  api::TransportLimits l = limits_;
  l.lowSpeedTime = std::chrono::seconds(2);
  l.lowSpeedBytesPerSecond = 1000;
  api::SetTransportLimits(l);
  // The caller returns while the notification is still waiting for its answer ...
  pack_notif::SendNotif_Cctv(0, "NVR CCTV Error<br>");
  ASSERT_TRUE(backend_.WaitForRequests(1));
  EXPECT_EQ(Head().Cctv, -1);
  // ... and the stall limit ends the waiting task with a failure.
  pack_notif::WaitForPendingNotifications();
  EXPECT_EQ(Head().Cctv, -1);
  EXPECT_NE(Log().find("Error Update Status: "), std::string::npos);
}

// Threads of this process whose name is `name`.
size_t ThreadsNamed(const std::string& name) {
  size_t n = 0;
  DIR* dir = ::opendir("/proc/self/task");
  if (dir == nullptr) {
    return 0;
  }
  while (const dirent* e = ::readdir(dir)) {
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string got;
    if (std::getline(comm, got) && got == name) {
      ++n;
    }
  }
  ::closedir(dir);
  return n;
}

// While the backend holds the first notification, the others of every kind (the controller statistics' report
// among them, every five seconds) wait for one worker; the worker is gone once the queue is empty.
TEST_F(NotifTest, OneWorkerSendsEveryKindAndEndsWhenIdle) {
  FakeReply held = FakeReply::Json(R"({"success":true})");
  held.delay = std::chrono::milliseconds(800);
  backend_.On("POST", "*", {held, FakeReply::Json(R"({"success":true})")});
  pack_notif::SendNotif_Nvr(0, "NVR Lost Connection<br>");
  ASSERT_TRUE(backend_.WaitForRequests(1));
  for (int i = 0; i < 20; ++i) {
    pack_notif::SendNotif_Ups("UPS Lost Connection<br>", 0, "", "");
    pack_notif::SendNotif_Cctv(0, "NVR CCTV Error<br>");
    pack_notif::PostNotif_Ctl(1);
  }
  EXPECT_EQ(ThreadsNamed("qv-notif"), 1u);
  pack_notif::WaitForPendingNotifications();
  EXPECT_EQ(backend_.RequestCount(), 4u);  // one per kind: the repeats waited behind their first
  const auto head = Head();
  EXPECT_EQ(head.Nvr, 0);
  EXPECT_EQ(head.Ups, 0);
  EXPECT_EQ(head.Cctv, 0);
  EXPECT_EQ(head.Ctl, 1);
  EXPECT_TRUE(support::WaitUntil([] { return ThreadsNamed("qv-notif") == 0; }));
}

// A state that changes again before its notification left the queue is not sent: the newest state of the kind
// goes out, and a state the backend already holds withdraws the one waiting.
TEST_F(NotifTest, TheQueueKeepsTheNewestStateOfEachKind) {
  FakeReply held = FakeReply::Json(R"({"success":true})");
  held.delay = std::chrono::milliseconds(800);

  // The backend holds camera state 0 while the recorder goes 0, 1, 0 again (Hdd): only the last is sent.
  backend_.On("POST", "*", {held, FakeReply::Json(R"({"success":true})")});
  pack_notif::SendNotif_Cctv(0, "NVR CCTV Error<br>");
  ASSERT_TRUE(backend_.WaitForRequests(1));
  pack_notif::SendNotif_Nvr(0, "NVR Lost Connection<br>");
  pack_notif::SendNotif_Nvr(1, "");
  pack_notif::SendNotif_Nvr(0, "NVR Hdd Error<br>");
  pack_notif::WaitForPendingNotifications();
  auto reqs = backend_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].body, R"({"msg":"NVR Hdd Error<br>","status_nvr":0})");
  EXPECT_EQ(Head().Nvr, 0);

  // The recorder recovers and fails again while an unrelated notification holds the worker: nothing of it is sent.
  backend_.ClearRequests();
  backend_.On("POST", "*", {held, FakeReply::Json(R"({"success":true})")});
  pack_notif::SendNotif_Ups("UPS Lost Connection<br>", 0, "", "");
  ASSERT_TRUE(backend_.WaitForRequests(1));
  pack_notif::SendNotif_Nvr(1, "");
  pack_notif::SendNotif_Nvr(0, "NVR Lost Connection<br>");
  pack_notif::WaitForPendingNotifications();
  reqs = backend_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/api/v1/sites/info_notif/ups/mid/0a1b2c3d4e");
  EXPECT_EQ(Head().Nvr, 0);
}

}  // namespace
