// What the link and the control-message half of package broker share. Package-internal.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "broker/mqtt.h"
#include "broker/seams.h"

namespace broker {

// Notes a publication of this program on the command topic, so that its copy coming back from the broker is
// recognised as an echo (bounded memory: the most recent few, for a minute).
void RememberOwnPublication(const std::string& topic, std::string_view payload);

// Counts a dropped item and says whether a log line is due: the first drop, then at most one line a second, so
// a flood cannot flood the log as well. `total` receives the number dropped so far. Any thread.
class DropCounter {
 public:
  bool Count(uint64_t& total);

 private:
  std::mutex mu_;
  uint64_t dropped_ = 0;                          // guarded by mu_
  std::chrono::steady_clock::time_point last_{};  // guarded by mu_
};

}  // namespace broker
