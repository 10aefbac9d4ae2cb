// Thread names: every thread the agent starts calls NameThisThread first, so that `top -H`, /proc/PID/task/*/comm
// and crash reports tell which task is which. Names are "qv-<role>", at most 15 bytes (the kernel's limit; longer
// names are cut).
#pragma once

#include <string_view>

namespace helpers {

void NameThisThread(std::string_view name);

}  // namespace helpers
