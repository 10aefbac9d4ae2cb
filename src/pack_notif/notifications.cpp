// State notifications: compare with the last state the backend accepted, send the JSON body, and record the state
// once the backend has taken it. UPS, NVR and camera notifications and the controller statistics' report go out
// through one worker (qv-notif) so a slow backend never holds up a monitor; every request is bounded by the backend
// client's time-outs and deadline.
#include "pack_notif/notifications.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "api/api.h"
#include "encoding/json_writer.h"
#include "helpers/any.h"
#include "helpers/clock.h"
#include "helpers/log.h"
#include "helpers/peer_text.h"
#include "helpers/thread_name.h"
#include "models/global_var.h"
#include "models/site_record.h"
#include "setting/config.h"

namespace pack_notif {
namespace {

enum class Kind { Ctl, Ups, Nvr, Cctv };

// How the site page names each kind.
const char* kindName(Kind k) {
  static constexpr const char* kNames[] = {"controller", "UPS", "recorder", "cameras"};
  return kNames[static_cast<int>(k)];
}

int& reported(models::HeadStatus& h, Kind k) {
  switch (k) {
    case Kind::Ctl:
      return h.Ctl;
    case Kind::Ups:
      return h.Ups;
    case Kind::Nvr:
      return h.Nvr;
    case Kind::Cctv:
      break;
  }
  return h.Cctv;
}

// True when the link is up and the state differs from the one the backend last accepted.
bool shouldSend(Kind k, int state) {
  return models::State().With(
      [&](models::Shared& s) { return s.My_HeadStatus.MqttConnected && reported(s.My_HeadStatus, k) != state; });
}

void markReported(Kind k, int state) {
  models::State().With([&](models::Shared& s) { reported(s.My_HeadStatus, k) = state; });
}

using Endpoint = api::Result (*)(const std::string& mid, const std::string& body);

// One notification waiting for the worker.
struct Pending {
  Kind kind;
  int state;
  std::string msg;  // as the body carries it
  std::string mid;
  std::string body;
  Endpoint endpoint;
  std::function<void()> onSuccess;  // runs before the state is recorded as reported
};

// Queued notifications go out through one worker thread, started when the first one is queued and
// ended when the queue is empty (notifications are rare: a state change, not a poll). The queue holds at most one
// notification per kind: a newer one of the same kind replaces the one still waiting, whose state it supersedes,
// so the queue is bounded and a caller never waits for the backend or for room.
struct Outbox {
  std::mutex mu;
  std::condition_variable idle;
  std::deque<Pending> queue;   // at most one per kind, oldest first; guarded by mu
  bool workerRunning = false;  // guarded by mu
};

Outbox& outbox() {
  static auto* o = new Outbox();  // never destroyed: a worker may still run while the process exits
  return *o;
}

void send(const Pending& p) {
  // A notification queued behind one of the same state that the backend has since accepted is a duplicate.
  const bool due =
      models::State().With([&](models::Shared& s) { return reported(s.My_HeadStatus, p.kind) != p.state; });
  if (!due) {
    return;
  }
  const api::Result r = p.endpoint(p.mid, p.body);
  models::Site().Notification(kindName(p.kind), p.state, p.msg, helpers::PeerText(r.error), helpers::Now());
  if (!r.ok()) {
    // The controller's failures are printed, wherever it is sent from; the others are logged.
    if (p.kind == Kind::Ctl) {
      helpers::Println("Error Update Status: ", helpers::PeerText(r.error));
    } else {
      QLOG("Error Update Status: ", helpers::PeerText(r.error));
    }
    return;
  }
  if (p.onSuccess) {
    p.onSuccess();
  }
  markReported(p.kind, p.state);
}

void workerLoop() {
  helpers::NameThisThread("qv-notif");
  Outbox& o = outbox();
  for (;;) {
    std::optional<Pending> next;
    {
      std::lock_guard lock(o.mu);
      if (o.queue.empty()) {
        o.workerRunning = false;
        o.idle.notify_all();
        return;
      }
      next.emplace(std::move(o.queue.front()));
      o.queue.pop_front();
    }
    helpers::RecoverFromPanic([&] { send(*next); });
  }
}

void enqueue(Pending p) {
  Outbox& o = outbox();
  std::lock_guard lock(o.mu);
  const auto same = std::find_if(o.queue.begin(), o.queue.end(), [&](const Pending& q) { return q.kind == p.kind; });
  if (same != o.queue.end()) {
    *same = std::move(p);
  } else {
    o.queue.push_back(std::move(p));
  }
  if (o.workerRunning) {
    return;
  }
  try {
    std::thread(workerLoop).detach();
    o.workerRunning = true;
  } catch (const std::system_error& e) {
    // No thread could be started: the waiting notifications are dropped like failed sends; the reported states
    // are unchanged, so the next call of each kind tries again.
    o.queue.clear();
    o.idle.notify_all();
    QLOG("Error Update Status: ", e.what());
  }
}

std::string msgStateBody(const std::string& msg, const char* stateKey, int state) {
  encoding::JsonWriter w(encoding::TextEscaping::Minimal);
  w.BeginObject();
  w.Field("msg", msg);
  w.Field(stateKey, state);
  w.EndObject();
  return w.Take();
}

// Removes the notification of that kind still waiting in the queue (not one already being sent).
void withdraw(Kind kind) {
  Outbox& o = outbox();
  std::lock_guard lock(o.mu);
  std::erase_if(o.queue, [&](const Pending& q) { return q.kind == kind; });
}

// True when a notification of this state is to be sent. A state the backend already holds makes a notification
// of that kind still waiting in the queue stale (it would report a state that is no longer the device's): it is
// withdrawn.
bool dueFromWorker(Kind kind, int state) {
  bool linkUp = false;
  bool differs = false;
  models::State().With([&](models::Shared& s) {
    linkUp = s.My_HeadStatus.MqttConnected;
    differs = reported(s.My_HeadStatus, kind) != state;
  });
  if (linkUp && !differs) {
    withdraw(kind);
  }
  return linkUp && differs;
}

void sendInTask(Kind kind, int state, std::string msg, std::string body, Endpoint endpoint,
                std::function<void()> onSuccess) {
  enqueue(Pending{kind, state, std::move(msg), setting::Config().GetString("local.mac-id"), std::move(body), endpoint,
                  std::move(onSuccess)});
}

}  // namespace

void SendNotif_Ctl(int state) {
  if (!shouldSend(Kind::Ctl, state)) {
    return;
  }
  send(Pending{Kind::Ctl, state, "", setting::Config().GetString("local.mac-id"),
               msgStateBody("", "status_microcontroller", state), api::UpdateStatusMicro, nullptr});
}

void PostNotif_Ctl(int state) {
  if (!dueFromWorker(Kind::Ctl, state)) {
    return;
  }
  sendInTask(Kind::Ctl, state, "", msgStateBody("", "status_microcontroller", state), api::UpdateStatusMicro, nullptr);
}

void SendNotif_Ups(const std::string& msg, int state, const std::string& q1, const std::string& batteryLevel) {
  if (!dueFromWorker(Kind::Ups, state)) {
    return;
  }
  encoding::JsonWriter w(encoding::TextEscaping::Minimal);
  w.BeginObject();
  w.Field("msg", msg);
  w.Field("status_ups", state);
  w.Field("q1", q1);
  w.Field("battery_level", batteryLevel);
  w.EndObject();
  sendInTask(Kind::Ups, state, msg, w.Take(), api::UpdateStatusNotif, [msg, state, q1, batteryLevel] {
    QLOG("UPS Data Changed: ", msg, state, helpers::PeerText(q1), helpers::PeerText(batteryLevel));
  });
}

void SendNotif_Cctv(int state, const std::string& msg) {
  if (!dueFromWorker(Kind::Cctv, state)) {
    return;
  }
  sendInTask(Kind::Cctv, state, msg, msgStateBody(msg, "status_cctv", state), api::UpdateStatusCctv, nullptr);
}

void SendNotif_Nvr(int state, const std::string& msg) {
  if (!dueFromWorker(Kind::Nvr, state)) {
    return;
  }
  sendInTask(Kind::Nvr, state, msg, msgStateBody(msg, "status_nvr", state), api::UpdateStatusNvrOnly, nullptr);
}

void WaitForPendingNotifications() {
  Outbox& o = outbox();
  std::unique_lock lock(o.mu);
  o.idle.wait(lock, [&] { return !o.workerRunning && o.queue.empty(); });
}

}  // namespace pack_notif
