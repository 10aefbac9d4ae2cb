// The SPC driver's command table: each command word and the client query or capture that serves it, the driver's
// factory and its executor. The one file of the family that knows both the client and the captures.
#include <memory>
#include <optional>
#include <string>

#include "pack_nvr/spc/captures.h"
#include "pack_nvr/spc/client.h"

namespace pack_nvr {
namespace {

const CommandRow<SpcDriver> kCommands[] = {
    {"get_nvr_info", [](SpcDriver& d, const NvrCommand&) { return d.spcGetNVRInfo(); }},
    {"get_device_info", [](SpcDriver& d, const NvrCommand&) { return d.spcGetDeviceInfo(); }},
    {"get_storage_info", [](SpcDriver& d, const NvrCommand&) { return d.spcGetStorageInfo(); }},
    {"get_system_time", [](SpcDriver& d, const NvrCommand&) { return d.spcGetSystemConfigDateTime(); }},
    {"get_ntp", [](SpcDriver& d, const NvrCommand&) { return d.spcGetSystemConfigNTP(); }},
    {"set_ntp",
     [](SpcDriver& d, const NvrCommand& cmd) {
       if (std::string err = d.spcSetSystemConfigNTP(cmd.ctx); !err.empty()) {
         return Result{"", err};
       }
       if (Result ntp = d.spcGetSystemConfigNTP(); !ntp.ok()) {
         return ntp;
       }
       return d.spcGetSystemConfigDateTime();
     }},
    {"get_snapshot", [](SpcDriver& d, const NvrCommand& cmd) { return spcCmdSnapShot(d, cmd); }},
    {"get_record", [](SpcDriver& d, const NvrCommand& cmd) { return spcCmdRecord(d, cmd); }},
};

}  // namespace

std::unique_ptr<Driver> NewSpcDriver(const NvrSettings& settings) { return std::make_unique<SpcDriver>(settings); }

std::optional<Result> SpcDriver::Execute(const NvrCommand& cmd) {
  hold();
  std::optional<Result> r = RunCommandRow(*this, kCommands, cmd);
  EndRequests();  // the reply's publication and the notifications need no login value
  return r;
}

}  // namespace pack_nvr
