// The Huawei NVR driver: a digest-authenticated login that yields a cookie and a cross-site-request token (kept in
// cookie.txt and csrftoken.txt, owner-only), the keep-alive, JSON queries over HTTPS with their mapping into the NVR
// part of the status record, the time and NTP setters, and the command table of its executor.
//
// Connections: the login builds a fresh client for every command; every other request goes through one
// process-wide client whose connections are reused. Time-outs and the answer cap are those of nvr_http.h.
//
// Threads: a driver object belongs to the command that created it (one thread); commands and polls run at the
// same time. The login values (cookie, token) are process-wide and guarded by one driver lock, under which a
// login and its two files form one step; requests take a copy of them. GlobalNVRHDDHuawei is atomic; the status
// record is written under the status-model lock.
#pragma once

#include <string>
#include <utility>

#include "pack_nvr/driver.h"

namespace pack_nvr {

// True when the first disk of the last storage answer had a status other than exactly "Normal".
bool GlobalNVRHDDHuawei();
// Back to the state of a fresh process: no login values, flag cleared, idle connections closed (tests).
void ResetHuaweiForTest();

// The first run of decimal digits in `s`, or "".
std::string extractNumericPart(const std::string& s);

struct HwResult {
  std::string body;   // the answer (queries: "" when the NVR did not answer "success")
  std::string error;  // "" on success
  bool ok() const { return error.empty(); }
};

class HuaweiDriver final : public Driver {
 public:
  explicit HuaweiDriver(NvrSettings settings) : settings_(std::move(settings)) {}

  // hwLogin, then the keep-alive when it succeeded.
  std::string Login() override;
  DriverResult Execute(const NvrCommand& cmd) override;
  bool DiskFault() const override { return GlobalNVRHDDHuawei(); }
  // The connection settings this command runs with (the capture commands build their URLs from them).
  const NvrSettings& Settings() const { return settings_; }

  std::string hwLogin();
  void hwHeartBeat();
  HwResult hwSendRequest(const std::string& url, const std::string& method, const std::string& body);

  HwResult getDeviceInfo();
  HwResult hwGetSystemBaseInfo();
  HwResult hwGetSystemInfoChannel();
  HwResult hwGetStorageInfo();
  HwResult hwGetSystemInfoNetwork();
  HwResult hwGetSystemConfigDateTime();
  HwResult hwGetSystemConfigNTP();
  HwResult hwSetSystemConfigDateTime(const api::CommandContext& ctx);
  std::string hwSetSystemConfigNTP(const api::CommandContext& ctx);
  HwResult hwGetNVRInfo();  // the NVRData JSON

  // Request bodies (texts from the command quoted as JSON texts).
  static std::string HeartBeatBody();
  static std::string SetDateTimeBody(const api::CommandContext& ctx);
  static std::string SetNTPBody(const api::CommandContext& ctx);

 private:
  NvrSettings settings_;
};

}  // namespace pack_nvr
