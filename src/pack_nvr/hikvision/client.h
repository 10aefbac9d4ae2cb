// The Hikvision ISAPI driver, which also serves the NVR family "gsb": digest-authenticated requests, the login
// check, the state queries with their mapping into the NVR part of the status record, the time and NTP setters,
// and the command table of its executor.
//
// Threads: a driver object belongs to the command that created it (one thread). The disk-fault flag GlobalNVRHDD
// is process-wide and atomic; the status record is written under the status-model lock.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "pack_nvr/driver.h"

namespace pack_nvr {

// True when the last disk list read had a status other than exactly "ok".
bool GlobalNVRHDD();

class HikvisionDriver final : public Driver {
 public:
  explicit HikvisionDriver(NvrSettings settings) : settings_(std::move(settings)) {}

  std::string Login() override;
  std::optional<Result> Execute(const NvrCommand& cmd) override;
  bool DiskFault() const override { return GlobalNVRHDD(); }
  // The connection settings this command runs with (the capture commands build their URLs from them).
  const NvrSettings& Settings() const { return settings_; }

  Result hkSendRequest(const std::string& url, const std::string& method, const std::string& body);
  Result hkLogin();
  Result hkGetDeviceInfo();
  Result hkGetStorageInfo();
  Result hkGetSystemInfoChannel();
  Result hkGetSystemInfoNetwork();
  Result hkGetSystemConfigDateTime();
  Result hkGetSystemConfigNTP();  // the NtpConfig JSON
  std::string hkSetSystemConfigDateTime(const api::CommandContext& ctx);
  std::string hkSetSystemConfigNTP(const std::string& enable, const std::string& host, const std::string& port,
                                   int64_t interval);
  Result hkGetNVRInfo();  // the NVRData JSON

  // The request bodies of the two setters (texts escaped for their format).
  static std::string SetDateTimeBody(const api::CommandContext& ctx);
  static std::string SetNTPBody(const std::string& host, const std::string& port, int64_t interval);

 private:
  Result get(const std::string& path, const char* failureLabel);

  NvrSettings settings_;
};

}  // namespace pack_nvr
