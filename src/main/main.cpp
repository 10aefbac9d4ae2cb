// The agent's entry point: start-up in its fixed order, then the long-running tasks; never returns.
//
// Threads: main() runs on the entry thread, which ends up running the shared timer (helpers::Timer) for ever: the
// minute job, the status-record log task, the cron jobs, the host statistics and the UPS poller are jobs of that
// one thread. The entry thread keeps the process's name, which `ps`, `pidof` and the journal show. The web
// console, the NVR poller, the serial link and the publisher each get a thread of their own; all live as long as
// the process (there is no orderly shutdown: the service manager stops or restarts the process).
//
// One function per step and per task, each naming the package call it makes. Packages call the packages below
// them directly; main wires only what breaks a cycle (setting::LoadHooks).
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "api/api.h"
#include "app/mondev.h"
#include "app/watchdog.h"
#include "app/webserve.h"
#include "broker/mqtt.h"
#include "handler/log_files.h"
#include "handler/log_sync.h"
#include "helpers/any.h"
#include "helpers/clock.h"
#include "helpers/log.h"
#include "helpers/timer.h"
#include "main/cli.h"
#include "models/global_var.h"
#include "setting/config.h"
#include "varmq/var.h"

namespace {

constexpr const char* kBinVersion = cli::kVersion;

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
  hooks.initLog = handler::InitLog;
  // The site lookup logs its own failures; its returned text is only for callers that decide on it, so the
  // hook reports nothing further.
  hooks.siteLookup = [] {
    api::InitApiGetData();
    return std::string();
  };
  return hooks;
}

// Step 4: the link; MyMQTT_Connect retries the first connection every 30 s and returns once it succeeds, so
// nothing below runs before that.
void connectBroker() { broker::MyMQTT_Connect(); }

// Step 5: the HTTP framework of the console has no debug mode or route listing to switch off.

// Task: the web console (guarded inside; serves port 8080).
void webConsoleTask() { app::WebConsoleTask(); }

// Task: the log housekeeping timer (not guarded), a job of the shared timer.
void cronLogTask() { handler::StartCronLog(); }

// Task: missed daily-log uploads, then the periodic JSON log appends (not guarded), on the upload worker and the
// shared timer.
void allLogTask() { handler::StartAllLog(); }

// Task: starts the device monitors in the order host statistics (a job of the shared timer), NVR poller, serial
// link (each on a thread of its own), and returns (each guarded inside).
void monitorsTask() { app::Run_Monitor_Device(); }

// Task: the status publisher (guarded inside).
void publisherTask() { app::PublishDataToMQ(); }

// The service manager starts the agent with a soft descriptor limit of 1,024 (the hard one is far higher); the agent
// takes what it is allowed, so that a burst of connections cannot leave it unable to open its log or read a file.
void raiseDescriptorLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) {
    return;
  }
  lim.rlim_cur = lim.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) {
    QLOG("error :", "descriptor limit:", std::strerror(errno));
  }
}

// Every task thread of the process; never joined or destroyed (an exit must not wait for tasks that run for ever).
std::vector<std::jthread>& tasks() {
  static auto* all = new std::vector<std::jthread>();
  return *all;
}

void startTask(std::function<void()> body) { tasks().emplace_back(std::move(body)); }

}  // namespace

int main(int argc, char** argv) {
  // A peer that closes a socket must not end the process; the write reports the error instead.
  std::signal(SIGPIPE, SIG_IGN);
  // With arguments the program is a command (check, --version, --help), never the service.
  if (argc > 1) {
    return cli::Main(argc, argv);
  }
  // The agent runs for years on a small board: a fixed mapping threshold gives every large buffer back when it
  // is freed (glibc would otherwise raise the threshold after the first one and keep that much resident for
  // good), and two allocation pools are plenty for its mostly idle threads.
  ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  ::mallopt(M_ARENA_MAX, 2);
  raiseDescriptorLimit();

  QLOG("Quorvex Started!");
  // The entry thread runs the timer once start-up is done; jobs added before then wait for it.
  helpers::SharedTimer().RunsOnCaller();
  setInitialRunState();
  setting::LoadConfig(loadHooks());
  api::WarnIfPlainHttpBackend();
  connectBroker();
  // Ready for the service manager once the broker is reached; from now on the publisher loop must keep beating.
  app::StartWatchdog({std::string(app::kPublisherLoop)});
  setting::Config().WriteBack();
  models::State().With([](models::Shared& s) { s.My_RespAllData.Data.MainCtl.BinVer = kBinVersion; });
  // Published for the first five minutes after every start, without any request.
  varmq::OpenPublishWindow(helpers::Now(), false);

  startTask(webConsoleTask);
  cronLogTask();
  allLogTask();
  monitorsTask();
  startTask(publisherTask);

  helpers::SharedTimer().Run();
  for (;;) {
    ::pause();  // not reached: the timer runs for ever
  }
}
