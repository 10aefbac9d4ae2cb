// The systemd notifications: the datagram protocol, the watchdog settings from the environment, the pace of the
// keep-alive pings, and their stop when a watched loop (the real status publisher) is stuck. systemd is played by a
// unix datagram socket of the test; time runs on a clock the test steps.
#include "app/watchdog.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include "app/mondev.h"
#include "app/seams.h"
#include "helpers/clock.h"
#include "models/global_var.h"
#include "pack_nvr/frame.h"
#include "pack_nvr/nvr_http.h"
#include "pack_nvr/seams.h"
#include "setting/config.h"
#include "support/fake_clock.h"
#include "support/fake_hikvision.h"
#include "support/temp_dir.h"
#include "varmq/seams.h"
#include "varmq/var.h"

namespace {

using namespace std::chrono_literals;
using helpers::TimePoint;

// The service manager's end of the notification socket.
class NotifySocket {
 public:
  // A path, or an abstract name when it starts with '@'.
  explicit NotifySocket(const std::string& name) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, name.data(), name.size());
    if (name[0] == '@') {
      addr.sun_path[0] = '\0';
    }
    const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), len), 0) << std::strerror(errno);
  }
  ~NotifySocket() { ::close(fd_); }

  // Every datagram waiting now.
  std::vector<std::string> Drain() {
    std::vector<std::string> out;
    char buf[512];
    for (;;) {
      const ssize_t n = ::recv(fd_, buf, sizeof(buf), MSG_DONTWAIT);
      if (n < 0) {
        return out;
      }
      out.emplace_back(buf, static_cast<size_t>(n));
    }
  }
  // The next datagram, waiting up to `timeout` (real time) for it; "" when none came.
  std::string Next(std::chrono::milliseconds timeout = 10s) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) {
      return "";
    }
    auto got = Drain();
    return got.empty() ? "" : got.front();
  }

 private:
  int fd_ = -1;
};

// The (clock) time of the first publication.
class PublicationTimes : public varmq::Publisher {
 public:
  varmq::PublishOutcome Publish(const std::string&, std::string_view, int, std::chrono::milliseconds) override {
    std::lock_guard lock(mu_);
    if (!first_) {
      first_ = helpers::Now();
    }
    return {};
  }
  std::optional<TimePoint> First() {
    std::lock_guard lock(mu_);
    return first_;
  }

 private:
  std::mutex mu_;
  std::optional<TimePoint> first_;  // guarded by mu_
};

// Runs `f` when the scope ends, however it ends.
template <class F>
class ScopeExit {
 public:
  explicit ScopeExit(F f) : f_(std::move(f)) {}
  ~ScopeExit() { f_(); }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

 private:
  F f_;
};

// Waits (real time, bounded) until `done` holds.
template <class F>
bool WaitFor(F done, std::chrono::milliseconds timeout = 10s) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) {
      return false;
    }
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

class WatchdogTest : public support::WorkDirTest {
 protected:
  void SetUp() override {
    app::StopWatchdogForTest();
    ::unsetenv("WATCHDOG_USEC");
    ::unsetenv("WATCHDOG_PID");
    socketPath = (workdir_.path() / "notify").string();
    ::setenv("NOTIFY_SOCKET", socketPath.c_str(), 1);
    systemd = std::make_unique<NotifySocket>(socketPath);
  }
  void TearDown() override {
    if (publisher.joinable()) {
      publisher.request_stop();
      publisher.join();
    }
    app::StopWatchdogForTest();
    helpers::setClock(nullptr);
    app::ResetPublisherForTest();
    varmq::ResetForTest();
    ::unsetenv("NOTIFY_SOCKET");
    ::unsetenv("WATCHDOG_USEC");
    ::unsetenv("WATCHDOG_PID");
  }

  void StartClock() {
    t0 = support::LocalTime(2024, 5, 2, 10);
    clock = std::make_shared<support::FakeClock>(t0);
    helpers::setClock(clock);
  }
  // Starts the watchdog with a 20 s interval: pings every 5 s, loops silent for more than 10 s are dead.
  void StartWatchdog20s(const std::vector<std::string>& loops) {
    ::setenv("WATCHDOG_USEC", "20000000", 1);
    app::StartWatchdog(loops);
    ASSERT_TRUE(clock->WaitForSleepsBegun(1));  // the pinger has sent its first ping and sleeps
    ASSERT_EQ(systemd->Drain(), (std::vector<std::string>{"READY=1", "WATCHDOG=1"}));
  }
  int Since0() { return static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(clock->now() - t0).count()); }

  std::string socketPath;
  std::unique_ptr<NotifySocket> systemd;
  std::shared_ptr<support::FakeClock> clock;
  TimePoint t0;
  std::jthread publisher;
};

TEST_F(WatchdogTest, NotifySocketForms) {
  // A path socket (from the fixture) and an abstract one; anything else sends nothing.
  EXPECT_TRUE(app::SdNotify("STATUS=x"));
  EXPECT_EQ(systemd->Next(), "STATUS=x");

  const std::string abstractName = "@quorvex-test-" + std::to_string(::getpid());
  NotifySocket abstractSocket(abstractName);
  ::setenv("NOTIFY_SOCKET", abstractName.c_str(), 1);
  EXPECT_TRUE(app::SdNotify("READY=1"));
  EXPECT_EQ(abstractSocket.Next(), "READY=1");

  for (const char* bad : {"relative/path", "vsock:2:1234", "@", ""}) {
    SCOPED_TRACE(bad);
    ::setenv("NOTIFY_SOCKET", bad, 1);
    EXPECT_FALSE(app::SdNotify("READY=1"));
  }
  ::unsetenv("NOTIFY_SOCKET");
  EXPECT_FALSE(app::SdNotify("READY=1"));
  // A socket path nobody listens on is a failed send, not a crash.
  ::setenv("NOTIFY_SOCKET", (workdir_.path() / "nobody").c_str(), 1);
  EXPECT_FALSE(app::SdNotify("READY=1"));
}

TEST_F(WatchdogTest, IntervalFromTheEnvironment) {
  const std::string self = std::to_string(::getpid());
  const struct {
    const char* usec;  // nullptr: unset
    const char* pid;   // nullptr: unset
    int64_t want;      // microseconds; 0: watchdog off
  } cases[] = {
      {nullptr, nullptr, 0},
      {"20000000", nullptr, 20000000},
      {"20000000", self.c_str(), 20000000},
      {"20000000", "1", 0},
      {"0", nullptr, 0},
      {"-5", nullptr, 0},
      {"20s", nullptr, 0},
      {"", nullptr, 0},
      {"20000000", "x", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.usec ? c.usec : "unset") + " / " + (c.pid ? c.pid : "unset"));
    c.usec ? ::setenv("WATCHDOG_USEC", c.usec, 1) : ::unsetenv("WATCHDOG_USEC");
    c.pid ? ::setenv("WATCHDOG_PID", c.pid, 1) : ::unsetenv("WATCHDOG_PID");
    const auto got = app::WatchdogInterval();
    EXPECT_EQ(got ? got->count() : 0, c.want);
  }
}

TEST_F(WatchdogTest, ReadyWithoutPingsWhenNoWatchdogIsAsked) {
  StartClock();
  ::setenv("WATCHDOG_USEC", "20000000", 1);
  ::setenv("WATCHDOG_PID", "1", 1);  // inherited from a parent: not ours
  app::StartWatchdog({"loop"});
  EXPECT_EQ(systemd->Next(), "READY=1");
  EXPECT_EQ(clock->SleepsBegun(), 0u);  // no pinger
  EXPECT_EQ(systemd->Next(200ms), "");
}

// A loop that beats every second, pauses from 30 s to 54 s, then beats again: pings every 5 s while it beats and
// while its silence is at most 10 s, none while it is longer.
TEST_F(WatchdogTest, PingsEveryQuarterIntervalOnlyWhileTheLoopBeats) {
  StartClock();
  StartWatchdog20s({"loop"});
  std::vector<int> pings = {0};
  for (int s = 1; s <= 80; ++s) {
    if (s - 1 <= 30 || s - 1 >= 54) {
      app::Heartbeat("loop");
    }
    if (s % 5 == 0) {
      ASSERT_TRUE(clock->Step(1s));  // the pinger's deadline: wait until it has run its pass
    } else {
      clock->Advance(1s);
    }
    for (const auto& m : systemd->Drain()) {
      EXPECT_EQ(m, "WATCHDOG=1");
      pings.push_back(Since0());
    }
  }
  EXPECT_EQ(pings, (std::vector<int>{0, 5, 10, 15, 20, 25, 30, 35, 40, 55, 60, 65, 70, 75, 80}));
}

// Every watched loop must beat: one that never does stops the pings once its grace from the start has run out.
TEST_F(WatchdogTest, AWatchedLoopThatNeverBeatsStopsThePings) {
  StartClock();
  StartWatchdog20s({"publisher", "serial"});
  std::vector<int> pings = {0};
  for (int s = 5; s <= 25; s += 5) {
    app::Heartbeat("publisher");
    ASSERT_TRUE(clock->Step(5s));
    if (!systemd->Drain().empty()) {
      pings.push_back(s);
    }
  }
  EXPECT_EQ(pings, (std::vector<int>{0, 5, 10}));
}

// The real status publisher, stuck in its daily NVR request past every bound (a request that ignores its budget,
// like a deadlock): the loop counts as beating for the budget and its grace, then the pings stop once it has
// been silent for half the interval; they come back when it runs again.
TEST_F(WatchdogTest, DailyRequestStuckPastItsBoundStopsThePings) {
  models::State().Reset();
  setting::Config().Reset();
  varmq::ResetForTest();
  app::ResetPublisherForTest();
  StartClock();

  std::mutex mu;
  std::condition_variable cv;
  bool entered = false;
  bool release = false;
  std::optional<TimePoint> budget;
  pack_nvr::SetCommandTargets(
      std::make_shared<pack_nvr::NvrFrameFunction>([&](const std::string&, const std::string&, bool) {
        std::unique_lock lock(mu);
        budget = pack_nvr::NvrDeadline();
        entered = true;
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
        return std::string();
      }));
  // However the test ends, the hook lets go and the publisher stops before the hook's locals go.
  const ScopeExit cleanup([&] {
    {
      std::lock_guard lock(mu);
      release = true;
    }
    cv.notify_all();
    if (publisher.joinable()) {
      publisher.request_stop();
      publisher.join();
    }
    pack_nvr::SetCommandTargets(nullptr);
  });
  varmq::OpenPublishWindow(t0, true);

  StartWatchdog20s({std::string(app::kPublisherLoop)});
  publisher = std::jthread([](std::stop_token st) { app::PublishDataToMQ(st); });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return entered; }));
    ASSERT_TRUE(budget.has_value());
    EXPECT_EQ(*budget, t0 + app::kDailyRequestBudget) << "the request runs under its budget";
  }

  // Stuck since 0 s and counted as busy until 60 + 120 s; silent for more than 10 s from 195 s on. The pinger is
  // the only thread that sleeps on the clock now.
  std::vector<int> pings;
  for (int i = 0; i < 44; ++i) {
    ASSERT_TRUE(clock->Step(5s));
    if (!systemd->Drain().empty()) {
      pings.push_back(Since0());
    }
  }
  std::vector<int> want;
  for (int s = 5; s <= 190; s += 5) {
    want.push_back(s);
  }
  EXPECT_EQ(pings, want);

  // Released at 220 s: the publisher finishes its pass and sleeps; one pass a second from then on.
  const uint64_t before = clock->SleepsBegun();
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(clock->WaitForSleepsBegun(before + 1));
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(clock->Step(1s));
  }
  clock->Advance(1s);  // 225 s: the pinger's deadline
  EXPECT_EQ(systemd->Next(), "WATCHDOG=1");
}

// The agent's real watchdog interval (600 s) and the real daily request against a recorder that answers its
// login and channel list and then stalls on every recording-day request: over half an hour not one keep-alive is
// missed, and the status record goes out once the request's budget has run out, not minutes later.
TEST_F(WatchdogTest, StalledRecorderCostsNoKeepAlive) {
  models::State().Reset();
  setting::Config().Reset();
  varmq::ResetForTest();
  app::ResetPublisherForTest();
  pack_nvr::SetStateReports(pack_nvr::StateReportFunctions::Dropped());

  // The request limits are the agent's own (two minutes a request, in real time).
  const std::string dayRoute = "/ContentMgmt/record/tracks/*/dailyDistribution";
  support::FakeHikvision nvr;
  nvr.SetMode(dayRoute, support::FakeHikvision::Mode::Hang);
  // Whatever happens, the recorder answers again before the publisher is stopped, so a failure ends quickly.
  const ScopeExit cleanup([&] {
    nvr.SetMode(dayRoute, support::FakeHikvision::Mode::Fixture);
    nvr.ReleaseHung();
    if (publisher.joinable()) {
      publisher.request_stop();
      publisher.join();
    }
    pack_nvr::SetStateReports(nullptr);
  });
  auto& config = setting::Config();
  config.Set("monstats.nvr.ip", nvr.Address());
  config.Set("monstats.nvr.tipe", std::string("hikvision"));
  config.Set("monstats.nvr.username", std::string("admin"));
  config.Set("monstats.nvr.password", std::string("s3cret!"));
  auto sent = std::make_shared<PublicationTimes>();
  varmq::SetPublisher(sent);

  StartClock();
  ::setenv("WATCHDOG_USEC", "600000000", 1);
  app::StartWatchdog({std::string(app::kPublisherLoop)});
  ASSERT_TRUE(clock->WaitForSleepsBegun(1));
  ASSERT_EQ(systemd->Drain(), (std::vector<std::string>{"READY=1", "WATCHDOG=1"}));
  varmq::OpenPublishWindow(t0, true);
  publisher = std::jthread([](std::stop_token st) { app::PublishDataToMQ(st); });
  ASSERT_TRUE(WaitFor([&] { return nvr.Hanging() > 0; })) << "the day request reached the recorder";

  // One second at a time. Until the budget runs out only the pinger sleeps on the clock (the publisher waits on
  // the recorder); from then on both do.
  std::vector<int> pings = {0};
  for (int s = 1; s <= 1800; ++s) {
    clock->Advance(1s);
    const auto budget = std::chrono::duration_cast<std::chrono::seconds>(app::kDailyRequestBudget).count();
    ASSERT_TRUE(clock->WaitForSleepers(s < budget ? 1 : 2, 30s)) << "at " << s << " s";
    for (const auto& m : systemd->Drain()) {
      EXPECT_EQ(m, "WATCHDOG=1");
      pings.push_back(Since0());
    }
  }
  std::vector<int> want;
  for (int s = 0; s <= 1800; s += 150) {
    want.push_back(s);
  }
  EXPECT_EQ(pings, want);
  EXPECT_GE(nvr.Requests().size(), 3u);
  const auto first = sent->First();
  ASSERT_TRUE(first.has_value());
  EXPECT_LE(*first - t0, app::kDailyRequestBudget + 1s) << "the first record waits one budget at most";
}

}  // namespace
