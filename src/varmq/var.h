// The publish operations every package uses to put something on MQTT, the derived MQTT settings, and the
// publish window. The MQTT link (package broker) registers its client here at start-up; this package never
// includes broker. All operations may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "helpers/clock.h"

namespace varmq {

// Derived once at start from the configuration (fields in this order).
struct MQTTConfig {
  std::string MacID;
  std::string MacName;
  std::string Host;
  int64_t Port = 0;
  std::string Username;
  std::string Password;
  std::string ClientID;
  std::string TopicCmd;
  std::string TopicSub;
  std::string TopicPub;
};

// A copy of the derived MQTT settings, and their one writer (the MQTT link, at start).
MQTTConfig GetMQTTConfig();
void SetMQTTConfig(const MQTTConfig& c);

// What the MQTT client reports for one publication.
struct PublishOutcome {
  enum class Kind { Completed, Timeout, Failed } kind = Kind::Completed;
  std::string error;  // for Failed
};

// The client behind the publish operations; the MQTT link registers the real one, tests may register a fake.
class Publisher {
 public:
  virtual ~Publisher() = default;
  // Publishes (not retained) and waits up to `wait` for the publication to complete.
  virtual PublishOutcome Publish(const std::string& topic, std::string_view payload, int qos,
                                 std::chrono::milliseconds wait) = 0;
};
void SetPublisher(std::shared_ptr<Publisher> p);

// Window-gated: "Publish is disabled" outside the publish window, else as KirimAja.
std::string MyMQ_Publish(const std::string& topic, std::string_view payload, int qos);
// The all_data record on the publish topic, QoS 0; window-gated.
std::string MyMQ_PublishData();
// The all_data record on the publish topic, QoS 0, whatever the window.
std::string MyMQ_PublishDataForce();
// Publishes and waits up to 3 s: "Publish to topic: T", "Error: Timeout Publish to topic: T", or
// "Error: E \n Publish to topic: T".
std::string KirimAja(const std::string& topic, std::string_view payload, int qos);
// Same behaviour as KirimAja.
std::string Direct_Publish(const std::string& topic, std::string_view payload, int qos);

// ---- The publish window ------------------------------------------------------------------------------------
// PublishMqttUntil and PublishCountResetStart live together under one lock of this package, so a reader never sees
// a half-written time and the publisher's "check count, publish, increment" never mixes with a control message.

// How long one opening keeps the window open.
inline constexpr std::chrono::seconds kWindowLength{300};

struct PublishWindow {
  helpers::TimePoint PublishMqttUntil{};  // the window is open while now is before it
  int64_t PublishCountResetStart = 0;     // publications since the window was last (re)opened or ran out
};

// A copy of both values, taken under the lock.
PublishWindow GetPublishWindow();
// True while `now` is before PublishMqttUntil.
bool IsPublishWindowOpen(helpers::TimePoint now);
// Sets PublishMqttUntil to now + 300 s; resetCount also sets PublishCountResetStart to 0 ("request_connection",
// "app-listen-start"); start-up and "app-listen" keep the count.
void OpenPublishWindow(helpers::TimePoint now, bool resetCount);
// Sets PublishMqttUntil as it is.
void SetPublishMqttUntil(helpers::TimePoint until);
// The publisher's step: returns the count before this publication and increments it, in one locked step.
int64_t TakePublishCount();
// The publisher's reset once the window has ended before `now` (only then): the count goes back to 0.
void ResetPublishCountIfEnded(helpers::TimePoint now);

// The gap after a publication, chosen from the count before it was incremented (2 s, 3 s, 15 s, 30 s).
helpers::Duration PublishInterval(int64_t countBefore);

}  // namespace varmq
