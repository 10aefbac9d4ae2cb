// A whole ATM site on loopback for the agent: the backend (site lookup naming the simulated recorder, state
// notifications, uploads and log checks, all recorded), one recorder of a chosen family behind a front door that
// also carries its cameras' RTSP streams, and the site microcontroller on a pseudo-terminal with a scripted UPS
// (normal, mains failure, low battery, self-test) and temperature and humidity sensors that drift.
//
// Threads: the fakes answer on their own threads; the site runs one sensor thread. Every method may be called
// from any thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "front.h"
#include "support/fake_backend.h"
#include "support/fake_micro.h"

namespace support {
class FakeHikvision;
class FakeHuawei;
class FakeSpc;
class RtspServer;
}  // namespace support

namespace sitesim {

enum class UpsMode { Normal, MainsFail, LowBattery, SelfTest };
const char* UpsModeName(UpsMode m);

struct SiteOptions {
  std::string family = "hikvision";  // "hikvision", "huawei" or "spc"
  std::string nvrUser = "admin";
  std::string nvrPassword = "s3cret!";
  int siteId = 12;
  std::string asu = "sim-sudo";  // the privileged-command password the backend hands out
  // Where the microcontroller's stable link name goes (the agent's monstats.ups.usbdevlock).
  std::filesystem::path serialLink;
  bool cameras = true;  // start the RTSP test streams (GStreamer)
  std::chrono::milliseconds sensorPeriod{std::chrono::seconds(5)};
  unsigned seed = 1;  // of the drifting values
};

class Site {
 public:
  // Starts every part; throws std::runtime_error when one cannot start.
  explicit Site(SiteOptions options);
  ~Site();
  Site(const Site&) = delete;
  Site& operator=(const Site&) = delete;

  const SiteOptions& options() const { return options_; }
  std::string BackendUrl() const;  // "http://127.0.0.1:PORT"
  std::string NvrAddress() const;  // "127.0.0.1:PORT", what the site lookup names
  std::string SerialLink() const { return options_.serialLink.string(); }
  bool CamerasOk() const;
  support::FakeBackend& Backend() { return backend_; }
  support::FakeMicro& Micro() { return micro_; }

  // The agent's config.yml for this site and a broker on 127.0.0.1:mqttPort.
  std::string AgentConfig(int mqttPort) const;

  // The scripted UPS. A new mode is pushed to the agent at once as an unsolicited status line.
  void SetUpsMode(UpsMode mode);
  UpsMode Mode() const;
  // The current answer to the status query, with its line end.
  std::string StatusLine();
  void PushStatus();
  void PushSensors();

  // A part of the site goes away (refuses connections, or the serial line hangs up) or comes back.
  void SetBackendUp(bool up);
  void SetNvrUp(bool up);
  void SetSerialUp(bool up);
  bool BackendUp() const { return backendFront_->IsUp(); }
  bool NvrUp() const { return nvrFront_->IsUp(); }
  bool SerialUp() const;

  // A console or MQTT word ("mains-fail", "nvr-down", ...); returns the text to show, "" for an unknown word.
  std::string Word(const std::string& word);
  static std::string Help();

 private:
  std::string respond(const std::string& command);
  void sensorLoop(std::stop_token stop);

  SiteOptions options_;
  support::FakeBackend backend_;
  support::FakeMicro micro_;
  std::unique_ptr<support::FakeHikvision> hik_;
  std::unique_ptr<support::FakeHuawei> huawei_;
  std::unique_ptr<support::FakeSpc> spc_;
  std::unique_ptr<support::RtspServer> rtsp_;
  std::unique_ptr<TcpFront> nvrFront_;
  std::unique_ptr<TcpFront> backendFront_;

  mutable std::mutex mu_;
  UpsMode mode_ = UpsMode::Normal;                       // guarded by mu_
  std::chrono::steady_clock::time_point selfTestEnd_{};  // guarded by mu_
  double battery_ = 2.25;                                // guarded by mu_; volts per cell
  double upsTemp_ = 31.0;                                // guarded by mu_
  double roomTemp_ = 26.0;                               // guarded by mu_
  double humidity_ = 55.0;                               // guarded by mu_
  bool serialUp_ = true;                                 // guarded by mu_
  std::mt19937 rng_;                                     // guarded by mu_
  std::jthread sensors_;
};

}  // namespace sitesim
