// The control messages without a broker: every control word, the repeat filter, the bounded task pool, hostile
// payloads and the recognition of this program's own replies. External programs are recording stand-ins only.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "broker/internal.h"
#include "broker/mqtt.h"
#include "broker/seams.h"
#include "models/global_var.h"
#include "setting/config.h"
#include "support/fake_clock.h"
#include "support/stand_ins.h"
#include "support/temp_dir.h"
#include "varmq/seams.h"
#include "varmq/var.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* kCmd = "telvo/quorvex/m1/cmd";

// One call of the callCmd hook. The text is the whole payload, the word only the part before the
// first '#'; the hook's third argument is not kept.
struct Dispatched {
  std::string word;
  std::string text;
  bool echo;
};

class ControlTest : public support::WorkDirTest {
 protected:
  void SetUp() override {
    // This state is process-wide rather than part of the fixture, so it is cleared before the
    // test's own topics and hooks go in.
    varmq::ResetForTest();
    models::State().Reset();
    setting::Config().Reset();
    broker::ResetControlForTest();
    varmq::MQTTConfig c;
    c.TopicCmd = kCmd;
    c.TopicPub = "telvo/quorvex/m1/msg";
    varmq::SetMQTTConfig(c);
    // Every program a control word may start; the real ones never run.
    stand_ins.AddSystemPrograms();
    auto h = std::make_shared<broker::ControlFunctions>();
    // Runs on the pool's threads, not on the thread that called the handler, hence the lock.
    h->callCmd = [this](const std::string& w, const std::string& t, bool, bool echo) {
      std::lock_guard lock(mu);
      dispatched.push_back({w, t, echo});
    };
    h->serial = [this](const std::string& line) {
      std::lock_guard lock(mu);
      serial.push_back(line);
      return std::string();
    };
    broker::SetControlTargets(h);
    // The same object the broker was given, so a test can still replace a hook after SetUp, as the
    // burst test does with callCmd.
    targets = h;
  }
  void TearDown() override {
    // The hooks capture this fixture, so no task command may still be running when its members are
    // destroyed.
    EXPECT_TRUE(broker::WaitForTaskCommands());
    broker::ResetControlForTest();
    varmq::ResetForTest();
  }

  // Handles one message and waits for the task commands it started.
  void Handle(std::string_view payload, const std::string& topic = kCmd) {
    // A failed ASSERT here leaves only Handle; the calling test goes on.
    broker::messagePubHandler(topic, payload);
    ASSERT_TRUE(broker::WaitForTaskCommands());
  }
  // Returns a copy made under the lock, so callers can index and iterate without holding mu.
  std::vector<Dispatched> Dispatched_() {
    std::lock_guard lock(mu);
    return dispatched;
  }
  std::vector<std::string> Words() {
    std::vector<std::string> w;
    for (const auto& d : Dispatched_()) {
      w.push_back(d.word);
    }
    return w;
  }

  // Time stands still at 10:00 until a test advances it, which lets the tests compare times for
  // equality.
  support::ScopedFakeClock clock{support::LocalTime(2024, 5, 2, 10)};
  support::StandIns stand_ins;
  std::mutex mu;
  // Guarded by mu; tests read it through Dispatched_().
  std::vector<Dispatched> dispatched;
  std::vector<std::string> serial;
  std::shared_ptr<broker::ControlFunctions> targets;
};

TEST_F(ControlTest, WordsThatChangeNothing) {
  testing::internal::CaptureStderr();
  for (const char* w : {"status", "debug", "esp32-update", "bin-update"}) {
    Handle(w);
  }
  const auto log = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(Dispatched_().empty());
  EXPECT_FALSE(varmq::IsPublishWindowOpen(helpers::Now()));
  EXPECT_NE(log.find("GET CMD Update ESP32"), std::string::npos);
  EXPECT_NE(log.find("GET CMD Binary update"), std::string::npos);
  for (const char* p : {"reboot", "systemctl", "zerotier-cli", "sudo"}) {
    EXPECT_TRUE(stand_ins.Calls(p).empty()) << p;
  }
}

TEST_F(ControlTest, WindowWords) {
  const auto t0 = helpers::Now();
  const struct {
    const char* word;
    bool resets;
  } cases[] = {{"request_connection", true}, {"app-listen-start", true}, {"app-listen", false}};
  for (const auto& c : cases) {
    // Each case starts from a window opened at t0, and the two takes bring the counter to 2. A
    // word that resets must bring it back to 0; app-listen must leave the 2.
    varmq::OpenPublishWindow(t0, true);
    varmq::TakePublishCount();
    varmq::TakePublishCount();
    // Moves the expected end away from t0 + 300 s: the first case expects t0 + 310 s, the third t0
    // + 330 s.
    clock->Advance(10s);
    Handle(c.word);
    const auto w = varmq::GetPublishWindow();
    EXPECT_EQ(w.PublishMqttUntil, helpers::Now() + 300s) << c.word;
    EXPECT_EQ(w.PublishCountResetStart, c.resets ? 0 : 2) << c.word;
  }
  EXPECT_TRUE(Dispatched_().empty());
}

TEST_F(ControlTest, RebootAndRestartRunTheirProgramsWithoutPassword) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  Handle("device-reboot");
  Handle("bin-reboot");
  const auto out = testing::internal::GetCapturedStdout();
  const auto log = testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find("Rebooting device\n"), std::string::npos);
  EXPECT_NE(log.find("GET CMD Reboot Device"), std::string::npos);
  EXPECT_NE(log.find("GET CMD Restart Quorvex Service"), std::string::npos);
  ASSERT_EQ(stand_ins.Calls("reboot").size(), 1u);
  ASSERT_EQ(stand_ins.Calls("systemctl").size(), 1u);
  EXPECT_EQ(stand_ins.Calls("systemctl")[0].args, (std::vector<std::string>{"restart", "quorvex"}));
  EXPECT_TRUE(stand_ins.Calls("sudo").empty());
}

TEST_F(ControlTest, WithAPasswordSudoReadsItOnStandardInputOnly) {
  // A non-empty Asu is what switches the program starts to sudo; the test above runs without one.
  models::State().With([](models::Shared& s) { s.My_CtlSecret.Asu = "s3cret-pw"; });
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  Handle("bin-reboot");
  Handle("vpn-connect#8056c2e21c000001");
  const auto out = testing::internal::GetCapturedStdout();
  const auto err = testing::internal::GetCapturedStderr();
  const auto calls = stand_ins.Calls("sudo");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{"-S", "bash", "-c", "systemctl restart quorvex"}));
  // The id stays an argument of its own here, while the restart above passes a fixed text to bash.
  EXPECT_EQ(calls[1].args, (std::vector<std::string>{"-S", "zerotier-cli", "join", "8056c2e21c000001"}));
  for (const auto& c : calls) {
    // With -S sudo reads the password as a line from standard input, so the newline belongs to it.
    EXPECT_EQ(c.stdin_text, "s3cret-pw\n");
  }
  EXPECT_EQ(out.find("s3cret-pw"), std::string::npos);
  EXPECT_EQ(err.find("s3cret-pw"), std::string::npos);
}

// The network id is one argument, never seen by a shell, whatever it holds.
TEST_F(ControlTest, VpnNetworkIdIsOneArgument) {
  const std::string ids[] = {"8056c2e21c000001", "a b c",         "\"quoted\" 'single'", "x; touch pwned",
                             "$(touch pwned)",   "`touch pwned`", "line1\nline2",        ""};
  for (const auto& id : ids) {
    // The id is the second field only and ends at the next '#'. The clock does not move between
    // these messages, so the repeat filter does not hold back control words.
    Handle("vpn-connect#" + id + "#extra");
  }
  const auto calls = stand_ins.Calls("zerotier-cli");
  ASSERT_EQ(calls.size(), std::size(ids));
  for (size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].args, (std::vector<std::string>{"join", ids[i]}));
  }
  // A shell that evaluated one of the ids would have created this file in the test's folder.
  EXPECT_FALSE(std::filesystem::exists("pwned"));

  Handle("vpn-connect");        // no id: logged, nothing run
  Handle("vpn-connect-x#abc");  // the VPN word matches as a prefix
  // Only vpn-connect-x adds a call, 8 + 1 = 9. A missing id field starts nothing, whereas the
  // empty id in the list above still ran join with an empty argument.
  EXPECT_EQ(stand_ins.Calls("zerotier-cli").size(), std::size(ids) + 1);
  EXPECT_TRUE(Dispatched_().empty());
}

TEST_F(ControlTest, Esp32RebootGoesToTheSerialLink) {
  Handle("esp32-reboot");
  EXPECT_EQ(serial, std::vector<std::string>{"CMD#SETUP#RESTART"});
}

TEST_F(ControlTest, NearMissesAreTaskCommands) {
  for (const char* w : {"Status", "status ", " status", "device-reboot\n", "REQUEST_CONNECTION"}) {
    Handle(w);
    // Longer than the 10 s repeat period, so the filter plays no part in the result.
    clock->Advance(11s);
  }
  EXPECT_EQ(Words(),
            (std::vector<std::string>{"Status", "status ", " status", "device-reboot\n", "REQUEST_CONNECTION"}));
  EXPECT_TRUE(stand_ins.Calls("reboot").empty());
}

TEST_F(ControlTest, OtherTopicsOnlyPrintTheDiagnosticLine) {
  testing::internal::CaptureStderr();
  Handle("device-reboot", "telvo/quorvex/m1/msg");
  const auto err = testing::internal::GetCapturedStderr();
  // rfind from position 0 succeeds only if the output begins with this text.
  EXPECT_EQ(err.rfind("Msg Masuk ->  telvo/quorvex/m1/msg  ->  ", 0), 0u) << err;
  EXPECT_TRUE(stand_ins.Calls("reboot").empty());
  EXPECT_TRUE(Dispatched_().empty());
}

TEST_F(ControlTest, RepeatFilter) {
  // A, A within 10 s: once. Again at 10 s or later: runs.
  Handle("task_get_snapshot#1");
  clock->Advance(5s);
  // The filter compares the word alone: #2 differs from #1 in its text and is still held back.
  Handle("task_get_snapshot#2");
  EXPECT_EQ(Dispatched_().size(), 1u);
  clock->Advance(4999ms);
  Handle("task_get_snapshot#3");
  EXPECT_EQ(Dispatched_().size(), 1u);
  clock->Advance(5001ms);  // 10 s after the first
  // 5 s + 4.999 s + 5.001 s puts this at 15 s, only 5.001 s after the held #3. It runs because a
  // held repeat does not restart the period.
  Handle("task_get_snapshot#4");
  ASSERT_EQ(Dispatched_().size(), 2u);
  EXPECT_EQ(Dispatched_()[1].text, "task_get_snapshot#4");

  // A, B, A within 10 s: all three.
  clock->Advance(1s);
  // Only the latest command is remembered. This one replaces task_get_snapshot, so #5 runs just 1
  // s after #4.
  Handle("get_nvr_info");
  Handle("task_get_snapshot#5");
  EXPECT_EQ(Dispatched_().size(), 4u);
  const auto last = broker::GetLogCommand();
  EXPECT_EQ(last.Command, "task_get_snapshot");
  EXPECT_EQ(last.Time, helpers::Now());

  // A clock set back is no reason to hold a command back.
  helpers::setClock(std::make_shared<support::FakeClock>(helpers::Now() - 1h));
  Handle("task_get_snapshot#6");
  EXPECT_EQ(Dispatched_().size(), 5u);
}

TEST_F(ControlTest, SettingsAreRefreshedBeforeEveryTaskCommand) {
  setting::Config().Set("monstats.site-id", 42.0);
  setting::Config().Set("monstats.nvr.ip", "10.1.1.1");
  setting::Config().Set("monstats.nvr.username", "admin");
  setting::Config().Set("monstats.nvr.password", "pw");
  setting::Config().Set("monstats.nvr.tipe", "huawei");
  // The settings changed after SetUp reach the shared state through this command; the site id goes
  // in as 42.0 and comes out as the integer 42.
  Handle("get_nvr_info");
  const auto s = models::State().Snapshot();
  EXPECT_EQ(s.My_RespAllData.Data.MainCtl.SiteID, 42);
  EXPECT_EQ(s.My_NVRSetData.Ip, "10.1.1.1");
  EXPECT_EQ(s.My_NVRSetData.Username, "admin");
  EXPECT_EQ(s.My_NVRSetData.Password, "pw");
  EXPECT_EQ(s.My_NVRSetData.Tipe, "huawei");
}

TEST_F(ControlTest, HostilePayloadsBecomeTaskCommands) {
  std::string fields;
  for (int i = 0; i < 100000; ++i) {
    fields += "w#";
  }
  // The explicit length of 5 is needed because the text starts with a zero byte, where a plain C
  // string would end.
  const std::string payloads[] = {"", std::string(1 << 20, 'A'), std::string("\x00\xff\xfe#\x80", 5),
                                  std::string(4096, '#'), "x" + fields};
  for (const auto& p : payloads) {
    Handle(p);
    clock->Advance(11s);
  }
  const auto d = Dispatched_();
  ASSERT_EQ(d.size(), std::size(payloads));
  // The word is everything before the first '#', so the empty payload and the row of '#' both give
  // an empty word and are still dispatched.
  EXPECT_EQ(d[0].word, "");
  EXPECT_EQ(d[1].word.size(), 1u << 20);
  EXPECT_EQ(d[2].word, std::string("\x00\xff\xfe", 3));
  EXPECT_EQ(d[3].word, "");
  EXPECT_EQ(d[4].word, "xw");
}

// A burst of distinct commands: at most 8 run at once, 64 wait, the rest are dropped with a log line.
TEST_F(ControlTest, BurstOfTaskCommandsIsBounded) {
  std::mutex gate_mu;
  std::condition_variable gate_cv;
  bool open = false;
  std::atomic<int> running{0};
  std::atomic<int> peak{0};
  std::atomic<int> runs{0};
  // Each command holds its pool slot until the gate opens, so none can finish and make room during
  // the burst. The hook refers to locals of this test, so the pool must be empty before they go
  // out of scope.
  targets->callCmd = [&](const std::string&, const std::string&, bool, bool) {
    const int now = ++running;
    int p = peak.load();
    // Raises peak to now unless another thread has stored a higher value; a failed exchange
    // reloads p for the next comparison.
    while (now > p && !peak.compare_exchange_weak(p, now)) {
    }
    std::unique_lock lock(gate_mu);
    gate_cv.wait(lock, [&] { return open; });
    --running;
    ++runs;
  };
  testing::internal::CaptureStderr();
  // The words differ, so the repeat filter lets all of them through. cmd_0 to cmd_71 fill the 8 +
  // 64 places and cmd_72 is the first one dropped. The handler must return at once when the pool
  // is full, or this loop would never reach the opening of the gate.
  for (int i = 0; i < 2000; ++i) {
    broker::messagePubHandler(kCmd, "cmd_" + std::to_string(i));
  }
  const auto log = testing::internal::GetCapturedStderr();
  // The workers reach the gate in their own time on a loaded machine; the bound is what is checked, not the pace.
  for (int i = 0; i < 2000 && running.load() < static_cast<int>(broker::kMaxRunningTaskCommands); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  {
    // Setting open under the mutex keeps a worker that has just tested it from missing the
    // notification.
    std::lock_guard lock(gate_mu);
    open = true;
  }
  gate_cv.notify_all();
  ASSERT_TRUE(broker::WaitForTaskCommands());
  EXPECT_EQ(peak.load(), static_cast<int>(broker::kMaxRunningTaskCommands));
  // 8 + 64 = 72 commands run; the other 1928 never reach the hook.
  EXPECT_EQ(runs.load(), static_cast<int>(broker::kMaxRunningTaskCommands + broker::kMaxQueuedTaskCommands));
  EXPECT_NE(log.find("Task command dropped, 8 running and 64 waiting: cmd_72 (1 dropped so far)"), std::string::npos);
}

// This program's own reply that comes back is neither a control word nor a dispatcher word: it reaches the
// dispatcher once, marked as an echo (which forwards it quietly to the NVR frame).
TEST_F(ControlTest, OwnRepliesComingBackAreEchoes) {
  // Must come before the message: the handler recognises an echo by a text already remembered for
  // the command topic.
  broker::RememberOwnPublication(kCmd, "device-reboot");
  broker::RememberOwnPublication("telvo/quorvex/m1/msg", "bin-reboot");  // not the command topic: not remembered
  Handle("device-reboot");
  EXPECT_TRUE(stand_ins.Calls("reboot").empty());
  ASSERT_EQ(Dispatched_().size(), 1u);
  EXPECT_TRUE(Dispatched_()[0].echo);

  // Remembered once: the same text from an operator afterwards is a control word again.
  Handle("device-reboot");
  EXPECT_EQ(stand_ins.Calls("reboot").size(), 1u);
  // Would arrive as an echo and start nothing if the publication on the other topic had been
  // remembered.
  Handle("bin-reboot");
  EXPECT_EQ(stand_ins.Calls("systemctl").size(), 1u);
}

}  // namespace
