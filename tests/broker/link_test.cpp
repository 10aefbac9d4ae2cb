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
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "broker/broker_fixture.h"
#include "broker/mqtt.h"
#include "broker/seams.h"
#include "helpers/log.h"
#include "models/global_var.h"
#include "pack_nvr/dispatcher.h"
#include "pack_nvr/seams.h"
#include "setting/config.h"
#include "support/fake_clock.h"
#include "support/mosquitto.h"
#include "support/temp_dir.h"
#include "varmq/var.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;

using brokertest::WaitFor;
using brokertest::Watcher;

// Threads of the link alive right now (named qv-mqtt and qv-mqtt-link).
size_t LinkThreads() {
  size_t n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::error_code ec;
    if (support::ReadFile(task.path() / "comm").rfind("qv-mqtt", 0) == 0) {
      ++n;
    }
  }
  return n;
}

// The agent's link against one plain broker.
class LinkTest : public brokertest::AgentTest {
 protected:
  void SetUp() override {
    AgentTest::SetUp();
    brokertest::ConfigureFor(mosq.host(), mosq.port(), "m1");
  }

  support::Mosquitto mosq;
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
  // Idle again: the link keeps no thread of its own.
  EXPECT_TRUE(WaitFor([] { return LinkThreads() == 0; }));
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

// Several brokers: the first that answers, then the next one when it goes away, with the same client id, topics
// and subscription; an IPv6 literal in brackets; a broker without a port takes mqtt.port.
TEST_F(LinkTest, SeveralBrokersFirstThatAnswersThenTheNext) {
  std::unique_ptr<support::Mosquitto> v6;
  try {
    v6 = std::make_unique<support::Mosquitto>(support::MosquittoOptions{.address = "::1"});
  } catch (const std::exception& e) {
    GTEST_SKIP() << "no IPv6 loopback here: " << e.what();
  }
  mosq.Stop();  // the first broker does not answer at start
  // A closed port first, then the stopped broker (without a port), then the one on ::1.
  setting::Config().Set("mqtt.server", " 127.0.0.1:" + std::to_string(support::FreeLoopbackPort()) +
                                           " , 127.0.0.1, [::1]:" + std::to_string(v6->port()));
  setting::Config().Set("mqtt.port", int64_t{mosq.port()});
  broker::MyMQTT_Connect();
  const auto topic = varmq::GetMQTTConfig().TopicCmd;
  {
    Watcher w(v6->uri());
    ASSERT_TRUE(WaitFor([&] {
      w.Publish(topic, "get_nvr_info#on-v6");
      return broker::WaitForTaskCommands() && !Dispatched().empty();
    }));
  }
  mosq.Start();
  v6->Stop();
  ASSERT_TRUE(WaitFor([&] { return !Connected(); }));
  ASSERT_TRUE(WaitFor([&] { return Connected(); }, 30s));
  Watcher w(mosq.uri());
  ASSERT_TRUE(WaitFor([&] {
    w.Publish(topic, "task_x#on-v4");
    return broker::WaitForTaskCommands() && Dispatched().size() >= 2;
  }));
  EXPECT_EQ(Dispatched()[0], "get_nvr_info|get_nvr_info#on-v6");
  EXPECT_EQ(Dispatched().back(), "task_x|task_x#on-v4");
  for (const auto* m : {&mosq, v6.get()}) {
    EXPECT_NE(m->Log().find(" as site_123-ctl_m1 "), std::string::npos) << m->Log();
  }
}

// The connection is never lost in a full inbox: while a control word holds the message handler and the inbox is
// full, the broker goes away and comes back; the link subscribes again at once, and commands arrive once the
// handler is free.
TEST_F(LinkTest, ReconnectionBehindABlockedHandlerAndAFullInbox) {
  std::mutex gateMu;
  std::condition_variable gateCv;
  bool held = false;
  bool open = false;
  auto h = Hooks();
  h->serial = [&](const std::string&) {
    std::unique_lock lock(gateMu);
    held = true;
    gateCv.notify_all();
    gateCv.wait(lock, [&] { return open; });
    return std::string();
  };
  broker::SetControlTargets(h);
  const auto release = [&] {
    std::lock_guard lock(gateMu);
    open = true;
    gateCv.notify_all();
  };
  LogToFile();
  broker::MyMQTT_Connect();
  const auto topic = varmq::GetMQTTConfig().TopicCmd;
  {
    Watcher w(mosq.uri());
    ASSERT_TRUE(CommandArrives(w, "get_nvr_info#before"));
    w.Publish(topic, "esp32-reboot");
    {
      std::unique_lock lock(gateMu);
      ASSERT_TRUE(gateCv.wait_for(lock, 20s, [&] { return held; }));
    }
    for (size_t i = 0; i < broker::kMaxInboxMessages + 10; ++i) {
      w.Publish(topic, "status");
    }
  }
  if (!WaitFor([&] { return ProgramLog().find("MQTT message dropped") != std::string::npos; })) {
    release();
    FAIL() << "the inbox never filled up";
  }
  mosq.Stop();
  const bool lost = WaitFor([&] { return !Connected(); });
  mosq.Start();
  const bool back = lost && WaitFor([&] { return Connected(); }, 30s);
  // Subscribed again while the handler is still held.
  const bool subscribed = back && WaitFor([&] { return Notified().size() == 2; });
  release();
  ASSERT_TRUE(lost && back && subscribed) << ProgramLog();
  Watcher w(mosq.uri());
  EXPECT_TRUE(CommandArrives(w, "get_nvr_info#after"));
}

// The attempts follow their schedule on the process clock: the first connection at once, again after a random
// offset of at most 30 s, then every 30 s; after a loss, random waits from 1 s up to a bound that doubles.
TEST_F(LinkTest, AttemptsFollowTheirScheduleOnTheProcessClock) {
  support::ScopedFakeClock clock(support::LocalTime(2024, 5, 2, 10));
  const auto t0 = helpers::Now();
  mosq.Stop();
  std::thread start([] { broker::MyMQTT_Connect(); });
  ASSERT_TRUE(clock->WaitForSleepers(1));
  const auto second = clock->NextDeadline();
  EXPECT_GE(second - t0, 1s);
  EXPECT_LE(second - t0, 30s);
  clock->AdvanceTo(second);
  ASSERT_TRUE(clock->WaitForSleepers(1));
  EXPECT_EQ(clock->NextDeadline(), second + 30s);
  mosq.Start();
  clock->AdvanceTo(second + 30s);
  ASSERT_TRUE(WaitFor([&] { return Connected(); }));
  start.join();

  mosq.Stop();
  ASSERT_TRUE(WaitFor([&] { return !Connected(); }));
  auto bound = helpers::Duration(2s);
  for (int n = 0; n < 6; ++n) {
    ASSERT_TRUE(clock->WaitForSleepers(1));
    const auto wait = clock->NextDeadline() - helpers::Now();
    EXPECT_GE(wait, 1s) << n;
    EXPECT_LE(wait, bound) << n;
    bound *= 2;
    clock->AdvanceTo(clock->NextDeadline());
  }
  ASSERT_TRUE(clock->WaitForSleepers(1));
  mosq.Start();
  clock->AdvanceTo(clock->NextDeadline());
  ASSERT_TRUE(WaitFor([&] { return Connected(); }));
  Watcher w(mosq.uri());
  EXPECT_TRUE(CommandArrives(w, "get_nvr_info#back"));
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
  auto h = Hooks();
  h->callCmd = nullptr;  // the real dispatcher
  broker::SetControlTargets(h);
  std::atomic<int> nvrCalls{0};
  // An NVR frame that answers every word with an envelope on the publish topic, as the drivers do.
  const auto nvrFrame = [&](const std::string& word, const std::string&, bool publish) {
    ++nvrCalls;
    const std::string env = "{\"cmd\":\"" + word + "\",\"data\":{}}";
    if (publish) {
      varmq::KirimAja(varmq::GetMQTTConfig().TopicPub, env, 0);
    }
    return env;
  };
  pack_nvr::SetCommandTargets(std::make_shared<pack_nvr::NvrFrameFunction>(nvrFrame));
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
