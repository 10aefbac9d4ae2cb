// The status publisher: the stepped cadence inside the publish window, its resets, and the daily recording-day
// request, run on a clock that the test steps one loop pass at a time.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "app/mondev.h"
#include "app/seams.h"
#include "helpers/clock.h"
#include "models/global_var.h"
#include "pack_nvr/seams.h"
#include "setting/config.h"
#include "support/fake_clock.h"
#include "varmq/seams.h"
#include "varmq/var.h"

namespace {

using namespace std::chrono_literals;
using helpers::TimePoint;

// Records the (clock) time of every publication.
class TimedPublisher : public varmq::Publisher {
 public:
  varmq::PublishOutcome Publish(const std::string& topic, std::string_view, int, std::chrono::milliseconds) override {
    std::lock_guard lock(mu);
    times.push_back(helpers::Now());
    topics.push_back(topic);
    return {};
  }
  std::vector<TimePoint> Times() {
    std::lock_guard lock(mu);
    return times;
  }
  std::mutex mu;
  std::vector<TimePoint> times;
  std::vector<std::string> topics;
};

class PublisherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    varmq::ResetForTest();
    models::State().Reset();
    setting::Config().Reset();
    app::ResetPublisherForTest();
    varmq::MQTTConfig c;
    c.TopicPub = "telvo/quorvex/m1/msg";
    varmq::SetMQTTConfig(c);
    pub = std::make_shared<TimedPublisher>();
    varmq::SetPublisher(pub);
    pack_nvr::SetCommandTargets(std::make_shared<pack_nvr::NvrFrameFunction>(
        [this](const std::string& word, const std::string& text, bool publish) {
          std::lock_guard lock(dailyMu);
          daily.push_back({helpers::Now(), word + "|" + text + "|" + (publish ? "published" : "suppressed")});
          return std::string();
        }));
  }
  void TearDown() override {
    StopPublisher();
    helpers::setClock(nullptr);
    varmq::ResetForTest();
    app::ResetPublisherForTest();
    pack_nvr::SetCommandTargets(nullptr);
  }

  void StartClock(TimePoint start) {
    clock = std::make_shared<support::FakeClock>(start);
    helpers::setClock(clock);
    t0 = start;
  }
  void StartPublisher() {
    const uint64_t before = clock->SleepsBegun();
    publisher = std::jthread([](std::stop_token st) { app::PublishDataToMQ(st); });
    ASSERT_TRUE(clock->WaitForSleepsBegun(before + 1));
  }
  void StopPublisher() {
    if (publisher.joinable()) {
      publisher.request_stop();
      publisher.join();
    }
  }
  // One loop pass per step. The real loop lands a little after each whole second (it sleeps a second plus its
  // own work), so every step is a second and a millisecond.
  void RunFor(helpers::Duration total) {
    const auto end = clock->now() + total;
    while (clock->now() + 1001ms <= end) {
      ASSERT_TRUE(clock->Step(1001ms));
    }
  }
  // Publication times in whole seconds since t0.
  std::vector<int> PublishedAt() {
    std::vector<int> out;
    for (const auto& t : pub->Times()) {
      out.push_back(static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(t - t0).count()));
    }
    return out;
  }
  std::vector<std::pair<TimePoint, std::string>> Daily() {
    std::lock_guard lock(dailyMu);
    return daily;
  }

  std::shared_ptr<support::FakeClock> clock;
  TimePoint t0;
  std::shared_ptr<TimedPublisher> pub;
  std::jthread publisher;
  std::mutex dailyMu;
  std::vector<std::pair<TimePoint, std::string>> daily;
};

TEST_F(PublisherTest, CadenceOfAFreshWindow) {
  StartClock(support::LocalTime(2024, 5, 2, 10));
  varmq::OpenPublishWindow(t0, true);
  StartPublisher();
  RunFor(340s);
  const std::vector<int> want = {0,  2,  4,  6,  8,   10,  13,  16,  19,  22,  25,
                                 40, 55, 70, 85, 100, 130, 160, 190, 220, 250, 280};
  EXPECT_EQ(PublishedAt(), want);
  EXPECT_EQ(pub->topics.front(), "telvo/quorvex/m1/msg");
  // Ran out: the count went back to 0.
  EXPECT_EQ(varmq::GetPublishWindow().PublishCountResetStart, 0);
}

// A table of events (seconds since start, control message) and the publications that follow.
TEST_F(PublisherTest, WindowResetsAsATableOfEvents) {
  struct Event {
    int at;
    bool resetCount;  // "request_connection" / "app-listen-start" (true) or "app-listen" (false)
  };
  const struct {
    const char* name;
    std::vector<Event> events;
    int runFor;
    std::vector<int> want;
  } cases[] = {
      // "app-listen" inside the window keeps the step (3 s gaps go on after the 6th publication).
      // (The publisher is already running when the first message arrives, so it publishes a second later.)
      {"app-listen keeps the step", {{0, true}, {11, false}}, 20, {1, 3, 5, 7, 9, 11, 14, 17, 20}},
      // "request_connection" inside the window restarts the 2 s steps after the publication already due.
      {"request_connection restarts the steps", {{0, true}, {11, true}}, 20, {1, 3, 5, 7, 9, 11, 14, 16, 18, 20}},
      // Nothing before the window opens; the first publication follows within about a second.
      {"closed until opened", {{5, true}}, 12, {6, 8, 10, 12}},
      // A window that ran out starts again at 2 s even when reopened by "app-listen".
      {"ended window restarts at 2 s", {{0, true}, {320, false}}, 330, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    StartClock(support::LocalTime(2024, 5, 2, 10));
    StartPublisher();
    size_t next = 0;
    while (clock->now() < t0 + std::chrono::seconds(c.runFor)) {
      while (next < c.events.size() && clock->now() >= t0 + std::chrono::seconds(c.events[next].at)) {
        varmq::OpenPublishWindow(clock->now(), c.events[next].resetCount);
        ++next;
      }
      ASSERT_TRUE(clock->Step(1001ms));
    }
    auto got = PublishedAt();
    if (std::string(c.name) == "ended window restarts at 2 s") {
      // Only the part after the reopening matters here.
      std::vector<int> after;
      for (int s : got) {
        if (s >= 320) {
          after.push_back(s);
        }
      }
      EXPECT_EQ(after, (std::vector<int>{321, 323, 325, 327, 329}));
    } else {
      EXPECT_EQ(got, c.want);
    }
    StopPublisher();
  }
}

TEST_F(PublisherTest, DailyRequestOncePerDayWithAnOpenWindow) {
  StartClock(support::LocalTime(2024, 5, 2, 10));
  StartPublisher();
  RunFor(5s);
  EXPECT_TRUE(Daily().empty()) << "no window, no request";

  varmq::OpenPublishWindow(clock->now(), true);
  RunFor(2s);
  ASSERT_EQ(Daily().size(), 1u);
  EXPECT_EQ(Daily()[0].second, "get_date_distribution||suppressed");
  // It ran before the first publication of the window: publications wait for it.
  ASSERT_FALSE(pub->Times().empty());
  EXPECT_LE(Daily()[0].first, pub->Times().front());

  RunFor(60s);
  varmq::OpenPublishWindow(clock->now(), true);
  RunFor(5s);
  EXPECT_EQ(Daily().size(), 1u) << "same day: no second request";

  // Next day, a new window: one more request.
  ASSERT_TRUE(clock->Step(24h));
  varmq::OpenPublishWindow(clock->now(), true);
  RunFor(3s);
  EXPECT_EQ(Daily().size(), 2u);
}

TEST_F(PublisherTest, DailyRequestComparesTheLocalDayOfMonthOnly) {
  // Local zone seven hours ahead of UTC.
  const char* old = std::getenv("TZ");
  const std::string saved = old != nullptr ? old : "";
  ::setenv("TZ", "WIB-7", 1);
  ::tzset();
  StartClock(support::LocalTime(2024, 5, 5, 12));
  varmq::OpenPublishWindow(clock->now(), true);
  StartPublisher();
  RunFor(2s);
  ASSERT_EQ(Daily().size(), 1u);
  StopPublisher();

  // The 5th of the next month, no window in between: the day of the month matches, no new request.
  clock->Advance(std::chrono::hours(24 * 31));
  varmq::OpenPublishWindow(clock->now(), true);
  StartPublisher();
  RunFor(3s);
  EXPECT_EQ(Daily().size(), 1u);
  StopPublisher();

  // 06:30 local on the 6th is still the 5th in UTC ("today" is the last midnight UTC): no request until 07:00.
  const auto sixth = support::LocalTime(2024, 6, 6, 6, 30);
  clock->Advance(sixth - clock->now());
  varmq::OpenPublishWindow(clock->now(), true);
  StartPublisher();
  RunFor(3s);
  EXPECT_EQ(Daily().size(), 1u);
  RunFor(31min);
  EXPECT_EQ(Daily().size(), 1u) << "the window ran out at 06:35: no request without a window";
  varmq::OpenPublishWindow(clock->now(), false);
  RunFor(2s);
  EXPECT_EQ(Daily().size(), 2u);
  StopPublisher();

  if (old != nullptr) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

TEST_F(PublisherTest, SettingsRefreshedAtStart) {
  StartClock(support::LocalTime(2024, 5, 2, 10));
  setting::Config().Set("monstats.site-id", 123.0);
  setting::Config().Set("monstats.nvr.ip", "10.0.0.5");
  setting::Config().Set("monstats.nvr.tipe", "hikvision");
  StartPublisher();
  const auto s = models::State().Snapshot();
  EXPECT_EQ(s.My_RespAllData.Data.MainCtl.SiteID, 123);
  EXPECT_EQ(s.My_NVRSetData.Ip, "10.0.0.5");
  EXPECT_EQ(s.My_NVRSetData.Tipe, "hikvision");
}

}  // namespace
