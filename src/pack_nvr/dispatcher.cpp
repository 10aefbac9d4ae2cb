// The task command dispatcher and its file utilities.
#include "pack_nvr/dispatcher.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>

#include "encoding/json_writer.h"
#include "helpers/any.h"
#include "helpers/clock.h"
#include "helpers/log.h"
#include "helpers/peer_text.h"
#include "helpers/process.h"
#include "helpers/shellops.h"
#include "models/global_var.h"
#include "pack_nvr/frame.h"
#include "setting/config.h"
#include "varmq/var.h"

namespace pack_nvr {
namespace {

constexpr size_t kLogLines = 1000;

std::mutex g_hooks_mu;
DispatcherHooks g_hooks;  // guarded by g_hooks_mu; set once by main, copied by every call

DispatcherHooks hooks() {
  std::lock_guard lock(g_hooks_mu);
  return g_hooks;
}

// An error text in the style the operators' tools already parse: lower-case system message.
std::string sysError(const std::string& op, const std::string& path, int err) {
  std::string msg = std::strerror(err);
  if (!msg.empty()) {
    msg[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(msg[0])));
  }
  return op + " " + path + ": " + msg;
}

// Field `index` (0-based) of a "#"-separated text, without splitting the whole text (a command of 100,000 fields
// costs no more than its own bytes). Empty when the text has fewer fields.
std::string field(const std::string& text, size_t index) {
  size_t start = 0;
  for (size_t i = 0; i < index; ++i) {
    const size_t p = text.find('#', start);
    if (p == std::string::npos) {
      return "";
    }
    start = p + 1;
  }
  const size_t end = text.find('#', start);
  return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

bool hasSecondField(const std::string& text) { return text.find('#') != std::string::npos; }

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

// "2006-01-02 15:04:05 MST-07:00" in local time.
std::string mediaTime(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S %Z", &tm);
  const long off = tm.tm_gmtoff;
  const long a = off < 0 ? -off : off;
  return fmt::format("{}{}{:02d}:{:02d}", buf, off < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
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

void notAvailable(const std::string& word) { helpers::Println(helpers::PeerText(word) + ": not available"); }

void sendToUps(const DispatcherHooks& h, const std::string& word, const std::string& command) {
  if (!h.CustomCMD) {
    notAvailable(word);
    return;
  }
  h.CustomCMD(command);
}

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
    helpers::Println("Error opening file:", sysError("stat", path, errno));
    reply = "File not found";
  } else {
    std::string err;
    std::string text = checkLog(path, err);
    reply = err.empty() ? std::move(text) : "Error: task_check_log_daily" + err;
  }
  helpers::Println(nowText(), "-> NVR task_check_log_daily ");
  varmq::MyMQ_Publish(ReplyTopic(), reply, 0);
}

void schedulerWord(const DispatcherHooks& h, const std::string& word) {
  helpers::Println(word);
  if (!h.DoScheduler) {
    notAvailable(word);
    return;
  }
  h.DoScheduler();
}

void bandwidthInfo(const DispatcherHooks& h, const std::string& word) {
  if (!h.UpdateBandwidth) {
    notAvailable(word);
    return;
  }
  const std::string report = h.UpdateBandwidth(setting::Config().GetString("local.network.interface"));
  varmq::Direct_Publish(varmq::GetMQTTConfig().TopicPub, report, 1);
}

void stopTestUps(const DispatcherHooks& h, const std::string& word) {
  const bool handOver = models::State().With([](models::Shared& s) {
    s.My_RespAllData.Data.UPSData.TestInProgress = 0;
    if (s.My_HeadStatus.UpsHasSendLog) {
      return false;
    }
    s.My_HeadStatus.UpsHasSendLog = true;
    return true;
  });
  if (handOver) {
    if (h.ManageCustomLog) {
      h.ManageCustomLog("new_test_ups_log.json");
    } else {
      notAvailable("ManageCustomLog");
    }
  }
  sendToUps(h, word, "CT");
}

void startTestUps(const DispatcherHooks& h, const std::string& word, const std::string& arg) {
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
  sendToUps(h, word, fmt::format("T{:02d}", minutes));
  models::State().With([](models::Shared& s) { s.My_RespAllData.Data.UPSData.TestInProgress = 1; });
}

std::string forwardToNvr(const DispatcherHooks& h, const std::string& word, const std::string& text, bool publish) {
  if (h.NvrExec) {
    return h.NvrExec(word, text, publish);
  }
  return GetNVR_Exec(word, text, publish);
}

void dispatch(const std::string& word, const std::string& text, bool suppressed) {
  const DispatcherHooks h = hooks();
  static const char* const kNeedArg[] = {"custom_cmd", "command_app", "task_check_log", "task_check_log_daily",
                                         "task_start_test_ups"};
  if (std::find(std::begin(kNeedArg), std::end(kNeedArg), word) != std::end(kNeedArg) && !hasSecondField(text)) {
    helpers::Println("data empty");
    return;
  }
  if (word == "check_file") {
    checkFile();
  } else if (word == "custom_cmd") {
    sendToUps(h, word, field(text, 1));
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
    schedulerWord(h, word);
  } else if (word == "get_bandwidth_info") {
    bandwidthInfo(h, word);
  } else if (word == "task_stop_test_ups") {
    stopTestUps(h, word);
  } else if (word == "task_start_test_ups") {
    startTestUps(h, word, field(text, 1));
  } else if (word == "task_start_test_ups_low") {
    models::State().With([](models::Shared& s) { s.My_RespAllData.Data.UPSData.TestInProgress = 1; });
  } else {
    forwardToNvr(h, word, text, !suppressed);
  }
}

}  // namespace

void SetDispatcherHooks(DispatcherHooks h) {
  std::lock_guard lock(g_hooks_mu);
  g_hooks = std::move(h);
}

void CallCMD(const std::string& word, const std::string& text, bool suppressed, bool echo) {
  helpers::RecoverFromPanic([&] {
    models::State().With([](models::Shared& s) { s.My_HeadStatus.UpsHasSendLog = false; });
    if (echo) {
      forwardToNvr(hooks(), word, text, false);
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

std::vector<std::string> tail(std::FILE* f, size_t n, std::string& error) {
  std::deque<std::string> lines;
  std::string cur;
  bool pending = false;  // bytes of an unfinished line have been read
  char buf[64 * 1024];
  auto finish = [&] {
    if (!cur.empty() && cur.back() == '\r') {
      cur.pop_back();
    }
    lines.push_back(std::move(cur));
    cur.clear();
    if (lines.size() > n) {
      lines.pop_front();
    }
    pending = false;
  };
  for (;;) {
    const size_t got = std::fread(buf, 1, sizeof buf, f);
    for (size_t i = 0; i < got; ++i) {
      if (buf[i] == '\n') {
        finish();
        continue;
      }
      if (cur.size() + 1 >= kMaxLineBytes) {
        error = "bufio.Scanner: token too long";
        return {};
      }
      cur.push_back(buf[i]);
      pending = true;
    }
    if (got < sizeof buf) {
      if (std::ferror(f) != 0) {
        error = sysError("read", "file", errno);
        return {};
      }
      break;
    }
  }
  if (pending) {
    finish();
  }
  return {std::make_move_iterator(lines.begin()), std::make_move_iterator(lines.end())};
}

std::string checkLog(const std::string& path, std::string& error) {
  error.clear();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = sysError("open", path, errno);
    helpers::Println("Error opening file:", error);
    return "";
  }
  std::FILE* f = ::fdopen(fd, "rb");
  if (f == nullptr) {
    error = sysError("open", path, errno);
    ::close(fd);
    helpers::Println("Error opening file:", error);
    return "";
  }
  std::string err;
  const auto lines = tail(f, kLogLines, err);
  std::fclose(f);
  if (!err.empty()) {
    // A directory opens but cannot be read.
    error = err;
    helpers::Println("Error reading file:", error);
    return "";
  }
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) {
      out.push_back('\n');
    }
    out += lines[i];
  }
  return out;
}

bool isValidMediaFile(const std::string& path) {
  static const char* const kSuffixes[] = {".mp4",  ".jpeg", "jpg",   ".png", ".gif",  ".avi",  ".mkv", ".mov",
                                          ".wmv",  ".flv",  ".webm", ".mpg", ".mpeg", ".m4v",  ".3gp", ".3g2",
                                          ".m2v",  ".m2ts", ".mts",  ".vob", ".divx", ".xvid", ".asf", ".rm",
                                          ".rmvb", ".dat",  ".f4v",  ".m2p", ".mpe",  ".mpv",  ".ogv", ".qt"};
  std::string lower = path;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return std::any_of(std::begin(kSuffixes), std::end(kSuffixes), [&](const char* s) {
    const size_t len = std::strlen(s);
    return lower.size() >= len && lower.compare(lower.size() - len, len, s) == 0;
  });
}

std::vector<FileInfo> listMediaFiles(const std::string& dir, std::string& error) {
  error.clear();
  std::vector<FileInfo> out;
  // Depth-first in name order, with an explicit stack: a deep tree cannot exhaust the thread's stack.
  std::vector<std::string> stack{dir};
  while (!stack.empty()) {
    const std::string path = stack.back();
    stack.pop_back();
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      error = sysError("lstat", path, errno);
      return {};
    }
    if (!S_ISDIR(st.st_mode)) {
      if (isValidMediaFile(path)) {
        const size_t slash = path.rfind('/');
        out.push_back({slash == std::string::npos ? path : path.substr(slash + 1), mediaTime(st.st_mtime),
                       static_cast<int64_t>(st.st_mtime)});
      }
      continue;
    }
    DIR* d = ::opendir(path.c_str());
    if (d == nullptr) {
      error = sysError("open", path, errno);
      return {};
    }
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") {
        names.push_back(name);
      }
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    // Pushed in reverse so the first name is visited first.
    for (auto it = names.rbegin(); it != names.rend(); ++it) {
      stack.push_back(path == "/" ? "/" + *it : path + "/" + *it);
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const FileInfo& a, const FileInfo& b) { return a.mtime < b.mtime; });
  return out;
}

std::string MediaListJSON(const std::vector<FileInfo>& files) {
  if (files.empty()) {
    return "null";
  }
  std::string out = "[\n";
  for (size_t i = 0; i < files.size(); ++i) {
    out += "  {\n    \"file_name\": ";
    encoding::AppendQuoted(out, files[i].FileName);
    out += ",\n    \"last_update\": ";
    encoding::AppendQuoted(out, files[i].LastUpdate);
    out += i + 1 < files.size() ? "\n  },\n" : "\n  }\n";
  }
  out += "]";
  return out;
}

}  // namespace pack_nvr
