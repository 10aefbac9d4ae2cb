// Random (version 4) UUIDs for the recording searches. Any thread may call.
#pragma once

#include <string>

namespace handler {

// A random UUID in its 36-character text form with lower-case hexadecimal digits, from the kernel's random
// source; printed on standard output as "Generated UUID:" and the UUID.
std::string GenerateUUID();

}  // namespace handler
