// The end-to-end harness: private network, child processes, MQTT observer.
#include "harness.h"

#include <fcntl.h>
#include <mqtt/async_client.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/private_network.h"
#include "support/spawn.h"
#include "support/wait.h"

namespace e2e {
namespace {

// Taken before main, while the process has one thread (a new user namespace needs that).
const std::string g_netError = support::EnterPrivateNetwork();

}  // namespace

// An empty string is the success mark, so a reason for failure must never be empty.
bool PrivateNetwork() { return g_netError.empty(); }
std::string PrivateNetworkError() { return g_netError; }

std::string CmdTopic() { return std::string("telvo/quorvex/") + kMachineId + "/cmd"; }
std::string PubTopic() { return std::string("telvo/quorvex/") + kMachineId + "/msg"; }

Child::Child(std::vector<std::string> argv, const std::filesystem::path& workdir, const std::filesystem::path& output,
             std::vector<std::string> extraEnv, bool pipeStdin)
    : output_(output) {
  // Both ends stay -1 when no pipe is asked for, and that -1 is what the spawn plan then carries
  // as stdinFd.
  int in[2] = {-1, -1};
  // Close-on-exec keeps these descriptors out of programs started later; a stray copy of the write
  // end would keep the child from ever seeing end of input.
  if (pipeStdin && ::pipe2(in, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  std::string error;
  pid_ = support::Spawn(
      support::SpawnPlan{
          .argv = std::move(argv), .env = std::move(extraEnv), .cwd = workdir, .output = output, .stdinFd = in[0]},
      &error);
  if (pipeStdin) {
    ::close(in[0]);
    stdin_ = in[1];
  }
  if (pid_ < 0) {
    throw std::runtime_error(error);
  }
}

Child::~Child() {
  Kill(SIGKILL);
  if (stdin_ >= 0) {
    ::close(stdin_);
  }
}

bool Child::Running() {
  // A reaped child must be caught here: another waitpid would return -1, not the pid, and the code
  // below would report it as running.
  if (pid_ <= 0 || reaped_) {
    return false;
  }
  // WNOHANG gives 0 while the child lives and its pid once it has ended. That call also reaps it,
  // so the result is remembered for Kill.
  if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
    reaped_ = true;
    return false;
  }
  return true;
}

void Child::Kill(int sig) {
  // Without this guard a pid_ of -1 would turn the group signal below into kill(1, sig), aimed at
  // process 1.
  if (pid_ <= 0) {
    return;
  }
  // The group: the agent's children (ffmpeg, shells) go with it.
  ::kill(-pid_, sig);
  // The group has been signalled by now, for members that outlived the leader; only the wait is
  // skipped, as there is no leader left to collect.
  if (reaped_) {
    return;
  }
  // 500 polls of 20 ms make the 10 s of grace. After that SIGKILL, which cannot be caught, lets
  // the blocking waitpid finish.
  for (int i = 0; i < 500; ++i) {
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
      reaped_ = true;
      ::kill(-pid_, SIGKILL);  // whatever of the group outlived its leader
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(-pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  reaped_ = true;
}

void Child::Write(const std::string& text) {
  if (stdin_ >= 0) {
    [[maybe_unused]] const ssize_t n = ::write(stdin_, text.data(), text.size());
  }
}

std::string Child::Output() const {
  // Reads the whole file afresh on each call, so it works while the child is still writing; a file
  // that cannot be opened gives an empty string.
  std::ifstream in(output_);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::unique_ptr<Child> StartAgent(const std::filesystem::path& workdir) {
  return std::make_unique<Child>(
      std::vector<std::string>{QUORVEX_BINARY}, workdir, workdir / "agent.out",
      std::vector<std::string>{"QUORVEX_MACHINE_ID_FILE=" + (workdir / "machine-id").string(),
                               "QUORVEX_ROUTE_PROBE_ADDR=127.0.0.1"});
}

// Passes the client's events on to the observer, from the client's own thread. It keeps a plain
// reference, so the observer must outlive its use.
struct ObserverCallback : public virtual mqtt::callback {
  explicit ObserverCallback(MqttObserver& o) : owner(o) {}
  void message_arrived(mqtt::const_message_ptr msg) override {
    owner.onMessage(MqttMessage{msg->get_topic(), msg->to_string(), std::chrono::steady_clock::now()});
  }
  void connected(const std::string&) override { owner.onConnected(); }
  void connection_lost(const std::string&) override { owner.onLost(); }
  MqttObserver& owner;
};

MqttObserver::MqttObserver(int port) {
  client_ = std::make_unique<mqtt::async_client>("tcp://127.0.0.1:" + std::to_string(port), "e2e-observer");
  callback_ = std::make_unique<ObserverCallback>(*this);
  // Set before connecting, so that the first connected event, which makes the subscription, is not
  // missed.
  client_->set_callback(*callback_);
  auto opts = mqtt::connect_options_builder()
                  .clean_session(true)
                  .automatic_reconnect(std::chrono::milliseconds(200), std::chrono::seconds(1))
                  .finalize();
  client_->connect(opts)->wait_for(std::chrono::seconds(10));
  // connected_ is set only after onConnected has tried to subscribe, so this waits for more than
  // the connection itself.
  WaitConnected(std::chrono::seconds(10));
}

MqttObserver::~MqttObserver() {
  try {
    // Callbacks go first, so that no event reaches the observer while its members are being
    // destroyed.
    client_->disable_callbacks();
    if (client_->is_connected()) {
      client_->disconnect()->wait_for(std::chrono::seconds(2));
    }
  } catch (const mqtt::exception&) {
  }
}

void MqttObserver::onConnected() {
  // Subscribed on every (re)connection: the broker keeps nothing for a clean session.
  try {
    client_->subscribe("#", 0)->wait_for(std::chrono::seconds(5));
  } catch (const mqtt::exception&) {
  }
  // Locked only after the subscribe call, so mu_ is not held during a network wait of up to 5 s.
  std::lock_guard lock(mu_);
  connected_ = true;
  cv_.notify_all();
}

// Nobody is notified, because the only wait on connected_ is for it to become true.
void MqttObserver::onLost() {
  std::lock_guard lock(mu_);
  connected_ = false;
}

void MqttObserver::onMessage(MqttMessage m) {
  std::lock_guard lock(mu_);
  // Messages are only ever appended, so an index from WaitFor or Count stays valid for the
  // observer's lifetime.
  messages_.push_back(std::move(m));
  cv_.notify_all();
}

bool MqttObserver::WaitConnected(std::chrono::seconds timeout) {
  std::unique_lock lock(mu_);
  // Returns at once if the loss of the broker has not been noticed yet, since connected_ is still
  // true then.
  return cv_.wait_for(lock, timeout, [&] { return connected_; });
}

void MqttObserver::Publish(const std::string& topic, const std::string& payload) {
  // Quality of service 0, not retained: completion means the message was sent, not that the broker
  // confirmed it.
  client_->publish(topic, payload.data(), payload.size(), 0, false)->wait_for(std::chrono::seconds(5));
}

std::vector<MqttMessage> MqttObserver::Messages() {
  std::lock_guard lock(mu_);
  return messages_;
}

// Taken before a Publish and given to WaitFor as `from`, the count leaves out older messages: with
// 5 recorded, the search starts at index 5, the next to arrive.
size_t MqttObserver::Count() {
  std::lock_guard lock(mu_);
  return messages_.size();
}

int MqttObserver::WaitFor(const std::function<bool(const MqttMessage&)>& match, std::chrono::seconds timeout,
                          size_t from) {
  std::unique_lock lock(mu_);
  int found = -1;
  // Kept outside the predicate, so each wake-up goes on where the last one stopped and tests no
  // message twice.
  size_t checked = from;
  cv_.wait_for(lock, timeout, [&] {
    for (; checked < messages_.size(); ++checked) {
      // Runs with mu_ held, so `match` must not call the observer's own methods: the mutex is not
      // recursive.
      if (match(messages_[checked])) {
        found = static_cast<int>(checked);
        return true;
      }
    }
    return false;
  });
  return found;
}

nlohmann::json AllData(const MqttMessage& m) {
  if (m.topic != PubTopic()) {
    return nullptr;
  }
  // With exceptions off, bad JSON yields a discarded value. The object check must come before
  // value(), which throws on anything but an object.
  const auto j = nlohmann::json::parse(m.payload, nullptr, false);
  if (j.is_discarded() || !j.is_object() || j.value("cmd", "") != "all_data") {
    return nullptr;
  }
  return j;
}

bool Eventually(const std::function<bool()>& done, std::chrono::seconds timeout) {
  // The agent's effects are read from files and logs: every 100 ms is often enough.
  return support::WaitUntil(done, timeout, std::chrono::milliseconds(100));
}

nlohmann::json JsonBody(const std::string& body) {
  const auto j = nlohmann::json::parse(body, nullptr, false);
  return j.is_discarded() ? nlohmann::json() : j;
}

}  // namespace e2e
