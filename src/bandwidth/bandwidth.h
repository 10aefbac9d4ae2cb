// The bandwidth report: checks that a network interface exists (`ip link show`), reads its traffic statistics
// from vnstat's JSON output, keeps the members of models::NetworkInfo and wraps them in a small JSON reply.
//
// Both programs run from argument lists, never through a shell, so an interface name with shell characters is
// only ever one argument. Each run is bounded in time and in the output kept (Limits).
//
// Threads: UpdateBandwidth and interfaceExists run on the task-command thread of the dispatcher (several may run
// at once; they share nothing but the limits). SetLimits is for tests and start-up, before any report runs.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "models/network_model.h"

namespace bandwidth {

struct Limits {
  // `ip link show` answers at once; a hung one is killed after this.
  std::chrono::milliseconds ipTimeout{10'000};
  // vnstat reads its database; a hung one (a locked database) is killed after this.
  std::chrono::milliseconds vnstatTimeout{30'000};
  // vnstat's JSON for one interface is tens of KiB; more than this is not read and ends in the unmarshal failure.
  size_t vnstatOutputCap = 4 << 20;
  // Bytes of ip's output kept (it is only printed and searched for "does not exist").
  size_t ipOutputCap = 64 << 10;
};
void SetLimits(const Limits& limits);
Limits GetLimits();

// The reply text of the report; `error` is always set to "" (failures are carried in the reply). A failed
// interface check (ip missing, for instance) gives an empty text.
std::string UpdateBandwidth(const std::string& interfaceName, std::string& error);
// The same, for the dispatcher's hook.
std::string UpdateBandwidth(const std::string& interfaceName);

// True when `ip link show <name>` succeeds. An empty name, or ip saying the device "does not exist", is false with
// no error; any other failure is false with the run error in `error`.
bool interfaceExists(const std::string& interfaceName, std::string& error);

// Reads vnstat's JSON into the record; "" or the error text ("unexpected end of JSON input", a syntax error, or
// "json: cannot unmarshal ..." for a member of the wrong kind).
std::string DecodeNetworkInfo(std::string_view text, models::NetworkInfo& out);
// The compact JSON of the record; false with the reason in `error` when it cannot be written.
bool EncodeNetworkInfo(const models::NetworkInfo& info, std::string& out, std::string& error);

// The two reply forms (the failure message is escaped as a JSON text).
std::string SuccessReply(const std::string& dataJSON);
std::string FailureReply(const std::string& message);

}  // namespace bandwidth
