// Records what the UPS monitor reports (backend notifications, forced publications) instead of sending it.
// Installed for the lifetime of the object; the real outputs come back afterwards.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "pack_ups/report.h"

namespace support {

struct UpsNotif {
  std::string msg;
  int state = 0;
  std::string q1;
  std::string battery;
  // Lets a test compare a whole notification at once, so no field can differ unnoticed.
  bool operator==(const UpsNotif&) const = default;
};

class UpsReports {
 public:
  UpsReports() {
    // The outputs are shared by the whole program, so keep one recorder alive at a time: a second
    // would take over the reports, and its end would also disconnect the first.
    pack_ups::SetOutputs({[this](const std::string& m, int s, const std::string& q, const std::string& b) {
                            std::lock_guard lock(mu_);
                            notifs_.push_back({m, s, q, b});
                            cv_.notify_all();
                          },
                          [this] {
                            std::lock_guard lock(mu_);
                            ++publishes_;
                            cv_.notify_all();
                          }});
  }
  ~UpsReports() { pack_ups::SetOutputs({}); }
  // The installed callbacks hold this object's address. A copy would record nothing, yet its
  // destructor would remove them.
  UpsReports(const UpsReports&) = delete;
  UpsReports& operator=(const UpsReports&) = delete;

  // Returns a copy, since reports may arrive from the countdown thread while the caller is still
  // reading.
  std::vector<UpsNotif> Notifs() {
    std::lock_guard lock(mu_);
    return notifs_;
  }
  int Publishes() {
    std::lock_guard lock(mu_);
    return publishes_;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    notifs_.clear();
    publishes_ = 0;
  }
  // Counts from the last Clear and returns at once if enough have already arrived. False means the
  // timeout ran out first.
  bool WaitForNotifs(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return notifs_.size() >= n; });
  }
  bool WaitForPublishes(int n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return publishes_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<UpsNotif> notifs_;  // guarded by mu_
  int publishes_ = 0;             // guarded by mu_
};

}  // namespace support
