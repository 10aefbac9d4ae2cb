// The status publisher and the start of the device monitors.
#include "app/mondev.h"

#include <ctime>
#include <mutex>
#include <thread>
#include <vector>

#include "app/watchdog.h"
#include "helpers/any.h"
#include "helpers/clock.h"
#include "helpers/thread_name.h"
#include "pack_nvr/dispatcher.h"
#include "pack_nvr/nvr_http.h"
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

std::mutex g_hooks_mu;
PublisherHooks g_hooks;  // guarded by g_hooks_mu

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
  PublisherHooks h;
  {
    std::lock_guard hl(g_hooks_mu);
    h = g_hooks;
  }
  // Publications pause until the request has ended, which its budget bounds. It runs right here: waiting on
  // another thread would change nothing but the cost of a thread.
  const auto deadline = helpers::Now() + kDailyRequestBudget;
  BusyUntil(kPublisherLoop, deadline + kDailyRequestGrace);
  {
    const pack_nvr::ScopedNvrDeadline budget(deadline);
    if (h.CallCMD) {
      h.CallCMD("get_date_distribution", "", true);
    } else {
      pack_nvr::CallCMD("get_date_distribution", "", true);
    }
  }
  Heartbeat(kPublisherLoop);
  d.lastGetDateDistributionTime = today;
  d.hasGetDateDistributionToday = true;
}

}  // namespace

void SetPublisherHooks(PublisherHooks hooks) {
  std::lock_guard lock(g_hooks_mu);
  g_hooks = std::move(hooks);
}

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

void Run_Monitor_Device(const MonitorTasks& tasks) {
  // The monitors run for the life of the process.
  static auto* threads = new std::vector<std::jthread>();
  for (const auto* task : {&tasks.Pack_CTL, &tasks.Pack_NVR, &tasks.Pack_Serial}) {
    if (*task) {
      threads->emplace_back(*task);
    }
  }
}

void ResetPublisherForTest() {
  {
    auto& d = daily();
    std::lock_guard lock(d.mutex);
    d.hasGetDateDistributionToday = false;
    d.lastGetDateDistributionTime = {};
  }
  std::lock_guard lock(g_hooks_mu);
  g_hooks = PublisherHooks{};
}

}  // namespace app
