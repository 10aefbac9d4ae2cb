// The NVR poller on the fake clock: the 30-second cadence, the settings fill-in from the configuration, and a hung
// NVR that must not pile up polls.
#include <gtest/gtest.h>

#include <thread>

#include "nvr_fixture.h"
#include "support/fake_clock.h"

namespace {

using nvrtest::NvrTest;
using support::FakeHikvision;

// Runs the poll loop on a thread of its own against the fake recorder while the test moves a fake
// clock, so that thirty-second steps cost little real time. A test starts the monitor, waits in
// real time for a sign of the pass, such as a request count or a log line, and then advances the
// clock by this interval. Advancing without seeing the pass first could merge two passes and spoil
// the counts.
constexpr auto kPoll = std::chrono::seconds(30);

class PollTest : public NvrTest {
 protected:
  void SetUp() override {
    NvrTest::SetUp();
    helpers::log::SetRepeatWindow({});  // the tests count the lines of every pass
    // A site number that is already set, so only the test that clears it goes through the fill-in.
    models::State().With([](models::Shared& s) { s.My_RespAllData.Data.MainCtl.SiteID = 5; });
  }
  void Start() {
    // The thread object passes its own stop token in, which is how the request in Stop reaches the
    // loop.
    monitor_ = std::jthread([](std::stop_token st) { pack_nvr::Pack_NVR(st); });
  }
  // Returns only once the loop has ended, so checks that follow see its final state.
  void Stop() {
    monitor_.request_stop();
    monitor_.join();
  }
  // Waits (real time, bounded) until cond holds.
  template <typename F>
  bool Eventually(F cond) {
    // A thousand steps of 10 ms give about ten seconds, and the condition is checked once more
    // after the last sleep.
    for (int i = 0; i < 1000; ++i) {
      if (cond()) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return cond();
  }
  size_t Count(const std::string& text) {
    const std::string log = Log();
    size_t n = 0;
    // Goes on one character after each hit, so overlapping matches would count too.
    for (size_t p = log.find(text); p != std::string::npos; p = log.find(text, p + 1)) {
      ++n;
    }
    return n;
  }
  // Call only once the monitor has begun the pass after the previous Advance (the caller observes that pass).
  void Advance() {
    // If the clock moved before the loop was asleep, its thirty seconds would start from the new
    // time and the expected pass would not come.
    ASSERT_TRUE(clock_->WaitForSleepers(1));
    clock_->Advance(kPoll);
  }

  // Declared before the thread, so on destruction the thread is stopped and joined while the clock
  // still exists.
  support::ScopedFakeClock clock_{support::LocalTime(2024, 5, 6, 8, 0, 0)};
  std::jthread monitor_;
};

TEST_F(PollTest, PollsEveryThirtySeconds) {
  Start();
  // The first poll needs no clock step, so four steps lead to the fifth poll awaited after the
  // loop.
  for (size_t n = 1; n <= 4; ++n) {
    ASSERT_TRUE(nvr_.WaitForRequests("/AUXInfo/attributes/Channels", n));
    // The fake sees a request before the poll has handled its answer, so the end of the poll is
    // awaited separately.
    ASSERT_TRUE(Eventually([] { return !pack_nvr::NvrPollRunning(); }));
    EXPECT_TRUE(ReadNvrRunning());
    // No second poll before the clock moves.
    EXPECT_EQ(nvr_.CountAuthorized("/Security/userCheck"), n);
    Advance();
  }
  ASSERT_TRUE(nvr_.WaitForRequests("/AUXInfo/attributes/Channels", 5));
  Stop();
  EXPECT_FALSE(ReadNvrRunning()) << "cleared when the loop ends";
  EXPECT_EQ(Nvr().DeviceInfo.Model, "DS-7608NI-K2");
  EXPECT_TRUE(publisher_->Sent().empty()) << "polls publish nothing";
  EXPECT_EQ(Count("NVR poll skipped"), 0u);
}

TEST_F(PollTest, FillsMissingSettingsFromTheConfiguration) {
  models::State().With([](models::Shared& s) {
    s.My_NVRSetData = models::NVRSetData{};
    s.My_RespAllData.Data.MainCtl.SiteID = 0;
  });
  auto& c = setting::Config();
  c.Set("monstats.site-id", 12.0);
  c.Set("monstats.nvr.ip", nvr_.Address());
  // Differs from the type that the base set-up stores, so a leftover value would fail the check
  // below; this type also talks to the Hikvision fake.
  c.Set("monstats.nvr.tipe", std::string("gsb"));
  c.Set("monstats.nvr.username", std::string("admin"));
  c.Set("monstats.nvr.password", std::string("s3cret!"));
  Start();
  ASSERT_TRUE(nvr_.WaitForRequests("/AUXInfo/attributes/Channels", 1));
  Stop();
  const auto s = models::State().Snapshot();
  EXPECT_EQ(s.My_RespAllData.Data.MainCtl.SiteID, 12.0);
  EXPECT_EQ(s.My_NVRSetData.Tipe, "gsb");
  EXPECT_EQ(s.My_NVRSetData.Ip, nvr_.Address());
  EXPECT_EQ(s.My_NVRSetData.Username, "admin");
}

TEST_F(PollTest, NoNvrKnownMeansNoPoll) {
  models::State().With([](models::Shared& s) { s.My_NVRSetData = models::NVRSetData{}; });
  Start();
  for (int i = 0; i < 3; ++i) {
    Advance();
    // There is no event to wait for when nothing should happen, so a wrong poll gets a moment to
    // reach the fake.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // A sleeping loop shows that the last pass is over before the stop.
  ASSERT_TRUE(clock_->WaitForSleepers(1));
  Stop();
  EXPECT_TRUE(nvr_.Requests().empty());
}

TEST_F(PollTest, HungNvrDoesNotPileUpPolls) {
  nvr_.SetMode("/System/deviceInfo", FakeHikvision::Mode::Hang);
  Start();
  ASSERT_TRUE(nvr_.WaitForRequests("/System/deviceInfo", 1));
  for (size_t k = 1; k <= 5; ++k) {
    Advance();
    // Each pass adds one line, so the count equals k only if every pass so far found the first
    // poll still busy.
    ASSERT_TRUE(Eventually([&] { return Count("NVR poll skipped: the previous poll is still running") == k; }));
  }
  EXPECT_EQ(nvr_.Hanging(), 1u);
  EXPECT_EQ(nvr_.CountAuthorized("/Security/userCheck"), 1u) << "one poll, however many passes";

  // Once the NVR answers, the next pass polls again.
  nvr_.SetMode("/System/deviceInfo", FakeHikvision::Mode::Fixture);
  nvr_.ReleaseHung();
  ASSERT_TRUE(nvr_.WaitForRequests("/AUXInfo/attributes/Channels", 1));
  ASSERT_TRUE(Eventually([] { return !pack_nvr::NvrPollRunning(); }));
  Advance();
  ASSERT_TRUE(nvr_.WaitForRequests("/AUXInfo/attributes/Channels", 2));
  Stop();
}

TEST_F(PollTest, FailedLoginIsTriedOncePerPoll) {
  nvr_.SetPassword("changed");
  Start();
  size_t seen = 0;
  for (int pass = 1; pass <= 4; ++pass) {
    // An exact count ties one failed poll to each pass; a second failure in the same pass would
    // overshoot it.
    ASSERT_TRUE(Eventually([&] { return Count("Error GetNVR_Exec:") == static_cast<size_t>(pass); }));
    ASSERT_TRUE(Eventually([] { return !pack_nvr::NvrPollRunning(); }));
    const size_t attempts = nvr_.FailedAuthAttempts();
    // The counter runs on over the whole test, so only its growth since the last pass is compared:
    // from 2 to 4 is two attempts.
    EXPECT_LE(attempts - seen, 2u) << "the user check and its one retry";
    EXPECT_GE(attempts - seen, 1u);
    seen = attempts;
    Advance();
  }
  Stop();
  // A refused login ends the poll, so no other query may show up among the requests.
  for (const auto& r : nvr_.Requests()) {
    EXPECT_EQ(r.target, "/ISAPI/Security/userCheck?format=json");
  }
}

}  // namespace
