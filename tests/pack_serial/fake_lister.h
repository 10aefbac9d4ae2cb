// A port list handed to the serial port lookup instead of the platform's.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "pack_serial/port.h"

namespace support {

class FakeLister final : public pack_serial::PortLister {
 public:
  std::vector<pack_serial::PortDetail> detailed;
  std::string detailedError;  // non-empty: the detailed list fails with it
  std::vector<std::string> names;
  std::string namesError;

  bool DetailedList(std::vector<pack_serial::PortDetail>& out, std::string& error) override {
    std::lock_guard lock(mu_);
    if (!detailedError.empty()) {
      error = detailedError;
      return false;
    }
    out = detailed;
    return true;
  }
  bool NameList(std::vector<std::string>& out, std::string& error) override {
    std::lock_guard lock(mu_);
    if (!namesError.empty()) {
      error = namesError;
      return false;
    }
    out = names;
    return true;
  }

 private:
  std::mutex mu_;
};

// A USB port with a vendor id, and a plain one.
inline pack_serial::PortDetail UsbPort(const std::string& name, const std::string& vid, const std::string& pid = "ea60",
                                       const std::string& product = "") {
  return {name, product, true, vid, pid, "SN-" + vid};
}
inline pack_serial::PortDetail PlainPort(const std::string& name) { return {name, "", false, "", "", ""}; }

}  // namespace support
