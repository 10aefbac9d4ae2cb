// The NVR driver frame: family table, GetNVR_Exec, the executor procedure every driver shares, and the poller.
#include "pack_nvr/frame.h"

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "api/api.h"
#include "encoding/json_writer.h"
#include "helpers/any.h"
#include "helpers/clock.h"
#include "helpers/log.h"
#include "helpers/peer_text.h"
#include "helpers/thread_name.h"
#include "models/global_var.h"
#include "models/record_json.h"
#include "pack_notif/notifications.h"
#include "pack_nvr/date_distribution.h"
#include "pack_nvr/nvr_http.h"
#include "setting/config.h"
#include "varmq/var.h"

namespace pack_nvr {
namespace {

// The families and their drivers. Huawei and SPC have no driver in this build yet: their rows name the family so
// that BaseURL and the envelope are fixed here, and their factory is filled in when the driver file arrives.
constexpr std::array<Family, 4> kFamilies = {{
    {"hikvision", "http://", "/ISAPI", R"({{"cmd": "{}", "data": {}, "error": false }})", "NVR Lost Connection<br>", "",
     false, false, &NewHikvisionDriver},
    {"gsb", "http://", "/ISAPI", R"({{"cmd": "{}", "data": {}, "error": false }})", "NVR Lost Connection<br>", "",
     false, false, &NewHikvisionDriver},
    {"huawei", "https://", "/API", R"({{"cmd": "{}", "error" : false, "data": {}}})", "NVR Lost Connection<br>", "",
     true, false, &NewHuaweiDriver},
    {"spc", "http://", "/tdkcgi", R"({{"cmd": "{}", "error": false, "data": {}}})", "Error login to NVR",
     "Error get data", false, true, &NewSpcDriver},
}};

constexpr auto kPollInterval = std::chrono::seconds(30);

// Set by the monitor thread when it starts a poll, cleared by the poll thread when the poll has ended.
std::atomic<bool> g_poll_running{false};

std::mutex g_hooks_mutex;
NotifyHooks g_hooks;  // guarded by g_hooks_mutex

NotifyHooks notifyHooks() {
  std::lock_guard lock(g_hooks_mutex);
  return g_hooks;
}

struct ExecOutcome {
  std::string envelope;
  bool failed = false;
  std::string error;
};

void logLine(std::string_view label, const std::string& error) {
  if (label.empty()) {
    QLOG(helpers::PeerText(error));
  } else {
    QLOG(label, helpers::PeerText(error));
  }
}

// The executor procedure shared by every family.
ExecOutcome runCommand(const Family& family, const NvrSettings& settings, const std::string& word,
                       const std::string& text, bool blPubNow) {
  ExecOutcome out;
  if (family.emptyWordIsNoop && word.empty()) {
    return out;
  }
  const std::unique_ptr<Driver> driver = family.factory(settings);

  if (std::string err = driver->Login(); !err.empty()) {
    NotifyNvr(0, "NVR Lost Connection<br>");
    logLine(family.loginFailureLine, err);
    out.failed = true;
    out.error = "NVR Lost Connection<br>";
    return out;
  }

  const api::ExtractResult parsed = api::ExtractCommand(text);
  if (parsed.timeError) {
    NotifyNvr(0, "");
    out.failed = true;
    out.error = "unreadable time in command";
    return out;
  }

  DriverResult r = driver->Execute(NvrCommand{word, text, parsed.ctx});
  if (!r.known) {
    helpers::Println("Command not found");
    r = DriverResult{};
  }
  if (!r.ok()) {
    NotifyNvr(0, "");
    logLine(family.failureLine, r.error);
    out.failed = true;
    out.error = r.error;
    return out;
  }

  NotifyNvr(1, "");
  if (driver->DiskFault()) {
    QLOG("NVR Hdd Error<br>");
    NotifyNvr(0, "NVR Hdd Error<br>");
  }

  out.envelope = BuildEnvelope(family, word, r.data);
  const bool publish = r.publish == PublishRule::AlwaysOn || (r.publish == PublishRule::Caller && blPubNow);
  if (publish) {
    varmq::KirimAja(varmq::GetMQTTConfig().TopicPub, out.envelope, 0);
  }
  return out;
}

// A recording-day run under a time budget waits for the day file only within that budget: another run (an
// operator's, against a recorder that stalls) may hold it for many minutes. The lock is taken again by the run's
// own steps (it is recursive), so holding it here changes nothing else. Unlocked when the budget ran out first.
std::unique_lock<std::recursive_timed_mutex> dayFileWithinBudget(helpers::TimePoint deadline) {
  std::unique_lock lock(DayDistributionMutex(), std::defer_lock);
  while (!lock.try_lock_for(std::chrono::milliseconds(50))) {
    if (helpers::Now() >= deadline) {
      break;
    }
  }
  return lock;
}

void setReadNvrRunning(bool v) {
  models::State().With([&](models::Shared& s) { s.My_HeadStatus.ReadNvrRunning = v; });
}

bool readNvrRunning() {
  return models::State().With([](models::Shared& s) { return s.My_HeadStatus.ReadNvrRunning; });
}

// The one poll that may run at a time. A pass of the loop starts a poll only when the previous one has ended, so
// an NVR that hangs costs one thread and one connection, however long it hangs.
class PollSlot {
 public:
  PollSlot() = default;
  PollSlot(const PollSlot&) = delete;
  PollSlot& operator=(const PollSlot&) = delete;
  ~PollSlot() {
    if (thread_.joinable()) {
      thread_.join();
    }
  }

  // False when the previous poll still runs.
  bool TryStart() {
    if (g_poll_running.load()) {
      return false;
    }
    if (thread_.joinable()) {
      thread_.join();
    }
    g_poll_running.store(true);
    thread_ = std::jthread([] {
      helpers::NameThisThread("qv-nvr-poll");
      helpers::RecoverFromPanic([] { GetNVR_Exec("get_nvr_info", "", false); });
      g_poll_running.store(false);
    });
    return true;
  }

 private:
  std::jthread thread_;  // touched only by the monitor thread
};

// Fills what the status model lacks from the backend and the configuration, and says whether an NVR is known.
bool fillSettings() {
  const auto needsLookup = [] {
    return models::State().With([](models::Shared& s) {
      return s.My_NVRSetData.Tipe.empty() || s.My_NVRSetData.Ip.empty() || s.My_RespAllData.Data.MainCtl.SiteID < 1;
    });
  };
  if (needsLookup()) {
    api::InitApiGetData();  // logs its own failures
  }
  auto& config = setting::Config();
  const double siteId = config.GetFloat("monstats.site-id");
  const std::string ip = config.GetString("monstats.nvr.ip");
  const std::string tipe = config.GetString("monstats.nvr.tipe");
  const std::string user = config.GetString("monstats.nvr.username");
  const std::string pass = config.GetString("monstats.nvr.password");
  return models::State().With([&](models::Shared& s) {
    auto& nvr = s.My_NVRSetData;
    if (s.My_RespAllData.Data.MainCtl.SiteID < 1) {
      s.My_RespAllData.Data.MainCtl.SiteID = siteId;
    }
    if (nvr.Ip.empty()) {
      nvr.Ip = ip;
    }
    if (nvr.Tipe.empty()) {
      nvr.Tipe = tipe;
    }
    if (nvr.Tipe.empty() && nvr.Ip.empty()) {
      return false;
    }
    if (nvr.Username.empty()) {
      nvr.Username = user;
    }
    if (nvr.Password.empty()) {
      nvr.Password = pass;
    }
    return true;
  });
}

// The polling loop: one pass every 30 s while no command has failed.
void alwaysRun(std::stop_token stop, PollSlot& poll) {
  while (true) {
    setReadNvrRunning(true);
    if (fillSettings() && !poll.TryStart()) {
      QLOG("NVR poll skipped: the previous poll is still running");
    }
    if (!readNvrRunning()) {
      break;
    }
    if (!helpers::SleepFor(kPollInterval, stop)) {
      break;
    }
  }
  setReadNvrRunning(false);
}

}  // namespace

const Family* FindFamily(std::string_view tipe) {
  for (const Family& f : kFamilies) {
    if (f.tipe == tipe) {
      return &f;
    }
  }
  return nullptr;
}

std::string BuildEnvelope(const Family& family, const std::string& word, const std::string& data) {
  std::string env = fmt::format(fmt::runtime(family.envelope), word, data.empty() ? std::string("{}") : data);
  std::erase_if(env, [](char c) { return c == '\t' || c == '\n' || c == '\r'; });
  return env;
}

std::string GetNVR_Exec(const std::string& word, const std::string& text, bool blPubNow) {
  NvrSettings settings;
  const Family* family = nullptr;
  models::State().With([&](models::Shared& s) {
    auto& nvr = s.My_NVRSetData;
    family = FindFamily(nvr.Tipe);
    if (family == nullptr) {
      return;
    }
    nvr.BaseURL = fmt::format("{}{}{}", family->scheme, nvr.Ip, family->apiPath);
    settings = NvrSettings{nvr.Ip, nvr.BaseURL, nvr.Username, nvr.Password, ""};
  });
  if (family == nullptr) {
    helpers::Println("Unknown NVR Type");
    return "";
  }
  if (family->setsLoginURL) {
    settings.LoginURL = setting::Config().GetString("monstats.nvr.login-url");
  }
  if (family->factory == nullptr) {
    helpers::Println("NVR driver not available:", helpers::PeerText(family->tipe));
    return "";
  }
  std::unique_lock<std::recursive_timed_mutex> dayFile;
  if (const auto deadline = NvrDeadline(); deadline && word == "get_date_distribution") {
    dayFile = dayFileWithinBudget(*deadline);
    if (!dayFile.owns_lock()) {
      // Not the recorder's fault: no state is reported, and the run that holds the file uploads it.
      QLOG("get_date_distribution skipped: another run holds", kDayDistributionFile, "past this run's budget");
      return "";
    }
  }
  const ExecOutcome out = runCommand(*family, settings, word, text, blPubNow);
  if (out.failed) {
    QLOG("Error GetNVR_Exec: ", helpers::PeerText(out.error));
    setReadNvrRunning(false);
    return "";
  }
  return out.envelope;
}

void Pack_NVR(std::stop_token stop) {
  helpers::NameThisThread("qv-nvr");
  helpers::RecoverFromPanic([&] {
    PollSlot poll;
    while (!stop.stop_requested()) {
      alwaysRun(stop, poll);
      if (!helpers::SleepFor(kPollInterval, stop)) {
        break;
      }
    }
  });
}

bool NvrPollRunning() { return g_poll_running.load(); }

void SetNotifyHooks(NotifyHooks hooks) {
  std::lock_guard lock(g_hooks_mutex);
  g_hooks = std::move(hooks);
}

std::string StampedNVRDataJson(models::NVRData* copy) {
  const auto now = helpers::Now();
  const models::NVRData nvr = models::State().With([&](models::Shared& s) {
    s.My_RespAllData.Data.NVRData.Dt = models::Time::At(now);
    return s.My_RespAllData.Data.NVRData;
  });
  encoding::JsonWriter w;
  models::WriteNVRData(w, nvr);
  if (copy != nullptr) {
    *copy = nvr;
  }
  return w.Take();
}

void LogDroppedChannels(size_t listed) {
  QLOG(fmt::format("NVR channel list: {} channels listed, only the first {} are kept", listed, kMaxNvrChannels));
}

void NotifyNvr(int state, const std::string& msg) {
  const NotifyHooks h = notifyHooks();
  if (h.SendNotif_Nvr) {
    h.SendNotif_Nvr(state, msg);
    return;
  }
  pack_notif::SendNotif_Nvr(state, msg);
}

void NotifyCctv(int state, const std::string& msg) {
  const NotifyHooks h = notifyHooks();
  if (h.SendNotif_Cctv) {
    h.SendNotif_Cctv(state, msg);
    return;
  }
  pack_notif::SendNotif_Cctv(state, msg);
}

}  // namespace pack_nvr
