// Where the UPS monitor's reports go: the backend notification of the UPS state and the forced publication of the
// status record. Both default to the real operations (pack_notif, varmq); tests install recorders.
// Any thread may call these; the outputs are copied under a lock and called without it.
#pragma once

#include <functional>
#include <string>

namespace pack_ups {

struct Outputs {
  // (message, state 0/1, Q1 text, battery level) -> pack_notif::SendNotif_Ups
  std::function<void(const std::string&, int, const std::string&, const std::string&)> notifyUps;
  // -> varmq::MyMQ_PublishDataForce
  std::function<void()> publishForce;
};

// Replaces the outputs; a member left empty falls back to the real operation.
void SetOutputs(Outputs outputs);

void NotifyUps(const std::string& msg, int state, const std::string& q1, const std::string& batteryLevel);
void PublishNow();

}  // namespace pack_ups
