// The publish operations, the derived MQTT settings and the publish window.
#include "varmq/var.h"

#include <mutex>

#include "helpers/log.h"
#include "helpers/peer_text.h"
#include "models/global_var.h"
#include "models/record_json.h"
#include "varmq/seams.h"

namespace varmq {
namespace {

// How long a publication may take before the caller gets the timeout text.
constexpr std::chrono::seconds kPublishWait{3};

// One mutex covers the settings, the client and the window. The functions below hold it only to
// copy or change fields, and release it before anything is published. It is not recursive, so code
// holding it must not call another function here that takes it.
struct VarState {
  std::mutex mu;
  MQTTConfig config;                     // guarded by mu
  std::shared_ptr<Publisher> publisher;  // guarded by mu
  PublishWindow window;                  // guarded by mu
};

VarState& state() {
  static auto* s = new VarState();  // never freed: publishing threads may outlive main's scope
  return *s;
}

// Returns its own shared reference, so KirimAja can wait for a publication without holding the
// lock, and the client stays alive even if SetPublisher replaces it meanwhile.
std::shared_ptr<Publisher> currentPublisher() {
  auto& s = state();
  std::lock_guard lock(s.mu);
  return s.publisher;
}

std::string publishTopic() {
  auto& s = state();
  std::lock_guard lock(s.mu);
  return s.config.TopicPub;
}

// Serialises the status record as all_data under the status-model lock; false with an error text on failure.
bool marshalAllData(std::string& out, std::string& err) {
  // The command name is written into the shared record itself and stays there afterwards. Encoding
  // happens under the same lock, so no other holder can change the record halfway; publishing
  // follows once the lock is released.
  const bool ok = models::State().With([&](models::Shared& sh) {
    sh.My_RespAllData.Cmd = "all_data";
    return models::EncodeAllData(sh.My_RespAllData, out);
  });
  if (!ok) {
    err = "json: unsupported value in the status record";
  }
  return ok;
}

std::string publishAllData() {
  std::string json;
  std::string err;
  if (!marshalAllData(json, err)) {
    helpers::Println(err);
    return "Error: Marshal data";
  }
  return KirimAja(publishTopic(), json, 0);
}

}  // namespace

MQTTConfig GetMQTTConfig() {
  auto& s = state();
  std::lock_guard lock(s.mu);
  return s.config;
}

void SetMQTTConfig(const MQTTConfig& c) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  s.config = c;
}

void SetPublisher(std::shared_ptr<Publisher> p) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  // If this drops the last reference, the old client is destroyed while mu is held, so a
  // Publisher's destructor must not call back into functions that take mu.
  s.publisher = std::move(p);
}

std::string KirimAja(const std::string& topic, std::string_view payload, int qos) {
  const auto pub = currentPublisher();
  PublishOutcome out;
  // A missing client is turned into a Failed outcome so that it shares the logging and text below:
  // "Error: MQTT client not created", then the topic.
  if (!pub) {
    out.kind = PublishOutcome::Kind::Failed;
    out.error = "MQTT client not created";
  } else {
    out = pub->Publish(topic, payload, qos, kPublishWait);
  }
  switch (out.kind) {
    case PublishOutcome::Kind::Timeout:
      return "Error: Timeout Publish to topic: " + topic;
    case PublishOutcome::Kind::Failed:
      QLOG("error :", helpers::PeerText(out.error));
      return "Error: " + out.error + " \n Publish to topic: " + topic;
    case PublishOutcome::Kind::Completed:
      break;
  }
  return "Publish to topic: " + topic;
}

std::string Direct_Publish(const std::string& topic, std::string_view payload, int qos) {
  return KirimAja(topic, payload, qos);
}

std::string MyMQ_Publish(const std::string& topic, std::string_view payload, int qos) {
  // The window is checked once, before sending; a publication already under way is not cut short
  // when the window ends.
  if (!IsPublishWindowOpen(helpers::Now())) {
    return "Publish is disabled";
  }
  return KirimAja(topic, payload, qos);
}

std::string MyMQ_PublishData() {
  if (!IsPublishWindowOpen(helpers::Now())) {
    return "Publish is disabled";
  }
  return publishAllData();
}

std::string MyMQ_PublishDataForce() { return publishAllData(); }

PublishWindow GetPublishWindow() {
  auto& s = state();
  std::lock_guard lock(s.mu);
  return s.window;
}

bool IsPublishWindowOpen(helpers::TimePoint now) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  // The end itself is outside the window: at exactly PublishMqttUntil it is closed.
  return now < s.window.PublishMqttUntil;
}

void OpenPublishWindow(helpers::TimePoint now, bool resetCount) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  // The end is set afresh, not added to: opening at 0 s and again at 100 s closes at 400 s, not
  // 600 s.
  s.window.PublishMqttUntil = now + kWindowLength;
  if (resetCount) {
    s.window.PublishCountResetStart = 0;
  }
}

void SetPublishMqttUntil(helpers::TimePoint until) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  s.window.PublishMqttUntil = until;
}

int64_t TakePublishCount() {
  auto& s = state();
  std::lock_guard lock(s.mu);
  // The post-increment hands back the old value: the first call after a reset returns 0 and leaves
  // 1, which fits the count PublishInterval expects.
  return s.window.PublishCountResetStart++;
}

void ResetPublishCountIfEnded(helpers::TimePoint now) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  // Strictly less, so at the exact end the count is still kept although the window is already
  // closed.
  if (s.window.PublishMqttUntil < now) {
    s.window.PublishCountResetStart = 0;
  }
}

helpers::Duration PublishInterval(int64_t countBefore) {
  // Counts 0 to 4 give 2 s, 5 to 9 give 3 s, 10 to 14 give 15 s and later ones 30 s. The first
  // fifteen gaps thus add up to 10 + 15 + 75 = 100 s.
  if (countBefore < 5) {
    return std::chrono::seconds(2);
  }
  if (countBefore < 10) {
    return std::chrono::seconds(3);
  }
  if (countBefore < 15) {
    return std::chrono::seconds(15);
  }
  return std::chrono::seconds(30);
}

void ResetForTest() {
  auto& s = state();
  std::lock_guard lock(s.mu);
  s.config = MQTTConfig{};
  s.publisher.reset();
  s.window = PublishWindow{};
}

}  // namespace varmq
