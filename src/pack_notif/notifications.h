// State notifications to the backend: each is sent only when the state differs from the last one the backend
// accepted (the reported states live in the run-state of the status model) and only while the MQTT link is up.
// SendNotif_Ctl sends in the caller's thread; PostNotif_Ctl and the other three queue the notification for one
// worker thread ("qv-notif", running only while notifications wait) and return at once. The queue keeps the newest
// notification of each kind, so a state that a later one supersedes before it was sent is never sent.
#pragma once

#include <string>

namespace pack_notif {

void SendNotif_Ctl(int state);
// SendNotif_Ctl(state) on the notification worker (the controller statistics report after every cycle): queued
// only when it is due (the link is up, the backend has not accepted that state yet); a failure is printed as
// SendNotif_Ctl prints it.
void PostNotif_Ctl(int state);
void SendNotif_Ups(const std::string& msg, int state, const std::string& q1, const std::string& batteryLevel);
void SendNotif_Cctv(int state, const std::string& msg);
void SendNotif_Nvr(int state, const std::string& msg);

// Waits until the queue is empty and the worker has ended (tests and orderly checks).
void WaitForPendingNotifications();

}  // namespace pack_notif
