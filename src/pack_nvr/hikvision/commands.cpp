// The Hikvision driver's command table (also family "gsb"): each command word and the client query or capture that
// serves it, the driver's factory and its executor. The one file of the family that knows both the client and the
// captures.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "helpers/fields.h"
#include "pack_nvr/hikvision/captures.h"
#include "pack_nvr/hikvision/client.h"

namespace pack_nvr {
namespace {

const CommandRow<HikvisionDriver> kCommands[] = {
    {"get_nvr_info", [](HikvisionDriver& d, const NvrCommand&) { return d.hkGetNVRInfo(); }},
    {"get_device_info", [](HikvisionDriver& d, const NvrCommand&) { return d.hkGetDeviceInfo(); }},
    {"get_storage_info", [](HikvisionDriver& d, const NvrCommand&) { return d.hkGetStorageInfo(); }},
    {"get_system_time", [](HikvisionDriver& d, const NvrCommand&) { return d.hkGetSystemConfigDateTime(); }},
    {"set_system_time",
     [](HikvisionDriver& d, const NvrCommand& cmd) {
       d.hkSetSystemConfigDateTime(cmd.ctx);
       return d.hkGetSystemConfigDateTime();
     }},
    {"get_ntp", [](HikvisionDriver& d, const NvrCommand&) { return d.hkGetSystemConfigNTP(); }},
    {"set_ntp",
     [](HikvisionDriver& d, const NvrCommand& cmd) {
       const std::vector<std::string> el = helpers::SplitFieldsCopied(cmd.text);
       const std::string enable = el.size() > 1 ? el[1] : "";
       const std::string host = el.size() > 2 ? el[2] : "";
       // The port and interval are fixed; the command's own values are not used.
       d.hkSetSystemConfigNTP(enable, host, "123", 60);
       return d.hkGetSystemConfigNTP();
     }},
    {"get_snapshot", [](HikvisionDriver& d, const NvrCommand& cmd) { return hkCmdSnapShot(d, cmd); }},
    {"get_record", [](HikvisionDriver& d, const NvrCommand& cmd) { return hkCmdRecord(d, cmd); }},
    {"get_content_search", [](HikvisionDriver& d, const NvrCommand& cmd) { return hkGetContentSearch(d, cmd); }},
    {"get_date_distribution", [](HikvisionDriver& d, const NvrCommand&) { return hkGetDateDistribution(d); }},
};

}  // namespace

std::unique_ptr<Driver> NewHikvisionDriver(const NvrSettings& settings) {
  return std::make_unique<HikvisionDriver>(settings);
}

std::optional<Result> HikvisionDriver::Execute(const NvrCommand& cmd) { return RunCommandRow(*this, kCommands, cmd); }

}  // namespace pack_nvr
