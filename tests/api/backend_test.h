// Fixture of the backend-client tests: a fresh working folder, configuration and status model, the link up, the
// backend stand-in as the API base URL and the program log captured in a file.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "api/api.h"
#include "api/seams.h"
#include "helpers/log.h"
#include "models/global_var.h"
#include "setting/config.h"
#include "support/fake_backend.h"
#include "support/temp_dir.h"

namespace apitest {

inline void SetLink(bool up) {
  models::State().With([&](models::Shared& s) { s.My_HeadStatus.MqttConnected = up; });
}

class BackendTest : public support::WorkDirTest {
 protected:
  void SetUp() override {
    setting::Config().Reset();
    models::State().Reset();
    api::ResetCommandContext();
    limits_ = api::GetTransportLimits();
    setting::Config().Set("monstats.api.url", backend_.BaseUrl());
    setting::Config().Set("local.mac-id", std::string("0a1b2c3d4e"));
    SetLink(true);
    logFd_ = ::open("test-program.log", O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    helpers::log::SetOutputFd(logFd_);
  }
  void TearDown() override {
    helpers::log::ResetToStderr();
    api::SetTransportLimits(limits_);
    backend_.Stop();
  }

  std::string Log() const { return support::ReadFile("test-program.log"); }

  // Short bounds so that stall tests end in seconds. curl averages the speed over its last few seconds, so a
  // higher floor makes a silent peer count as stalled at once.
  void ShortLimits(std::chrono::seconds stall = std::chrono::seconds(2), long bytesPerSecond = 1000) {
    api::TransportLimits l = limits_;
    l.connectTimeout = std::chrono::seconds(2);
    l.lowSpeedTime = stall;
    l.lowSpeedBytesPerSecond = bytesPerSecond;
    api::SetTransportLimits(l);
  }

  support::FakeBackend backend_;
  api::TransportLimits limits_;
  int logFd_ = -1;
};

}  // namespace apitest
