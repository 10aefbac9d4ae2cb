// The status publisher and the start of the device monitors.
#include "app/mondev.h"

#include <ctime>
#include <mutex>
#include <thread>
#include <vector>

#include "app/seams.h"
#include "app/watchdog.h"
#include "helpers/any.h"
#include "helpers/clock.h"
#include "helpers/thread_name.h"
#include "pack_micro/host_stats.h"
#include "pack_nvr/dispatcher.h"
#include "pack_nvr/frame.h"
#include "pack_nvr/nvr_http.h"
#include "pack_serial/core_serial.h"
#include "varmq/var.h"

namespace app {
namespace {

using namespace std::chrono_literals;

struct Daily {
  std::mutex mutex;                          // held around the daily-request check, including the wait for the request
  bool hasGetDateDistributionToday = false;  // guarded by mutex
  helpers::TimePoint lastGetDateDistributionTime{};  // guarded by mutex
};

Daily& daily() {
  static auto* d = new Daily();  // never freed: the publisher thread may outlive main's scope
  return *d;
}

int localDayOfMonth(helpers::TimePoint t) {
  const std::time_t tt = helpers::SysClock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  return tm.tm_mday;
}

// The recording-day list is asked for once per day in which a window was open. "Today" is the last midnight UTC;
// only the local day of the month is compared.
void dailyRequest(helpers::TimePoint now) {
  auto& d = daily();
  std::lock_guard lock(d.mutex);
  const auto sinceEpoch = now.time_since_epoch();
  const auto today = helpers::TimePoint(sinceEpoch - sinceEpoch % std::chrono::hours(24));
  if (d.hasGetDateDistributionToday && localDayOfMonth(d.lastGetDateDistributionTime) == localDayOfMonth(today)) {
    return;
  }
  // Publications pause until the request has ended, which its budget bounds. It runs right here: waiting on
  // another thread would change nothing but the cost of a thread.
  const auto deadline = helpers::Now() + kDailyRequestBudget;
  BusyUntil(kPublisherLoop, deadline + kDailyRequestGrace);
  {
    const pack_nvr::ScopedNvrDeadline budget(deadline);
    pack_nvr::CallCMD("get_date_distribution", "", true);
  }
  Heartbeat(kPublisherLoop);
  d.lastGetDateDistributionTime = today;
  d.hasGetDateDistributionToday = true;
}

}  // namespace

void PublishDataNow() { varmq::MyMQ_PublishData(); }

void PublishDataToMQ(std::stop_token stop) {
  helpers::NameThisThread("qv-publish");
  helpers::RecoverFromPanic([&] {
    pack_nvr::RefreshSettingsFromConfig();
    auto next = helpers::Now() - 1s;  // the first publication in an open window is immediate
    for (;;) {
      Heartbeat(kPublisherLoop);
      const auto t = helpers::Now();
      if (varmq::IsPublishWindowOpen(t)) {
        dailyRequest(t);
        if (t > next) {
          PublishDataNow();
          next = t + varmq::PublishInterval(varmq::TakePublishCount());
        }
      }
      varmq::ResetPublishCountIfEnded(t);
      if (!helpers::SleepFor(1s, stop)) {
        return;
      }
    }
  });
}

void Run_Monitor_Device() {
  pack_micro::StartMonitor();
  // The monitors run for the life of the process.
  static auto* threads = new std::vector<std::jthread>();
  threads->emplace_back([](std::stop_token stop) { pack_nvr::Pack_NVR(std::move(stop)); });
  threads->emplace_back([](std::stop_token stop) { pack_serial::Pack_Serial(std::move(stop)); });
}

void ResetPublisherForTest() {
  {
    auto& d = daily();
    std::lock_guard lock(d.mutex);
    d.hasGetDateDistributionToday = false;
    d.lastGetDateDistributionTime = {};
  }
}

}  // namespace app
