// The agent's entry point: start-up in its fixed order, then the long-running tasks; never returns.
//
// Threads: main() runs on the entry thread, which blocks for ever once the tasks run. Each task below gets a
// thread of its own; the tasks' threads live as long as the process (there is no orderly shutdown: the service
// manager stops or restarts the process).
//
// Tasks whose package has not landed yet are wiring points: one function per task, each naming the call it
// makes once that package is there.
#include <unistd.h>

#include <csignal>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "api/api.h"
#include "helpers/any.h"
#include "helpers/clock.h"
#include "helpers/log.h"
#include "models/global_var.h"
#include "setting/config.h"
#include "varmq/var.h"

namespace {

constexpr const char* kBinVersion = "1.0.0";

// Step 2: the run-state before anything has been reported.
void setInitialRunState() {
  models::State().With([](models::Shared& s) {
    s.My_HeadStatus.MqttConnected = false;
    s.My_HeadStatus.Ctl = -1;
    s.My_HeadStatus.Ups = -1;
    s.My_HeadStatus.Nvr = -1;
    s.My_HeadStatus.Cctv = -1;
    s.My_HeadStatus.ReadNvrRunning = false;
    s.My_HeadStatus.UpsHasSendLog = false;
  });
}

// The calls LoadConfig makes into packages above it.
setting::LoadHooks loadHooks() {
  setting::LoadHooks hooks;
  // Wiring point: hooks.initLog = handler::InitLog (points the program log at logs/all.log). Until it is wired
  // the program log stays on standard error.
  // The site lookup logs its own failures; its returned text is only for callers that decide on it, so the
  // hook reports nothing further.
  hooks.siteLookup = [] {
    api::InitApiGetData();
    return std::string();
  };
  return hooks;
}

// Step 4. Wiring point: broker::MyMQTT_Connect(), which retries the first connection every 30 s and returns
// once it succeeds; nothing below runs before that.
void connectBroker() {}

// Step 5: the HTTP framework of the console has no debug mode or route listing to switch off.

// Task: the web console. Wiring point: app::WebConsoleTask() (guarded inside; serves port 8080).
void webConsoleTask() {}

// Task: the log housekeeping timer. Wiring point: handler::CronLog() (not guarded).
void cronLogTask() {}

// Task: missed daily-log uploads, then the periodic JSON log appends. Wiring point: handler::AllLog() (not
// guarded).
void allLogTask() {}

// Device monitor: controller host statistics. Wiring point: pack_micro::Pack_CTL() (guarded inside).
void packCtlTask() {}

// Device monitor: the NVR poller. Wiring point: pack_nvr::Pack_NVR() (guarded inside).
void packNvrTask() {}

// Device monitor: the serial link to the site microcontroller. Wiring point: pack_serial::Pack_Serial() (guarded
// inside).
void packSerialTask() {}

// Task: the status publisher. Wiring point: app::PublishDataToMQ() (guarded inside).
void publisherTask() {}

// Every task thread of the process; never joined.
std::vector<std::jthread>& tasks() {
  static std::vector<std::jthread> all;
  return all;
}

void startTask(std::function<void()> body) { tasks().emplace_back(std::move(body)); }

// Starts the three device monitors as independent tasks, in this order, and returns at once.
void Run_Monitor_Device() {
  startTask(packCtlTask);
  startTask(packNvrTask);
  startTask(packSerialTask);
}

}  // namespace

int main() {
  // A peer that closes a socket must not end the process; the write reports the error instead.
  std::signal(SIGPIPE, SIG_IGN);

  QLOG("Quorvex Started!");
  setInitialRunState();
  setting::LoadConfig(loadHooks());
  connectBroker();
  setting::Config().WriteBack();
  models::State().With([](models::Shared& s) { s.My_RespAllData.Data.MainCtl.BinVer = kBinVersion; });
  // Published for the first five minutes after every start, without any request.
  varmq::OpenPublishWindow(helpers::Now(), false);

  startTask(webConsoleTask);
  startTask(cronLogTask);
  startTask(allLogTask);
  startTask(Run_Monitor_Device);
  startTask(publisherTask);

  for (;;) {
    ::pause();
  }
}
