// The SPC NVR driver ("tdkcgi"): a login against the credential service that yields the user name, password and
// nc every request envelope carries, the XML envelope itself, the state queries with their mapping into the NVR
// part of the status record, the NTP setter, and the command table of its executor.
//
// Every request builds a fresh client; time-outs and the answer cap are those of nvr_http.h. The credential
// service is not the NVR: its certificate is verified.
//
// Threads: a driver object belongs to the command that created it (one thread); polls and commands run at the
// same time. The login values and the command word are process-wide and guarded by the driver lock, which a
// command holds from its login through its last request, so the login, each command word and its request form
// one step that no other command can interleave with. It is let go before anything long that needs no login
// value: the camera captures of a picture or recording command (seconds to half a minute per channel) run
// without it, so polls and other commands go on meanwhile. The status record is written under the status-model
// lock.
#pragma once

#include <mutex>
#include <string>
#include <utility>

#include "pack_nvr/driver.h"

namespace pack_nvr {

// The credential service's answer.
struct SpcLoginData {
  std::string username;
  std::string password;
  std::string nc;
};

// The credential service's answer into a fresh record: an object whose three members are texts (missing or null
// members stay empty). Returns "" or the decoding error.
std::string DecodeSpcLogin(const std::string& body, SpcLoginData& out);

class SpcDriver final : public Driver {
 public:
  explicit SpcDriver(NvrSettings settings) : settings_(std::move(settings)) {}

  std::string Login() override;  // spcLogin's error
  std::optional<Result> Execute(const NvrCommand& cmd) override;
  // The connection settings this command runs with (the capture commands build their URLs from them).
  const NvrSettings& Settings() const { return settings_; }

  // Lets go of the driver lock: this command sends no more requests (a later one would take it again).
  void EndRequests();

  Result spcLogin();
  Result spcSendRequest(const std::string& url, const std::string& method, const std::string& content);

  Result spcGetStorageInfo();
  Result spcGetSystemInfoChannel();
  Result spcGetSystemInfoNetwork();
  Result spcGetDeviceInfo();
  Result spcGetSystemConfigDateTime();
  Result spcGetSystemConfigNTP();
  std::string spcSetSystemConfigNTP(const api::CommandContext& ctx);  // "" or the error
  Result spcGetNVRInfo();                                             // the NVRData JSON

  // The request envelope of a command word with its content element ("" for the empty one), and the two bodies
  // built from outside values (all escaped for their format).
  static std::string Envelope(const SpcLoginData& login, const std::string& command, const std::string& content);
  static std::string NTPContent(const api::CommandContext& ctx);
  static std::string CredentialBody(const std::string& username, const std::string& password);

 private:
  // Takes the driver lock for this command unless it already holds it.
  void hold();
  Result query(const char* command, const std::string& content);

  NvrSettings settings_;
  std::unique_lock<std::mutex> lock_;
};

}  // namespace pack_nvr
