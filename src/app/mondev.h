// The status publisher and the start of the device monitors.
//
// PublishDataToMQ is the publisher task: once per second it checks the publish window, publishes the all_data
// record at the stepped interval while the window is open, and once a day (at the first pass with an open
// window) runs the NVR recording-day request, waiting for it.
// Threads: PublishDataToMQ runs on its own thread (started by main); PublishDataNow on any thread;
// Run_Monitor_Device from main once; SetPublisherHooks from main or a test before the publisher starts.
#pragma once

#include <functional>
#include <stop_token>
#include <string>

namespace app {

// The publisher's call into the task dispatcher; unset means pack_nvr::CallCMD (tests record here).
struct PublisherHooks {
  std::function<void(const std::string& word, const std::string& text, bool suppressed)> CallCMD;
};
void SetPublisherHooks(PublisherHooks hooks);

// The publisher task body; returns only when `stop` is requested (never, in the agent). Guarded: an unexpected
// failure is printed as "Recovered from panic:" and ends it.
void PublishDataToMQ(std::stop_token stop = {});

// One window-gated publication of the status record; the result text is not examined.
void PublishDataNow();

// The three device monitors (host statistics, NVR poller, serial link); main fills them in.
struct MonitorTasks {
  std::function<void(std::stop_token)> Pack_CTL;
  std::function<void(std::stop_token)> Pack_NVR;
  std::function<void(std::stop_token)> Pack_Serial;
};
// Starts each given monitor on a thread of its own, in this order, and returns at once.
void Run_Monitor_Device(const MonitorTasks& tasks);

// Forgets the day of the last recording-day request and the hooks (tests).
void ResetPublisherForTest();

}  // namespace app
