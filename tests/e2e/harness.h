// What the end-to-end tests use to run the real agent from outside: a private network namespace for the whole
// test process (the agent serves its console on every interface; inside the namespace that is loopback only, and
// each test has its own port 8080), the agent as a child process in a working folder of its own, and an MQTT
// observer that records every message on the broker.
//
// Threads: the test thread drives everything; the observer's client delivers on its own thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace mqtt {
class async_client;
}

namespace e2e {

// True when this process runs in a network namespace of its own with loopback up (made before main).
bool PrivateNetwork();
// Why it could not be made.
std::string PrivateNetworkError();

// The machine id every test agent reads, and the topics that follow from it with the default settings.
inline constexpr const char* kMachineId = "5173a1d0c0ffee00d15ea5e0000000aa";
std::string CmdTopic();
std::string PubTopic();
inline constexpr const char* kWillTopic = "telvo/quorvex/lwt";

// A child process in its own process group, its output in a file; killed with its group when it goes away.
class Child {
 public:
  Child(std::vector<std::string> argv, const std::filesystem::path& workdir, const std::filesystem::path& output,
        std::vector<std::string> extraEnv = {}, bool pipeStdin = false);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  bool Running();
  // Sends a signal to the whole group and waits (up to 10 s, then SIGKILL) for the leader.
  void Kill(int sig);
  // Writes to the child's standard input (pipeStdin only).
  void Write(const std::string& text);
  std::string Output() const;

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  bool reaped_ = false;
  std::filesystem::path output_;
};

// The agent binary in `workdir` (config.yml and machine-id already there), stand-ins first on PATH.
std::unique_ptr<Child> StartAgent(const std::filesystem::path& workdir);

struct ObserverCallback;

struct MqttMessage {
  std::string topic;
  std::string payload;
  std::chrono::steady_clock::time_point at;
};

class MqttObserver {
 public:
  explicit MqttObserver(int port);
  ~MqttObserver();
  MqttObserver(const MqttObserver&) = delete;
  MqttObserver& operator=(const MqttObserver&) = delete;

  void Publish(const std::string& topic, const std::string& payload);
  std::vector<MqttMessage> Messages();
  // Waits for a message after index `from` that matches; returns its index or -1 on time-out.
  int WaitFor(const std::function<bool(const MqttMessage&)>& match, std::chrono::seconds timeout, size_t from = 0);
  size_t Count();
  // Waits until the observer is subscribed again after a broker restart.
  bool WaitConnected(std::chrono::seconds timeout);

  void onMessage(MqttMessage m);
  void onConnected();
  void onLost();

 private:
  std::unique_ptr<mqtt::async_client> client_;
  std::unique_ptr<ObserverCallback> callback_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<MqttMessage> messages_;  // guarded by mu_
  bool connected_ = false;             // guarded by mu_
};

// The all_data record of a message, or null when the message is no all_data record.
nlohmann::json AllData(const MqttMessage& m);

// Waits (real time) until `done` holds, checking every 100 ms.
bool Eventually(const std::function<bool()>& done, std::chrono::seconds timeout);

// The body of a backend request as JSON (null when it is none).
nlohmann::json JsonBody(const std::string& body);

}  // namespace e2e
