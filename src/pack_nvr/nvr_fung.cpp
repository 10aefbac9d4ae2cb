// The NVR driver frame. No driver is registered yet: every family is unknown.
#include "pack_nvr/nvr_fung.h"

#include "helpers/log.h"

namespace pack_nvr {

std::string GetNVR_Exec(const std::string& /*word*/, const std::string& /*text*/, bool /*blPubNow*/) {
  helpers::Println("Unknown NVR Type");
  return "";
}

}  // namespace pack_nvr
