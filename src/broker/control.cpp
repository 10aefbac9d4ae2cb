// The control messages: the control-word table, the repeat filter, the bounded pool that runs task commands, and
// the recognition of this program's own publications coming back on the command topic.
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "broker/internal.h"
#include "helpers/any.h"
#include "helpers/fields.h"
#include "helpers/log.h"
#include "helpers/peer_text.h"
#include "helpers/seam.h"
#include "helpers/shellops.h"
#include "helpers/thread_name.h"
#include "models/global_var.h"
#include "pack_notif/notifications.h"
#include "pack_nvr/dispatcher.h"
#include "pack_serial/core_serial.h"

namespace broker {
namespace {

using namespace std::chrono_literals;

// Own publications remembered for echo recognition.
constexpr size_t kMaxRememberedEchoes = 64;
constexpr auto kEchoLifetime = 60s;
// Bytes of a command word shown in a log line.
constexpr size_t kShownWordBytes = 64;

struct Echo {
  size_t hash;
  size_t size;
  std::chrono::steady_clock::time_point at;
};

struct Control {
  std::mutex mu;
  LogCommandStruct logCommand;  // guarded by mu
  std::deque<Echo> echoes;      // guarded by mu
};

Control& control() {
  static auto* c = new Control();  // never freed: pool threads may still read it while the process ends
  return *c;
}

// ---- the bounded task pool ----

struct Job {
  std::string word;
  std::string text;
  bool echo;
};

class TaskPool {
 public:
  void Submit(Job job) {
    std::unique_lock lock(mu_);
    if (running_ < kMaxRunningTaskCommands) {
      ++running_;
      lock.unlock();
      std::thread([this, j = std::move(job)]() mutable { work(std::move(j)); }).detach();
      return;
    }
    const size_t bytes = job.text.size();
    if (queue_.size() >= kMaxQueuedTaskCommands || queuedBytes_ + bytes > kMaxQueuedBytes) {
      const size_t waiting = queue_.size();
      lock.unlock();
      uint64_t total = 0;
      if (drops_.Count(total)) {
        QLOGF("Task command dropped, {} running and {} waiting: {} ({} dropped so far)", kMaxRunningTaskCommands,
              waiting, helpers::PeerText(job.word, kShownWordBytes), total);
      }
      return;
    }
    queuedBytes_ += bytes;
    queue_.push_back(std::move(job));
  }

  bool WaitIdle(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return idle_.wait_for(lock, timeout, [&] { return running_ == 0 && queue_.empty(); });
  }

 private:
  // One thread per running command; when it ends it takes the next waiting one, so at most
  // kMaxRunningTaskCommands threads ever exist.
  void work(Job job) {
    helpers::NameThisThread("qv-cmd");
    for (;;) {
      run(job);
      std::lock_guard lock(mu_);
      if (queue_.empty()) {
        --running_;
        idle_.notify_all();
        return;
      }
      job = std::move(queue_.front());
      queue_.pop_front();
      queuedBytes_ -= job.text.size();
    }
  }

  static void run(const Job& job) {
    helpers::RecoverFromPanic([&] { CurrentControlTargets()->CallCMD(job.word, job.text, false, job.echo); });
  }

  DropCounter drops_;
  std::mutex mu_;
  std::condition_variable idle_;
  std::deque<Job> queue_;   // guarded by mu_
  size_t queuedBytes_ = 0;  // guarded by mu_
  size_t running_ = 0;      // guarded by mu_
};

TaskPool& pool() {
  static auto* p = new TaskPool();  // never freed: its detached threads use it until they end
  return *p;
}

// True (and forgotten) when the payload is one of this program's own recent publications on the command topic.
bool takeEcho(std::string_view payload) {
  auto& c = control();
  const size_t h = std::hash<std::string_view>{}(payload);
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(c.mu);
  while (!c.echoes.empty() && now - c.echoes.front().at > kEchoLifetime) {
    c.echoes.pop_front();
  }
  const auto it = std::find_if(c.echoes.begin(), c.echoes.end(),
                               [&](const Echo& e) { return e.hash == h && e.size == payload.size(); });
  if (it == c.echoes.end()) {
    return false;
  }
  c.echoes.erase(it);
  return true;
}

std::string adminPassword() {
  return models::State().With([](models::Shared& s) { return s.My_CtlSecret.Asu; });
}

// Runs a program with administrator rights when the password is known, else plainly.
void runAdmin(const std::string& cmdline, const std::vector<std::string>* args = nullptr) {
  const std::string password = adminPassword();
  if (!password.empty()) {
    helpers::CmdBashSudo(cmdline, password, false, args);
  } else {
    helpers::CmdBash(cmdline, false, args);
  }
}

void vpnConnect(const std::string& payload) {
  QLOG("GET CMD Connect VPN");
  if (!helpers::HasArgument(payload)) {
    return;
  }
  // The network id is one argument of zerotier-cli, whatever it holds: no shell ever sees it.
  const std::vector<std::string> args{"join", std::string(helpers::Field(payload, 1))};
  runAdmin("zerotier-cli", &args);
}

void execCommand(const std::string& message, bool echo) {
  pack_nvr::RefreshSettingsFromConfig();
  const std::string word(helpers::Field(message, 0));
  const auto now = helpers::Now();
  {
    auto& c = control();
    std::lock_guard lock(c.mu);
    const auto since = now - c.logCommand.Time;
    // A clock set back makes `since` negative: that is not a repeat.
    if (word == c.logCommand.Command && since >= helpers::Duration::zero() && since < kRepeatInterval) {
      return;
    }
    c.logCommand.Command = word;
    c.logCommand.Time = now;
  }
  pool().Submit(Job{word, message, echo});
}

}  // namespace

bool DropCounter::Count(uint64_t& total) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mu_);
  total = ++dropped_;
  if (total > 1 && now - last_ < std::chrono::seconds(1)) {
    return false;
  }
  last_ = now;
  return true;
}

namespace {
helpers::Seam<ControlTargets>& controlTargets() {
  static auto* s = new helpers::Seam<ControlTargets>();  // never freed, as control()
  return *s;
}
}  // namespace

std::string ControlTargets::SendStringToSerial(const std::string& line) {
  return pack_serial::SendStringToSerial(line);
}

void ControlTargets::SendNotif_Ctl(int state) { pack_notif::SendNotif_Ctl(state); }

void ControlTargets::CallCMD(const std::string& word, const std::string& text, bool suppressed, bool echo) {
  pack_nvr::CallCMD(word, text, suppressed, echo);
}

void SetControlTargets(std::shared_ptr<ControlTargets> targets) { controlTargets().Set(std::move(targets)); }

std::shared_ptr<ControlTargets> CurrentControlTargets() { return controlTargets().Get(); }

void RememberOwnPublication(const std::string& topic, std::string_view payload) {
  if (topic != varmq::GetMQTTConfig().TopicCmd) {
    return;
  }
  auto& c = control();
  std::lock_guard lock(c.mu);
  c.echoes.push_back({std::hash<std::string_view>{}(payload), payload.size(), std::chrono::steady_clock::now()});
  if (c.echoes.size() > kMaxRememberedEchoes) {
    c.echoes.pop_front();
  }
}

void messagePubHandler(const std::string& topic, std::string_view payload) {
  if (topic != varmq::GetMQTTConfig().TopicCmd) {
    helpers::EPrintln(fmt::format("Msg Masuk ->  {}  ->  {} bytes", helpers::PeerText(topic), payload.size()));
    return;
  }
  const std::string text(payload);
  // A reply of this program that came back (a log published on the command topic) is never a control word nor
  // one of the dispatcher's own words: a log line saying "device-reboot" must not reboot the board, and a reply
  // must not run the command that produced it again.
  if (takeEcho(payload)) {
    execCommand(text, true);
    return;
  }
  if (text == "status" || text == "debug") {
    return;
  }
  if (text == "request_connection" || text == "app-listen-start") {
    varmq::OpenPublishWindow(helpers::Now(), true);
    return;
  }
  if (text == "app-listen") {
    varmq::OpenPublishWindow(helpers::Now(), false);
    return;
  }
  if (text.rfind("vpn-connect", 0) == 0) {
    vpnConnect(text);
    return;
  }
  if (text == "device-reboot") {
    QLOG("GET CMD Reboot Device");
    helpers::Println("Rebooting device");
    runAdmin("reboot");
    return;
  }
  if (text == "esp32-update") {
    QLOG("GET CMD Update ESP32");
    return;
  }
  if (text == "esp32-reboot") {
    QLOG("GET CMD Restart ESP32");
    CurrentControlTargets()->SendStringToSerial("CMD#SETUP#RESTART");
    return;
  }
  if (text == "bin-reboot") {
    QLOG("GET CMD Restart Quorvex Service");
    runAdmin("systemctl restart quorvex");
    return;
  }
  if (text == "bin-update") {
    QLOG("GET CMD Binary update");
    return;
  }
  execCommand(text, false);
}

void _execCommand(const std::string& message) { execCommand(message, false); }

LogCommandStruct GetLogCommand() {
  auto& c = control();
  std::lock_guard lock(c.mu);
  return c.logCommand;
}

bool WaitForTaskCommands(std::chrono::milliseconds timeout) { return pool().WaitIdle(timeout); }

void ResetControlForTest() {
  SetControlTargets(nullptr);
  auto& c = control();
  std::lock_guard lock(c.mu);
  c.logCommand = LogCommandStruct{};
  c.echoes.clear();
}

}  // namespace broker
