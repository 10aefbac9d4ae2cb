// The publish operations' result texts and gating, and the publish window values.
#include "varmq/var.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <mutex>
#include <thread>
#include <vector>

#include "models/global_var.h"
#include "support/fake_clock.h"
#include "varmq/seams.h"

namespace {

using namespace std::chrono_literals;

// Checks the publish functions of varmq against a recording publisher and a fake clock. The
// fixture resets the global state, sets the topics and installs the publisher; a test then scripts
// an outcome, calls varmq and compares the returned text with what was recorded. Further tests
// cover the publish window, its step counter and the interval chosen from that counter, and a last
// one runs all of it from several threads.
struct Sent {
  std::string topic;
  std::string payload;
  int qos;
};

// Records every publication and answers with a scripted outcome.
class RecordingPublisher : public varmq::Publisher {
 public:
  // Set by a test before it publishes; tests that leave it alone expect the success text.
  varmq::PublishOutcome outcome;
  varmq::PublishOutcome Publish(const std::string& topic, std::string_view payload, int qos,
                                std::chrono::milliseconds wait) override {
    // The concurrent test publishes from four threads, so the lock covers both vectors.
    std::lock_guard lock(mu);
    // The payload is a view that need not outlive the call, hence the copy.
    sent.push_back({topic, std::string(payload), qos});
    waits.push_back(wait);
    return outcome;
  }
  // Returns a copy made under the lock, so the caller can inspect it while others still publish.
  std::vector<Sent> Sent_() {
    std::lock_guard lock(mu);
    return sent;
  }
  std::mutex mu;
  std::vector<Sent> sent;
  std::vector<std::chrono::milliseconds> waits;
};

class VarTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The varmq and models state is global and would otherwise carry over from an earlier test.
    varmq::ResetForTest();
    models::State().Reset();
    varmq::MQTTConfig c;
    c.TopicPub = "telvo/quorvex/abc/msg";
    c.TopicCmd = "telvo/quorvex/abc/cmd";
    varmq::SetMQTTConfig(c);
    // The fixture shares ownership with varmq, so the records can still be read after the
    // publisher is replaced.
    pub = std::make_shared<RecordingPublisher>();
    varmq::SetPublisher(pub);
  }
  void TearDown() override { varmq::ResetForTest(); }

  // Time stands at 10:00 until a test advances it, which makes the exact window limits testable.
  support::ScopedFakeClock clock{support::LocalTime(2024, 5, 2, 10)};
  std::shared_ptr<RecordingPublisher> pub;
};

TEST_F(VarTest, KirimAjaResultTexts) {
  using K = varmq::PublishOutcome::Kind;
  const struct {
    K kind;
    std::string error;
    std::string want;
  } cases[] = {
      {K::Completed, "", "Publish to topic: a/b"},
      {K::Timeout, "", "Error: Timeout Publish to topic: a/b"},
      {K::Failed, "MQTT client disconnected", "Error: MQTT client disconnected \n Publish to topic: a/b"},
  };
  for (const auto& c : cases) {
    pub->outcome = {c.kind, c.error};
    // Both functions must give the same text for each outcome.
    EXPECT_EQ(varmq::KirimAja("a/b", "x", 1), c.want);
    EXPECT_EQ(varmq::Direct_Publish("a/b", "x", 1), c.want);
  }
  // Three cases with two calls each make six publications, the first of which must have been given
  // three seconds to wait.
  ASSERT_EQ(pub->waits.size(), 6u);
  EXPECT_EQ(pub->waits[0], 3000ms);
  const auto sent = pub->Sent_();
  EXPECT_EQ(sent[0].qos, 1);
  EXPECT_EQ(sent[0].payload, "x");
}

TEST_F(VarTest, NoClientIsAnErrorNotASuccess) {
  varmq::SetPublisher(nullptr);
  const auto r = varmq::KirimAja("a/b", "x", 0);
  // rfind with position 0 only tests the start of the text. The middle is left open, and the text
  // is printed on failure.
  EXPECT_EQ(r.rfind("Error: ", 0), 0u) << r;
  EXPECT_NE(r.find("Publish to topic: a/b"), std::string::npos);
}

TEST_F(VarTest, WindowGatesOnlyTheGatedOperations) {
  // Never opened: closed.
  EXPECT_EQ(varmq::MyMQ_Publish("t", "p", 0), "Publish is disabled");
  // These two operations obey the window; the forced publication and KirimAja below go out
  // although it is closed.
  EXPECT_EQ(varmq::MyMQ_PublishData(), "Publish is disabled");
  EXPECT_TRUE(pub->Sent_().empty());

  EXPECT_EQ(varmq::MyMQ_PublishDataForce(), "Publish to topic: telvo/quorvex/abc/msg");
  EXPECT_EQ(varmq::KirimAja("t", "p", 0), "Publish to topic: t");
  // Exactly two: the refused calls above must not have reached the publisher.
  EXPECT_EQ(pub->Sent_().size(), 2u);

  varmq::OpenPublishWindow(helpers::Now(), true);
  EXPECT_EQ(varmq::MyMQ_Publish("t", "p", 1), "Publish to topic: t");
  EXPECT_EQ(varmq::MyMQ_PublishData(), "Publish to topic: telvo/quorvex/abc/msg");

  // The window is open while now is before its end: at exactly the end it is closed.
  clock->Advance(299s);
  EXPECT_TRUE(varmq::IsPublishWindowOpen(helpers::Now()));
  clock->Advance(1s);
  EXPECT_FALSE(varmq::IsPublishWindowOpen(helpers::Now()));
  EXPECT_EQ(varmq::MyMQ_PublishData(), "Publish is disabled");
}

TEST_F(VarTest, AllDataCarriesTheCurrentRecordOnThePublishTopicAtQos0) {
  models::State().With([](models::Shared& s) {
    // A wrong command is planted on purpose: publishing must put "all_data" into the payload and,
    // as the last check shows, into the shared record too.
    s.My_RespAllData.Cmd = "something else";
    s.My_RespAllData.Data.UPSData.Q1 = "(<220>&";
    s.My_RespAllData.Data.MainCtl.SiteID = 123;
  });
  varmq::MyMQ_PublishDataForce();
  const auto sent = pub->Sent_();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].topic, "telvo/quorvex/abc/msg");
  EXPECT_EQ(sent[0].qos, 0);
  // Compares only the start of the JSON, so fields further on may change without breaking this
  // check.
  EXPECT_EQ(sent[0].payload.rfind("{\"cmd\":\"all_data\",\"data\":{\"ctl\":", 0), 0u) << sent[0].payload;
  EXPECT_NE(sent[0].payload.find("\"siteid\":123,"), std::string::npos);
  EXPECT_NE(sent[0].payload.find("\\u003c220\\u003e\\u0026"), std::string::npos);
  EXPECT_EQ(models::State().Snapshot().My_RespAllData.Cmd, "all_data");
}

TEST_F(VarTest, UnencodableRecordGivesMarshalError) {
  // JSON has no form for NaN, so encoding the record has to fail.
  models::State().With([](models::Shared& s) { s.My_RespAllData.Data.MainCtl.SiteID = std::nan(""); });
  // Captures the message printed on failure; the test asks only that there is one, not what it
  // says.
  testing::internal::CaptureStdout();
  EXPECT_EQ(varmq::MyMQ_PublishDataForce(), "Error: Marshal data");
  const auto out = testing::internal::GetCapturedStdout();
  EXPECT_FALSE(out.empty());
  EXPECT_TRUE(pub->Sent_().empty());
}

TEST_F(VarTest, WindowValues) {
  const auto t0 = helpers::Now();
  varmq::OpenPublishWindow(t0, true);
  // Each call returns the count before raising it, so three calls give 0, 1, 2 and leave 3.
  EXPECT_EQ(varmq::TakePublishCount(), 0);
  EXPECT_EQ(varmq::TakePublishCount(), 1);
  EXPECT_EQ(varmq::TakePublishCount(), 2);

  // "app-listen": extends, keeps the step.
  varmq::OpenPublishWindow(t0 + 100s, false);
  // The end is counted from the time passed in: 100 s plus the 300 s window gives t0 + 400 s.
  EXPECT_EQ(varmq::GetPublishWindow().PublishMqttUntil, t0 + 400s);
  EXPECT_EQ(varmq::GetPublishWindow().PublishCountResetStart, 3);

  // The reset happens only once the window has ended before now.
  varmq::ResetPublishCountIfEnded(t0 + 400s);
  // At exactly the end the window is already closed, but the count is kept; one second later it is
  // reset.
  EXPECT_EQ(varmq::GetPublishWindow().PublishCountResetStart, 3);
  varmq::ResetPublishCountIfEnded(t0 + 401s);
  EXPECT_EQ(varmq::GetPublishWindow().PublishCountResetStart, 0);

  // "request_connection": extends and restarts the steps.
  varmq::TakePublishCount();
  varmq::OpenPublishWindow(t0 + 500s, true);
  EXPECT_EQ(varmq::GetPublishWindow().PublishCountResetStart, 0);
}

TEST(PublishInterval, StepsByCountBeforeThePublication) {
  // The pairs sit on both sides of each step: 2 s for counts 0 to 4, 3 s for 5 to 9, 15 s for 10
  // to 14 and 30 s from 15 on.
  const std::pair<int64_t, int> cases[] = {{0, 2}, {4, 2}, {5, 3}, {9, 3}, {10, 15}, {14, 15}, {15, 30}, {1000, 30}};
  for (const auto& [count, secs] : cases) {
    EXPECT_EQ(varmq::PublishInterval(count), std::chrono::seconds(secs)) << count;
  }
}

// Many tasks publish while control messages move the window: no torn values, no lost increments.
TEST_F(VarTest, ConcurrentPublishersAndWindowChanges) {
  // The gated calls need an open window, and the fake clock stands still, so it cannot close
  // during the test.
  varmq::OpenPublishWindow(helpers::Now(), true);
  std::atomic<int64_t> taken{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 200; ++j) {
        // Encodes the shared record while the fifth thread rewrites its Q1 text.
        varmq::MyMQ_PublishData();
        varmq::MyMQ_Publish("t", "p", 0);
        varmq::TakePublishCount();
        taken++;
      }
    });
  }
  threads.emplace_back([] {
    for (int j = 0; j < 200; ++j) {
      // Passing false extends the window without touching the count; true would reset it and spoil
      // the comparison at the end.
      varmq::OpenPublishWindow(helpers::Now(), false);
      models::State().With([&](models::Shared& s) { s.My_RespAllData.Data.UPSData.Q1 = std::to_string(j); });
    }
  });
  // The totals are final only after all five threads have ended.
  for (auto& t : threads) {
    t.join();
  }
  // Four threads taking 200 counts each must leave 800, equal to the separate atomic counter.
  EXPECT_EQ(varmq::GetPublishWindow().PublishCountResetStart, taken.load());
  // 4 threads x 200 rounds x 2 publications make 1600; a single refused or lost one would show.
  EXPECT_EQ(pub->Sent_().size(), 1600u);
}

}  // namespace
