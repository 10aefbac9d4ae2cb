// The task command dispatcher and its file utilities.
#include "pack_nvr/dispatcher.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <mutex>

#include "encoding/json_writer.h"
#include "helpers/any.h"
#include "helpers/clock.h"
#include "helpers/fields.h"
#include "helpers/file_io.h"
#include "helpers/log.h"
#include "helpers/peer_text.h"
#include "helpers/process.h"
#include "helpers/shellops.h"
#include "models/global_var.h"
#include "pack_nvr/local_files.h"
#include "pack_nvr/seams.h"
#include "setting/config.h"
#include "varmq/var.h"

namespace pack_nvr {
namespace {

// Field `index` of a command text (see helpers/fields.h), as a text of its own.
std::string field(const std::string& text, size_t index) { return std::string(helpers::Field(text, index)); }

// The current time as a log-reading operator sees it: "2006-01-02 15:04:05.999999 -0700 MST".
std::string nowText() {
  const auto now = helpers::Now();
  const auto secs = std::chrono::time_point_cast<std::chrono::seconds>(now);
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now - secs).count();
  const std::time_t t = helpers::SysClock::to_time_t(secs);
  std::tm tm{};
  localtime_r(&t, &tm);
  char date[32];
  char zone[32];
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &tm);
  std::strftime(zone, sizeof zone, "%z %Z", &tm);
  return fmt::format("{}.{:06d} {}", date, micros, zone);
}

// A decimal integer at the start of s: leading blanks and a sign allowed, anything after the digits ignored.
bool leadingInt(const std::string& s, int64_t& out, std::string& error) {
  size_t i = 0;
  while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i])) != 0) {
    ++i;
  }
  size_t j = i;
  if (j < s.size() && (s[j] == '+' || s[j] == '-')) {
    ++j;
  }
  size_t k = j;
  while (k < s.size() && std::isdigit(static_cast<unsigned char>(s[k])) != 0) {
    ++k;
  }
  if (k == j) {
    error = "expected integer";
    return false;
  }
  const char* first = s.data() + (s[i] == '+' ? i + 1 : i);
  const auto r = std::from_chars(first, s.data() + k, out);
  if (r.ec == std::errc::result_out_of_range) {
    error = "strconv.ParseInt: parsing \"" + s.substr(i, k - i) + "\": value out of range";
    return false;
  }
  if (r.ec != std::errc()) {
    error = "expected integer";
    return false;
  }
  return true;
}

// A daily-log date is only a file-name stem: a separator, a NUL byte (which would cut the path short) or ".."
// could reach outside logs/.
bool safeDateStem(const std::string& date) {
  return date != ".." && date.find('/') == std::string::npos && date.find('\0') == std::string::npos;
}

void sendToUps(CommandTargets& t, const std::string& command) { t.CustomCMD(command); }

void checkFile() {
  std::string err;
  const auto files = listMediaFiles(".", err);
  if (!err.empty()) {
    helpers::Println("Error:", err);
    return;
  }
  const std::string json = MediaListJSON(files);
  helpers::Println(nowText(), "-> NVR check_file ");
  varmq::MyMQ_Publish(varmq::GetMQTTConfig().TopicPub, json, 1);
}

// The bound of an operator's shell command: a command that never ends would hold its command thread for good.
std::chrono::seconds commandAppTimeout() {
  const int64_t seconds = setting::Config().GetInt(kCommandAppTimeoutKey);
  return seconds > 0 ? std::chrono::seconds(seconds) : kDefaultCommandAppTimeout;
}

void commandApp(const std::string& line) {
  QLOG("command_app", helpers::PeerText(line));
  helpers::ProcessOptions o;
  o.argv = {"bash", "-c", line};
  o.out = helpers::ProcessOptions::Output::kInherit;
  o.err = helpers::ProcessOptions::Output::kInherit;
  o.timeout = commandAppTimeout();
  const auto r = helpers::RunProcess(o);
  if (r.timed_out) {
    QLOG(fmt::format("command_app killed: still running after {} s (setting {})", o.timeout.count() / 1000,
                     kCommandAppTimeoutKey));
  }
  if (!r.ok()) {
    helpers::Println("Error:", helpers::PeerText(r.ErrorText()));
  }
}

void taskCheckLog(const std::string& which) {
  std::string text;
  std::string err;
  std::string path;
  if (which == "system") {
    path = "logs/all.log";
  } else if (which == "ups") {
    path = "new_ups_log.json";
  } else if (which == "nvr") {
    path = "error.txt";
  }
  if (!path.empty()) {
    text = checkLog(path, err);
  }
  helpers::Println(nowText(), "-> NVR task_check_log ");
  const std::string reply = err.empty() ? text : "Error: task_check_log" + err;
  varmq::MyMQ_Publish(ReplyTopic(), reply, 0);
}

void taskCheckLogDaily(const std::string& date) {
  std::string reply;
  const std::string path = "logs/" + date + ".log";
  struct stat st {};
  if (!safeDateStem(date)) {
    helpers::Println("Error opening file:", "invalid daily log date");
    reply = "File not found";
  } else if (::stat(path.c_str(), &st) != 0) {
    helpers::Println("Error opening file:", helpers::PathErrorText("stat", path, errno));
    reply = "File not found";
  } else {
    std::string err;
    std::string text = checkLog(path, err);
    reply = err.empty() ? std::move(text) : "Error: task_check_log_daily" + err;
  }
  helpers::Println(nowText(), "-> NVR task_check_log_daily ");
  varmq::MyMQ_Publish(ReplyTopic(), reply, 0);
}

void schedulerWord(CommandTargets& t, const std::string& word) {
  helpers::Println(word);
  t.DoScheduler();
}

void bandwidthInfo(CommandTargets& t) {
  const std::string report = t.UpdateBandwidth(setting::Config().GetString("local.network.interface"));
  varmq::Direct_Publish(varmq::GetMQTTConfig().TopicPub, report, 1);
}

void stopTestUps(CommandTargets& t) {
  const bool handOver = models::State().With([](models::Shared& s) {
    s.My_RespAllData.Data.UPSData.TestInProgress = 0;
    if (s.My_HeadStatus.UpsHasSendLog) {
      return false;
    }
    s.My_HeadStatus.UpsHasSendLog = true;
    return true;
  });
  if (handOver) {
    t.ManageCustomLog("new_test_ups_log.json");
  }
  sendToUps(t, "CT");
}

void startTestUps(CommandTargets& t, const std::string& arg) {
  int64_t minutes = 0;
  std::string err;
  if (!leadingInt(arg, minutes, err)) {
    helpers::Println("Error converting string to integer:", helpers::PeerText(err));
    return;
  }
  // A negative duration is no self-test the UPS knows; "T-5" is never sent.
  if (minutes < 0) {
    helpers::Println("Error converting string to integer:", fmt::format("negative minutes {}", minutes));
    return;
  }
  sendToUps(t, fmt::format("T{:02d}", minutes));
  models::State().With([](models::Shared& s) { s.My_RespAllData.Data.UPSData.TestInProgress = 1; });
}

void dispatch(const std::string& word, const std::string& text, bool suppressed) {
  const std::shared_ptr<CommandTargets> targets = CurrentCommandTargets();
  CommandTargets& t = *targets;
  static const char* const kNeedArg[] = {"custom_cmd", "command_app", "task_check_log", "task_check_log_daily",
                                         "task_start_test_ups"};
  if (std::find(std::begin(kNeedArg), std::end(kNeedArg), word) != std::end(kNeedArg) && !helpers::HasArgument(text)) {
    helpers::Println("data empty");
    return;
  }
  if (word == "check_file") {
    checkFile();
  } else if (word == "custom_cmd") {
    sendToUps(t, field(text, 1));
  } else if (word == "command_app") {
    commandApp(field(text, 1));
  } else if (word == "custom_command") {
    helpers::Println("custom_command", helpers::PeerText(text));
  } else if (word == "task_check_log") {
    taskCheckLog(field(text, 1));
  } else if (word == "task_check_log_daily") {
    taskCheckLogDaily(field(text, 1));
  } else if (word == "task_store_log" || word == "update_schedule" || word == "task_get_playback" ||
             word == "task_get_snapshot") {
    schedulerWord(t, word);
  } else if (word == "get_bandwidth_info") {
    bandwidthInfo(t);
  } else if (word == "task_stop_test_ups") {
    stopTestUps(t);
  } else if (word == "task_start_test_ups") {
    startTestUps(t, field(text, 1));
  } else if (word == "task_start_test_ups_low") {
    models::State().With([](models::Shared& s) { s.My_RespAllData.Data.UPSData.TestInProgress = 1; });
  } else {
    t.NvrExec(word, text, !suppressed);
  }
}

}  // namespace

void CallCMD(const std::string& word, const std::string& text, bool suppressed, bool echo) {
  helpers::RecoverFromPanic([&] {
    models::State().With([](models::Shared& s) { s.My_HeadStatus.UpsHasSendLog = false; });
    if (echo) {
      CurrentCommandTargets()->NvrExec(word, text, false);
      return;
    }
    dispatch(word, text, suppressed);
  });
}

void RefreshSettingsFromConfig() {
  auto& c = setting::Config();
  const double siteId = c.GetFloat("monstats.site-id");
  std::string ip = c.GetString("monstats.nvr.ip");
  std::string user = c.GetString("monstats.nvr.username");
  std::string pass = c.GetString("monstats.nvr.password");
  std::string tipe = c.GetString("monstats.nvr.tipe");
  models::State().With([&](models::Shared& s) {
    s.My_RespAllData.Data.MainCtl.SiteID = siteId;
    s.My_NVRSetData.Ip = std::move(ip);
    s.My_NVRSetData.Username = std::move(user);
    s.My_NVRSetData.Password = std::move(pass);
    s.My_NVRSetData.Tipe = std::move(tipe);
  });
}

std::string ReplyTopic() {
  std::string t = varmq::GetMQTTConfig().TopicPub;
  for (size_t p = t.find("msg"); p != std::string::npos; p = t.find("msg", p + 3)) {
    t.replace(p, 3, "cmd");
  }
  return t;
}

}  // namespace pack_nvr
