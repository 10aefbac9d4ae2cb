// A network namespace of the calling process's own, with its loopback interface up: as root directly, else inside a
// new user namespace (which needs a process of one thread: call it before any thread starts). What runs inside sees
// only its own loopback, so an agent that serves on every interface or reaches for a public address stays on this
// machine.
#pragma once

#include <string>

namespace support {

// "" once the process is in its own network namespace, or the failed step and its reason.
std::string EnterPrivateNetwork();

}  // namespace support
