// The MQTT link against a real mosquitto on loopback: connection and subscription, publications and their
// time-out, broker restart, the last will of a killed process, and a reply that comes back on the command topic.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <mqtt/async_client.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "broker/mqtt.h"
#include "helpers/log.h"
#include "models/global_var.h"
#include "pack_nvr/dispatcher.h"
#include "setting/config.h"
#include "support/mosquitto.h"
#include "support/temp_dir.h"
#include "varmq/var.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;

// A second MQTT client that watches topics.
class Watcher {
 public:
  explicit Watcher(const std::string& uri) : client_(uri, "watcher-" + std::to_string(::getpid())) {
    client_.start_consuming();
    auto opts = mqtt::connect_options_builder().clean_session(true).finalize();
    Keep(client_.connect(opts))->wait();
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

void ConfigureFor(const support::Mosquitto& m, const std::string& macId, const std::string& root = "telvo/quorvex") {
  auto& c = setting::Config();
  c.Set("mqtt.server", m.host());
  c.Set("mqtt.port", int64_t{m.port()});
  c.Set("mqtt.username", "");
  c.Set("mqtt.password", "");
  c.Set("local.mac-id", macId);
  c.Set("mqtt.topic.root", root);
  c.Set("mqtt.topic.cmd", "cmd");
  c.Set("mqtt.topic.pub", "msg");
  c.Set("mqtt.topic.sub", "cmd");
}

class LinkTest : public support::WorkDirTest {
 protected:
  void SetUp() override {
    varmq::ResetForTest();
    models::State().Reset();
    setting::Config().Reset();
    ConfigureFor(mosq, "m1");
    setting::Config().Set("monstats.site-id", 123.0);
    broker::SetControlHooks(Hooks());
    helpers::log::SetRepeatWindow({});  // the tests count every connection line
  }
  void TearDown() override {
    helpers::log::ResetToStderr();
    broker::ShutdownForTest();
    pack_nvr::SetDispatcherHooks({});
    varmq::ResetForTest();
  }
  broker::ControlHooks Hooks() {
    broker::ControlHooks h;
    h.CallCMD = [this](const std::string& w, const std::string& t, bool, bool) {
      std::lock_guard lock(mu);
      dispatched.push_back(w + "|" + t);
    };
    h.SendNotif_Ctl = [this](int state) {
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

  support::Mosquitto mosq;
  std::mutex mu;
  std::vector<std::string> dispatched;
  std::vector<int> notified;  // guarded by mu
};

TEST_F(LinkTest, ConnectsSubscribesAndRoutesCommands) {
  testing::internal::CaptureStderr();
  broker::MyMQTT_Connect();
  EXPECT_TRUE(Connected());
  EXPECT_EQ(broker::GetLinkState(), broker::LinkState::Connected);
  const auto cfg = varmq::GetMQTTConfig();
  EXPECT_EQ(cfg.ClientID, "site_123-ctl_m1");
  EXPECT_EQ(cfg.TopicCmd, "telvo/quorvex/m1/cmd");
  EXPECT_EQ(cfg.TopicPub, "telvo/quorvex/m1/msg");

  Watcher w(mosq.uri());
  // The subscription is made right after the connection, on the event thread: wait for a command to arrive.
  ASSERT_TRUE(WaitFor([&] {
    w.Publish(cfg.TopicCmd, "get_nvr_info#probe");
    return broker::WaitForTaskCommands() && !Dispatched().empty();
  }));
  w.Publish(cfg.TopicCmd, "request_connection");
  ASSERT_TRUE(WaitFor([] { return varmq::IsPublishWindowOpen(helpers::Now()); }));
  const auto log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("MQTT Started!"), std::string::npos);
  EXPECT_NE(log.find("MQTT Connected"), std::string::npos);
  EXPECT_EQ(Dispatched()[0], "get_nvr_info|get_nvr_info#probe");
  EXPECT_EQ(Notified(), std::vector<int>{1});
}

TEST_F(LinkTest, PublicationsAndTheirTimeout) {
  broker::MyMQTT_Connect();
  Watcher w(mosq.uri());
  w.Subscribe("out/#");
  EXPECT_EQ(varmq::KirimAja("out/a", std::string("bin\0ary", 7), 1), "Publish to topic: out/a");
  auto m = w.Next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->get_payload_str(), std::string("bin\0ary", 7));
  EXPECT_FALSE(m->is_retained());

  // A broker that does not acknowledge within 3 s: the timeout text; the publication completes later.
  mosq.Pause();
  EXPECT_EQ(varmq::KirimAja("out/late", "x", 1), "Error: Timeout Publish to topic: out/late");
  mosq.Resume();
  m = w.Next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->get_topic(), "out/late");

  // Forced all_data goes out whatever the window; the gated one does not.
  w.Subscribe(varmq::GetMQTTConfig().TopicPub);
  EXPECT_EQ(varmq::MyMQ_PublishData(), "Publish is disabled");
  EXPECT_EQ(varmq::MyMQ_PublishDataForce(), "Publish to topic: telvo/quorvex/m1/msg");
  m = w.Next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->get_payload_str().rfind("{\"cmd\":\"all_data\"", 0), 0u);
}

TEST_F(LinkTest, BrokerRestart) {
  testing::internal::CaptureStderr();
  broker::MyMQTT_Connect();
  ASSERT_TRUE(WaitFor([&] { return Notified().size() == 1; }));
  models::State().With([](models::Shared& s) {
    s.My_HeadStatus.Ctl = 1;
    s.My_HeadStatus.Ups = 1;
    s.My_HeadStatus.Nvr = 0;
    s.My_HeadStatus.Cctv = 1;
  });

  mosq.Stop();
  ASSERT_TRUE(WaitFor([&] { return !Connected(); }));
  auto hs = models::State().Snapshot().My_HeadStatus;
  EXPECT_EQ(hs.Ups, -1);
  EXPECT_EQ(hs.Nvr, -1);
  EXPECT_EQ(hs.Cctv, -1);
  EXPECT_EQ(hs.Ctl, 1);
  EXPECT_EQ(broker::GetLinkState(), broker::LinkState::Reconnecting);
  EXPECT_NE(varmq::KirimAja("x", "y", 0).rfind("Error: ", 0), std::string::npos);

  mosq.Start();
  ASSERT_TRUE(WaitFor([&] { return Connected(); }, 30s));
  ASSERT_TRUE(WaitFor([&] { return Notified().size() == 2; }));
  // Subscribed again: a command reaches the handler.
  Watcher w(mosq.uri());
  ASSERT_TRUE(WaitFor([&] {
    w.Publish(varmq::GetMQTTConfig().TopicCmd, "get_nvr_info#again");
    return broker::WaitForTaskCommands() && !Dispatched().empty();
  }));
  const auto log = testing::internal::GetCapturedStderr();
  size_t connected = 0;
  for (size_t p = log.find("MQTT Connected"); p != std::string::npos; p = log.find("MQTT Connected", p + 1)) {
    ++connected;
  }
  EXPECT_EQ(connected, 2u);
  EXPECT_NE(log.find("MQTT Connect lost: "), std::string::npos);
}

// Started in a child process by the test below: connects, says it is ready, and waits to be killed.
TEST(LastWillChild, DISABLED_Agent) {
  const char* port = std::getenv("QUORVEX_LWT_PORT");
  ASSERT_NE(port, nullptr);
  support::ScopedWorkDir wd;
  auto& c = setting::Config();
  c.Set("mqtt.server", "127.0.0.1");
  c.Set("mqtt.port", int64_t{std::atoi(port)});
  c.Set("local.mac-id", "lwtchild");
  c.Set("mqtt.topic.root", "changed/root");
  c.Set("mqtt.topic.cmd", "cmd");
  c.Set("mqtt.topic.pub", "msg");
  broker::MyMQTT_Connect();
  varmq::KirimAja("lwt-test/ready", "ready", 1);
  for (;;) {
    std::this_thread::sleep_for(1s);
  }
}

TEST_F(LinkTest, LastWillOnAbruptEnd) {
  Watcher w(mosq.uri());
  w.Subscribe("telvo/quorvex/lwt");
  w.Subscribe("lwt-test/ready");
  const std::string portEnv = "QUORVEX_LWT_PORT=" + std::to_string(mosq.port());
  std::vector<char*> env;
  for (char** e = environ; *e != nullptr; ++e) {
    env.push_back(*e);
  }
  env.push_back(const_cast<char*>(portEnv.c_str()));
  env.push_back(nullptr);
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=LastWillChild.DISABLED_Agent";
  std::string disabled = "--gtest_also_run_disabled_tests";
  char* argv[] = {self.data(), filter.data(), disabled.data(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, self.c_str(), &fa, nullptr, argv, env.data()), 0);
  posix_spawn_file_actions_destroy(&fa);
  auto m = w.Next(30s);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->get_topic(), "lwt-test/ready");
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  m = w.Next(10s);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->get_topic(), "telvo/quorvex/lwt");
  EXPECT_EQ(m->get_payload_str(), "offline#lwtchild");
  EXPECT_FALSE(m->is_retained());
}

// With the publish topic equal to the command topic, every reply comes back as a command. A reply is handed to
// the NVR frame once, quietly, and the traffic stops there.
TEST_F(LinkTest, RepliesOnTheCommandTopicCannotLoop) {
  setting::Config().Set("mqtt.topic.pub", "cmd");
  broker::ControlHooks h = Hooks();
  h.CallCMD = nullptr;  // the real dispatcher
  broker::SetControlHooks(h);
  std::atomic<int> nvrCalls{0};
  pack_nvr::DispatcherHooks d;
  // An NVR frame that answers every word with an envelope on the publish topic, as the drivers do.
  d.NvrExec = [&](const std::string& word, const std::string&, bool publish) {
    ++nvrCalls;
    const std::string env = "{\"cmd\":\"" + word + "\",\"data\":{}}";
    if (publish) {
      varmq::KirimAja(varmq::GetMQTTConfig().TopicPub, env, 0);
    }
    return env;
  };
  pack_nvr::SetDispatcherHooks(d);
  broker::MyMQTT_Connect();
  varmq::OpenPublishWindow(helpers::Now(), true);
  const auto topic = varmq::GetMQTTConfig().TopicCmd;
  ASSERT_EQ(varmq::GetMQTTConfig().TopicPub, topic);

  Watcher w(mosq.uri());
  w.Subscribe(topic);
  ASSERT_TRUE(WaitFor([&] {
    w.Publish(topic, "task_check_log#nothing");
    return w.Next(1s) != nullptr && w.Next(1s) != nullptr;  // the command and its (empty) reply
  }));
  ASSERT_TRUE(WaitFor([&] { return nvrCalls.load() >= 1; }));
  // Nothing more follows: no envelope, no further reply.
  std::this_thread::sleep_for(1500ms);
  EXPECT_FALSE(w.Next(500ms));
  EXPECT_TRUE(broker::WaitForTaskCommands());
  EXPECT_EQ(nvrCalls.load(), 1);
}

}  // namespace
