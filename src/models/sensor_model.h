// A sensor reading of the site microcontroller ("sensors" holds exactly two).
#pragma once

#include <string>

namespace models {

struct SensorItem {
  std::string Name;   // "name"
  std::string Value;  // "value"
};

}  // namespace models
