// The Huawei driver's command table: each command word and the client query or capture that serves it, the driver's
// factory and its executor. The one file of the family that knows both the client and the captures.
#include <memory>
#include <optional>

#include "helpers/log.h"
#include "helpers/peer_text.h"
#include "pack_nvr/huawei/captures.h"
#include "pack_nvr/huawei/client.h"

namespace pack_nvr {
namespace {

const CommandRow<HuaweiDriver> kCommands[] = {
    {"get_nvr_info", [](HuaweiDriver& d, const NvrCommand&) { return d.hwGetNVRInfo(); }},
    {"get_device_info", [](HuaweiDriver& d, const NvrCommand&) { return d.getDeviceInfo(); }},
    {"get_storage_info", [](HuaweiDriver& d, const NvrCommand&) { return d.hwGetStorageInfo(); }},
    {"get_system_time", [](HuaweiDriver& d, const NvrCommand&) { return d.hwGetSystemConfigDateTime(); }},
    {"set_system_time",
     [](HuaweiDriver& d, const NvrCommand& cmd) {
       if (Result set = d.hwSetSystemConfigDateTime(cmd.ctx); !set.ok()) {
         QLOG("Error set system time", helpers::PeerText(set.error));
       }
       Result r = d.hwGetSystemConfigDateTime();
       if (!r.ok()) {
         QLOG("Error get system time", helpers::PeerText(r.error));
       }
       return r;
     }},
    {"get_ntp", [](HuaweiDriver& d, const NvrCommand&) { return d.hwGetSystemConfigNTP(); }},
    {"set_ntp",
     [](HuaweiDriver& d, const NvrCommand& cmd) {
       d.hwSetSystemConfigNTP(cmd.ctx);
       return d.hwGetSystemConfigNTP();
     }},
    {"get_snapshot", [](HuaweiDriver& d, const NvrCommand& cmd) { return hwCmdSnapShot(d, cmd); }},
    {"get_record", [](HuaweiDriver& d, const NvrCommand& cmd) { return hwCmdRecord(d, cmd); }},
    {"get_date_distribution", [](HuaweiDriver& d, const NvrCommand&) { return hwGetDateDistribution(d); }},
};

}  // namespace

std::unique_ptr<Driver> NewHuaweiDriver(const NvrSettings& settings) {
  return std::make_unique<HuaweiDriver>(settings);
}

std::optional<Result> HuaweiDriver::Execute(const NvrCommand& cmd) { return RunCommandRow(*this, kCommands, cmd); }

}  // namespace pack_nvr
