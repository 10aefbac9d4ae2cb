// Shared set-up of the NVR frame and driver tests: a clean status model, configuration and capture arguments, a
// fake Hikvision NVR configured as the site NVR, recorded state notifications and MQTT publications, and the
// program log in a file of the test's working folder.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "api/command_context.h"
#include "api/seams.h"
#include "helpers/log.h"
#include "models/global_var.h"
#include "pack_nvr/capture_args.h"
#include "pack_nvr/frame.h"
#include "pack_nvr/hikvision/client.h"
#include "pack_nvr/nvr_http.h"
#include "pack_nvr/seams.h"
#include "setting/config.h"
#include "support/fake_hikvision.h"
#include "support/temp_dir.h"
#include "varmq/seams.h"
#include "varmq/var.h"

namespace nvrtest {

// Puts the process-wide state that the NVR code reads into a known condition before each test, and
// records what the code sends out. State reports land in one list and MQTT messages in another,
// each behind its own mutex because the code under test can call in from other threads; tests read
// both as copies. A derived fixture has to run the base set-up before making its own changes,
// since the resets there would wipe them.
struct Notif {
  std::string kind;  // "nvr" or "cctv"
  int state;
  std::string msg;
  bool operator==(const Notif&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Notif& n) {
  return os << n.kind << "(" << n.state << ", \"" << n.msg << "\")";
}

struct Publication {
  std::string topic;
  std::string payload;
  int qos;
};

class RecordingPublisher : public varmq::Publisher {
 public:
  // Copies the payload out of its view, because the caller's buffer may be gone by the time a test
  // reads the list.
  varmq::PublishOutcome Publish(const std::string& topic, std::string_view payload, int qos,
                                std::chrono::milliseconds) override {
    std::lock_guard lock(mu);
    sent.push_back(Publication{topic, std::string(payload), qos});
    return {};
  }
  // Hands out a copy made under the lock, so a test can walk it while another thread publishes.
  std::vector<Publication> Sent() {
    std::lock_guard lock(mu);
    return sent;
  }
  std::mutex mu;
  std::vector<Publication> sent;
};

class NvrTest : public support::WorkDirTest {
 protected:
  void SetUp() override {
    setting::Config().Reset();
    models::State().Reset();
    varmq::ResetForTest();
    api::ResetCommandContext();
    pack_nvr::ResetCaptureArgs();
    pack_nvr::ResetHikvisionForTest();
    // Saved before the change below, so that TearDown can put the same values back for the next
    // test.
    limits_ = pack_nvr::GetNvrRequestLimits();
    pack_nvr::NvrRequestLimits l = limits_;
    l.connectTimeout = std::chrono::seconds(5);
    l.overallTimeout = std::chrono::seconds(10);
    pack_nvr::SetNvrRequestLimits(l);

    publisher_ = std::make_shared<RecordingPublisher>();
    varmq::SetPublisher(publisher_);
    varmq::MQTTConfig mc;
    mc.TopicPub = "quorvex/site/msg";
    varmq::SetMQTTConfig(mc);

    // Both callbacks hold a plain pointer to this fixture, so TearDown has to replace them before
    // the object is destroyed.
    pack_nvr::SetStateReports(std::make_shared<pack_nvr::StateReportFunctions>(
        [this](int s, const std::string& m) { record("nvr", s, m); },
        [this](int s, const std::string& m) { record("cctv", s, m); }));
    // Has to come after the reset of the state model, which would wipe these settings again.
    UseNvr("hikvision", nvr_.Address(), "admin", "s3cret!");

    logFd_ = ::open("test-program.log", O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    helpers::log::SetOutputFd(logFd_);
  }

  void TearDown() override {
    helpers::log::ResetToStderr();
    pack_nvr::SetStateReports(nullptr);
    varmq::ResetForTest();
    pack_nvr::SetNvrRequestLimits(limits_);
    nvr_.Stop();
  }

  // Replaces type, address and login together and leaves the other settings as they were.
  void UseNvr(const std::string& tipe, const std::string& ip, const std::string& user, const std::string& pass) {
    models::State().With([&](models::Shared& s) {
      s.My_NVRSetData.Tipe = tipe;
      s.My_NVRSetData.Ip = ip;
      s.My_NVRSetData.Username = user;
      s.My_NVRSetData.Password = pass;
    });
  }

  void record(const char* kind, int state, const std::string& msg) {
    std::lock_guard lock(mu_);
    notifs_.push_back(Notif{kind, state, msg});
  }
  std::vector<Notif> Notifs() {
    std::lock_guard lock(mu_);
    return notifs_;
  }
  // Filters a copy and keeps the order of arrival; the mutex is free again while it does so.
  std::vector<Notif> NvrNotifs() {
    std::vector<Notif> out;
    for (const auto& n : Notifs()) {
      if (n.kind == "nvr") {
        out.push_back(n);
      }
    }
    return out;
  }
  std::vector<Notif> CctvNotifs() {
    std::vector<Notif> out;
    for (const auto& n : Notifs()) {
      if (n.kind == "cctv") {
        out.push_back(n);
      }
    }
    return out;
  }
  // Lets a test with several cases compare the reports of each case on their own.
  void ClearNotifs() {
    std::lock_guard lock(mu_);
    notifs_.clear();
  }

  // Reads the whole file anew, so the text also holds the lines of earlier steps of the same test.
  std::string Log() const { return support::ReadFile("test-program.log"); }
  models::NVRData Nvr() {
    return models::State().With([](models::Shared& s) { return s.My_RespAllData.Data.NVRData; });
  }
  bool ReadNvrRunning() {
    return models::State().With([](models::Shared& s) { return s.My_HeadStatus.ReadNvrRunning; });
  }

  support::FakeHikvision nvr_;
  std::shared_ptr<RecordingPublisher> publisher_;
  pack_nvr::NvrRequestLimits limits_;
  std::mutex mu_;
  std::vector<Notif> notifs_;  // guarded by mu_
  int logFd_ = -1;
};

}  // namespace nvrtest
