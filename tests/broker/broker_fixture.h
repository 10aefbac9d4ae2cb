// What the link tests share: a fixture that starts each test from a clean link with recording hooks, a second
// MQTT client that watches and publishes (plain or over TLS), and a bounded wait for a condition.
#pragma once

#include <fcntl.h>
#include <mqtt/async_client.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "broker/mqtt.h"
#include "broker/seams.h"
#include "helpers/log.h"
#include "models/global_var.h"
#include "pack_nvr/dispatcher.h"
#include "pack_nvr/seams.h"
#include "setting/config.h"
#include "support/temp_dir.h"
#include "varmq/seams.h"
#include "varmq/var.h"

namespace brokertest {

using namespace std::chrono_literals;

class Watcher {
 public:
  explicit Watcher(const std::string& uri, std::optional<mqtt::ssl_options> ssl = std::nullopt)
      : client_(uri, "watcher-" + std::to_string(::getpid()) + "-" + std::to_string(++count_)) {
    client_.start_consuming();
    auto b = mqtt::connect_options_builder().clean_session(true);
    if (ssl) {
      b.ssl(*ssl);
    }
    Keep(client_.connect(b.finalize()))->wait();
  }
  ~Watcher() {
    try {
      Keep(client_.disconnect())->wait_for(2s);
    } catch (const mqtt::exception&) {
    }
  }
  void Subscribe(const std::string& topic) { Keep(client_.subscribe(topic, 1))->wait(); }
  void Publish(const std::string& topic, const std::string& payload) {
    Keep(client_.publish(topic, payload.data(), payload.size(), 1, false))->wait();
  }
  // The next message within the time-out, or nullptr.
  mqtt::const_message_ptr Next(std::chrono::milliseconds timeout = 10s) {
    mqtt::const_message_ptr m;
    client_.try_consume_message_for(&m, timeout);
    return m;
  }

 private:
  // Paho may still touch a token just after its waiter wakes: every token outlives the client.
  template <typename T>
  T Keep(T tok) {
    tokens_.push_back(tok);
    return tok;
  }
  static inline int count_ = 0;
  std::vector<mqtt::token_ptr> tokens_;
  mqtt::async_client client_;
};

template <typename F>
bool WaitFor(F&& cond, std::chrono::milliseconds timeout = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) {
      return true;
    }
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

// Points the link at one broker, with the default topics and no credentials.
inline void ConfigureFor(const std::string& host, int port, const std::string& macId,
                         const std::string& root = "telvo/quorvex") {
  auto& c = setting::Config();
  c.Set("mqtt.server", host);
  c.Set("mqtt.port", int64_t{port});
  c.Set("mqtt.username", "");
  c.Set("mqtt.password", "");
  c.Set("local.mac-id", macId);
  c.Set("mqtt.topic.root", root);
  c.Set("mqtt.topic.cmd", "cmd");
  c.Set("mqtt.topic.pub", "msg");
  c.Set("mqtt.topic.sub", "cmd");
}

// Each test in its own folder, from a clean link; task commands and controller reports are recorded.
class AgentTest : public support::WorkDirTest {
 protected:
  void SetUp() override {
    varmq::ResetForTest();
    models::State().Reset();
    setting::Config().Reset();
    setting::Config().Set("monstats.site-id", 123.0);
    broker::SetControlTargets(Hooks());
    helpers::log::SetRepeatWindow({});  // the tests count every connection line
  }
  void TearDown() override {
    broker::ShutdownForTest();
    pack_nvr::SetCommandTargets(nullptr);
    varmq::ResetForTest();
    helpers::log::ResetToStderr();
  }
  // Sends the program log to a file of the test's folder, readable while the link runs (ProgramLog()).
  void LogToFile() {
    helpers::log::SetOutputFd(::open("program.log", O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  }
  std::string ProgramLog() { return support::ReadFile("program.log"); }
  std::shared_ptr<broker::ControlFunctions> Hooks() {
    auto h = std::make_shared<broker::ControlFunctions>();
    h->callCmd = [this](const std::string& w, const std::string& t, bool, bool) {
      std::lock_guard lock(mu);
      dispatched.push_back(w + "|" + t);
    };
    h->notifCtl = [this](int state) {
      std::lock_guard lock(mu);
      notified.push_back(state);
    };
    return h;
  }
  std::vector<std::string> Dispatched() {
    std::lock_guard lock(mu);
    return dispatched;
  }
  std::vector<int> Notified() {
    std::lock_guard lock(mu);
    return notified;
  }
  bool Connected() { return models::State().Snapshot().My_HeadStatus.MqttConnected; }
  // Publishes a task command until it reaches the handler (the subscription follows the connection).
  bool CommandArrives(Watcher& w, const std::string& command) {
    const std::string word = command.substr(0, command.find('#'));
    return WaitFor([&] {
      w.Publish(varmq::GetMQTTConfig().TopicCmd, command);
      broker::WaitForTaskCommands();
      for (const auto& d : Dispatched()) {
        if (d == word + "|" + command) {
          return true;
        }
      }
      return false;
    });
  }

  std::mutex mu;
  std::vector<std::string> dispatched;  // guarded by mu
  std::vector<int> notified;            // guarded by mu
};

}  // namespace brokertest
