// The publish operations every package uses to put something on MQTT, the derived MQTT settings, and the
// publish window. The MQTT link (package broker) registers its client here at start-up; this package never
// includes broker. All operations may be called from any thread.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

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

}  // namespace varmq
