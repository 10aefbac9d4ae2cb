// The UPS monitor's report outputs.
#include "pack_ups/report.h"

#include <mutex>
#include <utility>

#include "pack_notif/notifications.h"
#include "varmq/var.h"

namespace pack_ups {
namespace {

std::mutex g_mu;
Outputs g_outputs;  // guarded by g_mu

// Returns a copy so that no callback runs under g_mu; one that called SetOutputs would otherwise
// deadlock.
Outputs current() {
  std::lock_guard lock(g_mu);
  return g_outputs;
}

}  // namespace

void SetOutputs(Outputs outputs) {
  std::lock_guard lock(g_mu);
  g_outputs = std::move(outputs);
}

void NotifyUps(const std::string& msg, int state, const std::string& q1, const std::string& batteryLevel) {
  const Outputs o = current();
  // Each member is tested on its own, so a recorder for notifications alone leaves publications
  // going to varmq.
  if (o.notifyUps) {
    o.notifyUps(msg, state, q1, batteryLevel);
    return;
  }
  pack_notif::SendNotif_Ups(msg, state, q1, batteryLevel);
}

void PublishNow() {
  const Outputs o = current();
  if (o.publishForce) {
    o.publishForce();
    return;
  }
  varmq::MyMQ_PublishDataForce();
}

}  // namespace pack_ups
