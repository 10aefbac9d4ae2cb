// A moment that may be unset, like the zero time of the status record ("0001-01-01T00:00:00Z" when unset).
#pragma once

#include <chrono>

namespace models {

struct Time {
  std::chrono::system_clock::time_point tp{};
  bool set = false;

  static Time At(std::chrono::system_clock::time_point t) { return Time{t, true}; }
  bool IsZero() const { return !set; }
  bool operator==(const Time&) const = default;
};

}  // namespace models
