// The Huawei NVR driver: a digest-authenticated login that yields a cookie and a cross-site-request token (kept in
// cookie.txt and csrftoken.txt, owner-only), the keep-alive, JSON queries over HTTPS with their mapping into the NVR
// part of the status record, the time and NTP setters, and the command table of its executor.
//
// Connections: the login builds a fresh client for every command; every other request goes through one
// process-wide client whose connections are reused. Time-outs and the answer caps are those of nvr_http.h.
//
// The recorder's certificate is self-signed and not verified; instead its public key is pinned on first use. The
// first login that succeeds (cookies received) stores the key the recorder showed in kNvrKeyPinFile (owner-only,
// beside the cookie files, with the address it belongs to). From then on every connection to the recorder must
// show that key: another key fails the login (logged, and reported as a lost NVR). The pin is dropped when the
// configured recorder address changes; an operator who replaced the recorder's certificate removes the file.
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

// The pinned public key of the recorder: its address, a line feed, "sha256//..." and a line feed.
inline constexpr const char* kNvrKeyPinFile = "nvr-key-pin.txt";

// True when the first disk of the last storage answer had a status other than exactly "Normal".
bool GlobalNVRHDDHuawei();

// The first run of decimal digits in `s`, or "".
std::string extractNumericPart(const std::string& s);

class HuaweiDriver final : public Driver {
 public:
  explicit HuaweiDriver(NvrSettings settings) : settings_(std::move(settings)) {}

  // hwLogin, then the keep-alive when it succeeded.
  std::string Login() override;
  std::optional<Result> Execute(const NvrCommand& cmd) override;
  bool DiskFault() const override { return GlobalNVRHDDHuawei(); }
  // The connection settings this command runs with (the capture commands build their URLs from them).
  const NvrSettings& Settings() const { return settings_; }

  std::string hwLogin();
  void hwHeartBeat();
  Result hwSendRequest(const std::string& url, const std::string& method, const std::string& body);

  Result getDeviceInfo();
  Result hwGetSystemBaseInfo();
  Result hwGetSystemInfoChannel();
  Result hwGetStorageInfo();
  Result hwGetSystemInfoNetwork();
  Result hwGetSystemConfigDateTime();
  Result hwGetSystemConfigNTP();
  Result hwSetSystemConfigDateTime(const api::CommandContext& ctx);
  std::string hwSetSystemConfigNTP(const api::CommandContext& ctx);
  Result hwGetNVRInfo();  // the NVRData JSON

  // Request bodies (texts from the command quoted as JSON texts).
  static std::string HeartBeatBody();
  static std::string SetDateTimeBody(const api::CommandContext& ctx);
  static std::string SetNTPBody(const api::CommandContext& ctx);

 private:
  // Reads the pin file for this command's recorder (dropping a pin of another address) and returns the key, ""
  // when none is pinned.
  std::string loadKeyPin();

  NvrSettings settings_;
};

}  // namespace pack_nvr
