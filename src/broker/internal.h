// What the link and the control-message half of package broker share. Package-internal.
#pragma once

#include <string>
#include <string_view>

#include "broker/mqtt.h"

namespace broker {

// A copy of the hooks main set.
ControlHooks Hooks();

// Notes a publication of this program on the command topic, so that its copy coming back from the broker is
// recognised as an echo (bounded memory: the most recent few, for a minute).
void RememberOwnPublication(const std::string& topic, std::string_view payload);

// Clears the repeat filter, the echo memory and the hooks (tests).
void ResetControlForTest();

}  // namespace broker
