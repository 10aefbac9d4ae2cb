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
#include "models/site_record.h"
#include "pack_nvr/date_distribution.h"
#include "pack_nvr/nvr_http.h"
#include "setting/config.h"
#include "varmq/var.h"

namespace pack_nvr {
namespace {

// The families and their drivers.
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

// How a command word publishes its reply, whatever the family: on the caller's say (the poll and the daily
// request publish nothing), always (a setting or capture the operator waits for), or never (the recording days
// go to the backend as a file).
enum class PublishRule { Caller, AlwaysOn, AlwaysOff };

constexpr std::pair<std::string_view, PublishRule> kPublishRules[] = {
    {"get_ntp", PublishRule::AlwaysOn},
    {"set_ntp", PublishRule::AlwaysOn},
    {"get_snapshot", PublishRule::AlwaysOn},
    {"get_record", PublishRule::AlwaysOn},
    {"get_date_distribution", PublishRule::AlwaysOff},
};

// Whether the reply of a word the driver ran is published; a word the driver does not know follows the caller.
bool publishes(std::string_view word, bool known, bool blPubNow) {
  PublishRule rule = PublishRule::Caller;
  for (const auto& [w, r] : kPublishRules) {
    if (known && w == word) {
      rule = r;
    }
  }
  return rule == PublishRule::AlwaysOn || (rule == PublishRule::Caller && blPubNow);
}

void logLine(std::string_view label, const std::string& error) {
  if (label.empty()) {
    QLOG(helpers::PeerText(error));
  } else {
    QLOG(label, helpers::PeerText(error));
  }
}

// The executor procedure shared by every family: the reply envelope, or why the command failed.
// A failed login leaves the recorder's reason in `loginError`.
Result runCommand(const Family& family, const NvrSettings& settings, const std::string& word, const std::string& text,
                  bool blPubNow, std::string& loginError) {
  if (family.emptyWordIsNoop && word.empty()) {
    return Result::Ok();
  }
  const std::unique_ptr<Driver> driver = family.factory(settings);

  if (std::string err = driver->Login(); !err.empty()) {
    NotifyNvr(0, "NVR Lost Connection<br>");
    logLine(family.loginFailureLine, err);
    loginError = err;
    return Result::Fail("NVR Lost Connection<br>");
  }

  const api::ExtractResult parsed = api::ExtractCommandContext(text);
  if (parsed.timeError) {
    NotifyNvr(0, "");
    return Result::Fail("unreadable time in command");
  }

  std::optional<Result> r = driver->Execute(NvrCommand{word, text, parsed.ctx});
  const bool known = r.has_value();
  if (!known) {
    helpers::Println("Command not found");
    r = Result::Ok();
  }
  if (!r->ok()) {
    NotifyNvr(0, "");
    logLine(family.failureLine, r->error);
    return Result::Fail(r->error);
  }

  NotifyNvr(1, "");
  if (driver->DiskFault()) {
    QLOG("NVR Hdd Error<br>");
    NotifyNvr(0, "NVR Hdd Error<br>");
  }

  Result out = Result::Ok(BuildEnvelope(family, word, r->body));
  if (publishes(word, known, blPubNow)) {
    varmq::KirimAja(varmq::GetMQTTConfig().TopicPub, out.body, 0);
  }
  return out;
}

// A recording-day run under a time budget waits for the day file only within that budget: another run (an
// operator's, against a recorder that stalls) may hold it for many minutes. The lock is taken again by the run's
// own steps (it is recursive), so holding it here changes nothing else. Unlocked when the budget ran out first.
std::unique_lock<std::recursive_timed_mutex> dayFileWithinBudget(helpers::TimePoint deadline) {
  // Polled with try_lock rather than a timed lock: the timed wait goes through pthread_mutex_clocklock, which the
  // thread checker does not see, so it took every later unlock for a stray one.
  std::unique_lock lock(DayDistributionMutex(), std::defer_lock);
  while (!lock.try_lock()) {
    if (helpers::Now() >= deadline) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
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
  // The word is whatever the command topic carried: written as JSON text content, so a quote, backslash or control
  // byte in it can neither end the "cmd" text nor add members to the reply (every ordinary word stays as it is).
  std::string shownWord = word;
  std::erase_if(shownWord, [](char c) { return c == '\t' || c == '\n' || c == '\r'; });
  const std::string quoted = encoding::Quoted(shownWord, encoding::TextEscaping::Minimal);
  const std::string_view inner = std::string_view(quoted).substr(1, quoted.size() - 2);
  std::string env = fmt::format(fmt::runtime(family.envelope), inner, data.empty() ? std::string("{}") : data);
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
    models::Site().NvrCommand(word, "unknown recorder family (monstats.nvr.tipe)", helpers::Now());
    return "";
  }
  if (family->setsLoginURL) {
    settings.LoginURL = setting::Config().GetString("monstats.nvr.login-url");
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
  std::string loginError;
  const Result out = runCommand(*family, settings, word, text, blPubNow, loginError);
  models::Site().NvrCommand(
      word, out.ok() ? "" : helpers::PeerText(loginError.empty() ? out.error : "login failed: " + loginError),
      helpers::Now());
  if (!out.ok()) {
    QLOG("Error GetNVR_Exec: ", helpers::PeerText(out.error));
    setReadNvrRunning(false);
    return "";
  }
  return out.body;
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

}  // namespace pack_nvr
