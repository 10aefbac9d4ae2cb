// State notifications: compare with the last state the backend accepted, send the JSON body, and record the state
// once the backend has taken it. UPS, NVR and camera notifications go out from short tasks of their own so a slow
// backend never holds up a monitor; every request is bounded by the backend client's time-outs.
#include "pack_notif/notif_fung.h"

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "api/api.h"
#include "encoding/json_writer.h"
#include "helpers/any.h"
#include "helpers/log.h"
#include "models/global_var.h"
#include "setting/config.h"

namespace pack_notif {
namespace {

enum class Kind { Ctl, Ups, Nvr, Cctv };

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

// Notification tasks in flight, so tests (and an orderly check) can wait for them.
std::mutex g_pending_mutex;
std::condition_variable g_pending_cv;
size_t g_pending = 0;  // guarded by g_pending_mutex

void startTask(std::function<void()> body) {
  {
    std::lock_guard lock(g_pending_mutex);
    ++g_pending;
  }
  try {
    std::thread([body = std::move(body)]() mutable {
      {
        // Everything the task holds is released before it counts itself done.
        const std::function<void()> run = std::move(body);
        helpers::RecoverFromPanic(run);
      }
      std::lock_guard lock(g_pending_mutex);
      if (--g_pending == 0) {
        g_pending_cv.notify_all();
      }
    }).detach();
  } catch (const std::system_error& e) {
    // No thread could be started: the notification is dropped like a failed send and retried on the next call.
    QLOG("Error Update Status: ", e.what());
    std::lock_guard lock(g_pending_mutex);
    if (--g_pending == 0) {
      g_pending_cv.notify_all();
    }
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

using Endpoint = api::Result (*)(const std::string& mid, const std::string& body);

void sendInTask(Kind kind, int state, std::string body, Endpoint endpoint, std::function<void()> onSuccess) {
  std::string mid = setting::Config().GetString("local.mac-id");
  startTask([kind, state, body = std::move(body), mid = std::move(mid), endpoint, onSuccess = std::move(onSuccess)] {
    const api::Result r = endpoint(mid, body);
    if (!r.ok()) {
      QLOG("Error Update Status: ", r.error);
      return;
    }
    if (onSuccess) {
      onSuccess();
    }
    markReported(kind, state);
  });
}

}  // namespace

bool CtlNotifDue(int state) { return shouldSend(Kind::Ctl, state); }

void SendNotif_Ctl(int state) {
  if (!shouldSend(Kind::Ctl, state)) {
    return;
  }
  const std::string mid = setting::Config().GetString("local.mac-id");
  const api::Result r = api::UpdateStatusMicro(mid, msgStateBody("", "status_microcontroller", state));
  if (!r.ok()) {
    helpers::Println("Error Update Status: ", r.error);
    return;
  }
  markReported(Kind::Ctl, state);
}

void SendNotif_Ups(const std::string& msg, int state, const std::string& q1, const std::string& batteryLevel) {
  if (!shouldSend(Kind::Ups, state)) {
    return;
  }
  encoding::JsonWriter w(encoding::TextEscaping::Minimal);
  w.BeginObject();
  w.Field("msg", msg);
  w.Field("status_ups", state);
  w.Field("q1", q1);
  w.Field("battery_level", batteryLevel);
  w.EndObject();
  sendInTask(Kind::Ups, state, w.Take(), api::UpdateStatusNotif,
             [msg, state, q1, batteryLevel] { QLOG("UPS Data Changed: ", msg, state, q1, batteryLevel); });
}

void SendNotif_Cctv(int state, const std::string& msg) {
  if (!shouldSend(Kind::Cctv, state)) {
    return;
  }
  sendInTask(Kind::Cctv, state, msgStateBody(msg, "status_cctv", state), api::UpdateStatusCctv, nullptr);
}

void SendNotif_Nvr(int state, const std::string& msg) {
  if (!shouldSend(Kind::Nvr, state)) {
    return;
  }
  sendInTask(Kind::Nvr, state, msgStateBody(msg, "status_nvr", state), api::UpdateStatusNvrOnly, nullptr);
}

void WaitForPendingNotifications() {
  std::unique_lock lock(g_pending_mutex);
  g_pending_cv.wait(lock, [] { return g_pending == 0; });
}

}  // namespace pack_notif
