// The interface every NVR family's driver implements, and what the frame hands it. The frame (frame.cpp) owns the
// procedure around a command (login, argument parse, dispatch, envelope, publication by the word's rule, state
// notifications, the disk rule); a driver only talks to its NVR. Each family lives in a folder of its own
// (hikvision/, huawei/, spc/): its client (the Driver, its requests and state queries), the records of its answers,
// its captures, and its command table (commands.cpp, the one file that knows both client and captures). Adding a
// family means one new folder and one row in the family table of frame.cpp.
//
// Threads: the frame creates one driver object per command, on the thread that runs the command (a poll task or a
// task-command thread), and drops it when the command ends. State a driver keeps across commands (login cookies,
// the disk-fault flag) is its own, guarded by its own lock or atomic.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/command_context.h"
#include "helpers/result.h"
#include "models/global_var.h"

namespace pack_nvr {

// What a recorder request, a state query or a command operation gives back: the answer or why it failed.
using helpers::Result;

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

class Driver {
 public:
  virtual ~Driver() = default;
  // Logs in (and whatever must follow a login for this family); "" or the error text.
  virtual std::string Login() = 0;
  // Runs the operation of one command word, "get_nvr_info" (the full state query) included: the envelope's data
  // (JSON or the NVR's raw answer; "" becomes {}) or the error. Nothing when the family has no operation for it.
  virtual std::optional<Result> Execute(const NvrCommand& cmd) = 0;
  // The family's disk-fault flag as the last storage query left it (families without one: false).
  virtual bool DiskFault() const { return false; }
};

using DriverFactory = std::unique_ptr<Driver> (*)(const NvrSettings& settings);

// The drivers' factories, one per family (in its commands.cpp).
std::unique_ptr<Driver> NewHikvisionDriver(const NvrSettings& settings);
std::unique_ptr<Driver> NewHuaweiDriver(const NvrSettings& settings);
std::unique_ptr<Driver> NewSpcDriver(const NvrSettings& settings);

// One row of a family's command table: the word and the operation that serves it.
template <class D>
struct CommandRow {
  std::string_view word;
  Result (*run)(D& driver, const NvrCommand& cmd);
};

// Runs the row of `rows` named by the command's word; nothing for a word the table lacks.
template <class D, size_t N>
std::optional<Result> RunCommandRow(D& driver, const CommandRow<D> (&rows)[N], const NvrCommand& cmd) {
  for (const CommandRow<D>& row : rows) {
    if (row.word == cmd.word) {
      return row.run(driver, cmd);
    }
  }
  return std::nullopt;
}

// The most channels a channel list keeps (a recorder has a few hundred at most); the rest of a longer list is
// dropped when it is decoded, and the query that read it says so in one log line (LogDroppedChannels).
inline constexpr size_t kMaxNvrChannels = 512;
void LogDroppedChannels(size_t listed);

// After a full state query: stamps the NVR record with the current time and returns its JSON form (and, when
// `copy` is given, the record as it was stamped).
std::string StampedNVRDataJson(models::NVRData* copy = nullptr);

// The backend state notifications of the recorder and its cameras, shared by the frame and the drivers (through
// the StateReports seam, pack_nvr/seams.h).
void NotifyNvr(int state, const std::string& msg);
void NotifyCctv(int state, const std::string& msg);

}  // namespace pack_nvr
