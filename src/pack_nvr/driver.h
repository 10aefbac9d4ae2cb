// The interface every NVR family's driver implements, and what the frame hands it. The frame (nvr_fung.cpp) owns
// the procedure around a command (login, argument parse, dispatch, envelope, publication, state notifications, the
// disk rule); a driver only talks to its NVR. Adding a family means one new driver file and one row in the family
// table of nvr_fung.cpp.
//
// Threads: the frame creates one driver object per command, on the thread that runs the command (a poll task or a
// task-command thread), and drops it when the command ends. State a driver keeps across commands (login cookies,
// the disk-fault flag) is its own, guarded by its own lock or atomic.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "api/command_context.h"
#include "models/global_var.h"

namespace pack_nvr {

// The NVR connection settings as they stood when the command started (a copy; the status model may change).
struct NvrSettings {
  std::string Ip;
  std::string BaseURL;
  std::string Username;
  std::string Password;
  std::string LoginURL;  // SPC only: the credential service (configuration monstats.nvr.login-url)
};

// One command as the driver sees it.
struct NvrCommand {
  std::string word;         // the command word (first "#"-field)
  std::string text;         // the whole command text
  api::CommandContext ctx;  // this command's own copy of the backend command context
};

// How a command word sets the publication of its reply.
enum class PublishRule { Caller, AlwaysOn, AlwaysOff };

struct DriverResult {
  std::string data;   // the envelope's data (JSON or the NVR's raw answer); "" becomes {}
  std::string error;  // "" on success
  bool known = true;  // false: the driver has no operation for the word (success with empty data)
  PublishRule publish = PublishRule::Caller;
  bool ok() const { return error.empty(); }
};

class Driver {
 public:
  virtual ~Driver() = default;
  // Logs in (and whatever must follow a login for this family); "" or the error text.
  virtual std::string Login() = 0;
  // Runs the operation of one command word, "get_nvr_info" (the full state query) included.
  virtual DriverResult Execute(const NvrCommand& cmd) = 0;
  // The family's disk-fault flag as the last storage query left it (families without one: false).
  virtual bool DiskFault() const { return false; }
};

using DriverFactory = std::unique_ptr<Driver> (*)(const NvrSettings& settings);

// The drivers' factories, one per driver file.
std::unique_ptr<Driver> NewHikvisionDriver(const NvrSettings& settings);
std::unique_ptr<Driver> NewHuaweiDriver(const NvrSettings& settings);
std::unique_ptr<Driver> NewSpcDriver(const NvrSettings& settings);

// Runs the row of `rows` named by the command's word (rows have `word`, `run(driver, cmd)` returning a result with
// `body` and `error`, and `publish`); a word with no row is unknown to the driver.
template <class D, class Row, size_t N>
DriverResult RunCommandRow(D& driver, const Row (&rows)[N], const NvrCommand& cmd) {
  for (const Row& row : rows) {
    if (row.word == cmd.word) {
      auto r = row.run(driver, cmd);
      DriverResult out;
      out.publish = row.publish;
      out.error = std::move(r.error);
      out.data = std::move(r.body);
      return out;
    }
  }
  DriverResult unknown;
  unknown.known = false;
  return unknown;
}

// The most channels a channel list keeps (a recorder has a few hundred at most); the rest of a longer list is
// dropped when it is decoded, and the query that read it says so in one log line (LogDroppedChannels).
inline constexpr size_t kMaxNvrChannels = 512;
void LogDroppedChannels(size_t listed);

// After a full state query: stamps the NVR record with the current time and returns its JSON form (and, when
// `copy` is given, the record as it was stamped).
std::string StampedNVRDataJson(models::NVRData* copy = nullptr);

// Reporting seams shared by the frame and the drivers: the backend state notifications. They go to pack_notif
// unless a test records them.
void NotifyNvr(int state, const std::string& msg);
void NotifyCctv(int state, const std::string& msg);

}  // namespace pack_nvr
