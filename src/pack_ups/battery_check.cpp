// UPS self-test: start, countdown, cancel.
#include "pack_ups/battery_check.h"

#include <atomic>
#include <charconv>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "handler/custom_log.h"
#include "handler/json_log.h"
#include "helpers/clock.h"
#include "helpers/log.h"
#include "helpers/peer_text.h"
#include "helpers/thread_name.h"
#include "models/global_var.h"
#include "pack_ups/report.h"

namespace pack_ups {
namespace {

// Serialises the start of self-tests (not the countdowns).
std::mutex g_startMu;

// The running countdowns, kept so they can be joined; finished ones are reaped at the next start.
struct Countdown {
  // The thread's lambda holds its own copy of this pointer, so the flag can be read here without a
  // lock.
  std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
  std::jthread thread;
};
std::mutex g_countdownsMu;
std::list<Countdown> g_countdowns;  // guarded by g_countdownsMu

void setInProgress(int64_t v) {
  models::State().With([v](models::Shared& s) { s.My_RespAllData.Data.UPSData.TestInProgress = v; });
}

// A stop request leaves at once with the flag still set and the log not handled; only a countdown
// that reaches zero runs the three closing steps.
void countdown(const std::stop_token& stop, int64_t seconds) {
  int64_t left = seconds;
  if (left < 1) {
    return;  // T00: the flag stays set until a cancel
  }
  // Deadlines from the start, so a slow second does not stretch the test.
  auto next = helpers::Now();
  // T01 gives 60 passes, with `left` running from 59 down to 0.
  while (left >= 1) {
    next += std::chrono::seconds(1);
    if (!helpers::SleepUntil(next, stop)) {
      return;
    }
    --left;
    // The record is copied while the status-model lock is held, so the file append below works on
    // a consistent snapshot without blocking the decoders.
    const models::UPSDataInfo copy = models::State().With([](models::Shared& s) {
      s.My_RespAllData.Data.UPSData.TestInProgress = 1;
      return s.My_RespAllData.Data.UPSData;
    });
    QLOG("selfTestDuration", left);
    const std::string err = handler::AppendDataToFileAllLog(kSelfTestLog, copy);
    if (!err.empty()) {
      QLOGF("Error appending Selftest data to file: {}", err);
    }
    // For T01 this holds at 55, 50 and so on down to 0, which makes 12 publications.
    if (left % 5 == 0) {
      PublishNow();
    }
  }
  setInProgress(0);
  handler::ManageCustomLog(kSelfTestLog);
  models::State().With([](models::Shared& s) { s.My_HeadStatus.UpsHasSendLog = true; });
}

void startCountdown(int64_t seconds) {
  std::lock_guard lock(g_countdownsMu);
  for (auto it = g_countdowns.begin(); it != g_countdowns.end();) {
    it = it->done->load() ? g_countdowns.erase(it) : std::next(it);  // erase joins the finished thread
  }
  // The list keeps its elements at fixed addresses, so `c` stays valid until the entry is erased
  // or the list is emptied.
  Countdown& c = g_countdowns.emplace_back();
  c.thread = std::jthread([done = c.done, seconds](std::stop_token stop) {
    helpers::NameThisThread("qv-selftest");
    countdown(stop, seconds);
    // This has to be the last statement: once the flag is up, the reaping join, made under
    // g_countdownsMu, waits only for the thread to exit.
    done->store(true);
  });
}

}  // namespace

// "T05" gives 5, while "T", "T5x" and a number too large for an int give {0, false}.
std::pair<int, bool> extractDurationFromCommand(const std::string& cmd) {
  if (cmd.size() < 2 || cmd[0] != 'T') {
    return {0, false};
  }
  const char* first = cmd.data() + 1;
  const char* last = cmd.data() + cmd.size();
  // std::from_chars takes a minus but no plus, so the plus is skipped by hand; the second test
  // keeps "T+-5" from passing as -5.
  if (*first == '+') {
    ++first;
    if (first == last || *first == '-') {
      return {0, false};
    }
  }
  int minutes = 0;
  const auto [end, ec] = std::from_chars(first, last, minutes);
  if (ec != std::errc() || end != last) {
    return {0, false};
  }
  return {minutes, true};
}

void ManageEvt(const std::string& cmd) {
  if (cmd == "CT") {
    models::State().With([](models::Shared& s) {
      s.My_RespAllData.Data.UPSData.TestInProgress = 0;
      s.My_HeadStatus.UpsHasSendLog = true;
    });
    handler::ManageCustomLog(kSelfTestLog);
    return;
  }
  // Exactly two digits, hence 0 to 99 minutes; "T5" or "T005" is ignored without a message,
  // although the parser would accept both.
  if (cmd.size() == 3 && cmd[0] == 'T' && cmd[1] >= '0' && cmd[1] <= '9' && cmd[2] >= '0' && cmd[2] <= '9') {
    handleSelfTest(cmd);
  }
}

void handleSelfTest(const std::string& cmd) {
  std::lock_guard lock(g_startMu);
  const auto [minutes, ok] = extractDurationFromCommand(cmd);
  if (!ok) {
    helpers::Println("Invalid command in handleSelfTest:", helpers::PeerText(cmd));
    return;
  }
  const int64_t seconds = int64_t{minutes} * 60;
  // The flag goes up before the countdown thread exists, and the two texts for the notification
  // are read under the same lock.
  const auto [q1, battery] = models::State().With([](models::Shared& s) {
    auto& u = s.My_RespAllData.Data.UPSData;
    u.TestInProgress = 1;
    return std::make_pair(u.Q1, u.Stream.BatteryLevel);
  });
  NotifyUps("UPS Selftest In Progress<br>", 1, q1, battery);
  QLOG("UPS Selftest In Progress<br>");
  startCountdown(seconds);
}

void WaitForSelfTests() {
  std::list<Countdown> all;
  {
    // The list is emptied under the lock but joined outside it, so a long wait does not block a
    // new start.
    std::lock_guard lock(g_countdownsMu);
    all.swap(g_countdowns);
  }
  for (auto& c : all) {
    c.thread.join();  // a plain join: the jthread destructor would ask the countdown to stop
  }
}

void StopSelfTests() {
  std::list<Countdown> all;
  {
    std::lock_guard lock(g_countdownsMu);
    all.swap(g_countdowns);
  }
  // Every countdown is asked to stop before the first join, so they wind down together; clear()
  // then joins them through the jthread destructors.
  for (auto& c : all) {
    c.thread.request_stop();
  }
  all.clear();
}

}  // namespace pack_ups
