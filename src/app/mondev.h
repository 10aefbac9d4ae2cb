// The status publisher and the start of the device monitors.
//
// PublishDataToMQ is the publisher task: once per second it checks the publish window, publishes the all_data
// record at the stepped interval while the window is open, and once a day (at the first pass with an open
// window) runs the NVR recording-day request, waiting for it.
//
// The recording-day request runs on the publisher's own thread under a whole-request budget
// (kDailyRequestBudget): every NVR request inside it clamps its time-out to what is left, so a recorder that
// accepts and then stalls holds the status record back for one budget, not for minutes. Meanwhile the watchdog
// counts the loop as beating, up to the budget and a grace for what follows the NVR's answers (the upload of the
// day list); a request that outlives even that is stuck, the loop falls silent and systemd restarts the agent.
//
// Threads: PublishDataToMQ runs on its own thread (started by main; it names itself "qv-publish"); PublishDataNow
// on any thread; Run_Monitor_Device from main once.
#pragma once

#include <chrono>
#include <stop_token>
#include <string>

namespace app {

// The whole-request budget of the daily recording-day request, and the grace after it during which the
// publisher still counts as beating while it waits (the backend upload of the day list is not an NVR request).
inline constexpr std::chrono::seconds kDailyRequestBudget{60};
inline constexpr std::chrono::seconds kDailyRequestGrace{120};

// The publisher task body; returns only when `stop` is requested (never, in the agent). Guarded: an unexpected
// failure is printed as "Recovered from panic:" and ends it.
void PublishDataToMQ(std::stop_token stop = {});

// One window-gated publication of the status record; the result text is not examined.
void PublishDataNow();

// Starts the device monitors in the order host statistics (a job of the shared timer), NVR poller, serial link
// (each on a thread of its own, for the life of the process), and returns at once.
void Run_Monitor_Device();

}  // namespace app
