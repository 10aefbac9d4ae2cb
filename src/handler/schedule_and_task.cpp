// The task scheduler: schedule refresh, cron jobs per task kind, the stored playback schedule and its replay.
#include "handler/schedule_and_task.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

#include "api/api.h"
#include "api/command_context.h"
#include "encoding/json_writer.h"
#include "handler/cron.h"
#include "handler/seams.h"
#include "helpers/any.h"
#include "helpers/date_text.h"
#include "helpers/file_io.h"
#include "helpers/json_fields.h"
#include "helpers/log.h"
#include "helpers/peer_text.h"
#include "helpers/timer.h"
#include "helpers/worker.h"
#include "setting/config.h"
#include "varmq/var.h"

namespace handler {
namespace {

using Json = nlohmann::json;

constexpr const char* kPlayback = "task_get_playback";
constexpr const char* kSnapshot = "task_get_snapshot";
constexpr const char* kStoreLog = "task_store_log";
constexpr int64_t kDay = 24 * 3600;

const char* const kDayNames[] = {"sunday", "monday", "tuesday", "wednesday", "thursday", "friday", "saturday"};

struct SchedulerState {
  Cron cronTab{true};                 // six-field expressions, seconds first; runs on the shared timer
  std::mutex jobMapMutex;             // makes each job replacement (remove, add, store the id) one step
  std::map<std::string, int> jobMap;  // guarded by jobMapMutex: task kind to the scheduler's job id
  // Publishing may wait for the broker: the commands of fired jobs are sent from here, never from the timer.
  helpers::Worker sender{"qv-sched", 64};
  std::mutex replayMu;
  std::set<helpers::Timer::JobId> replays;  // guarded by replayMu: the playback replays in progress
};

SchedulerState& state() {
  static auto* s = new SchedulerState();  // never freed: jobs may still be due while the process ends
  return *s;
}

// Hands one command to the sender; a full queue (a broker that has hung for minutes) drops it with a line.
void sendLater(const std::string& command) {
  if (!state().sender.Post([command] { SendCommand(command); })) {
    QLOG("Error scheduling command: queue full, dropped:", command);
  }
}

std::string siteId() { return setting::Config().GetString("monstats.site-id"); }

std::string lowerNoBlanks(const std::string& in) {
  std::string out;
  for (const char c : in) {
    if (c == ' ' || c == '\t') {
      continue;
    }
    out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// "H:MM:00" or "HH:MM:00": hour and minute, or the reason the text is refused.
bool parseTime(const std::string& t, int& hour, int& minute, std::string& error) {
  size_t i = 0;
  while (i < t.size() && isDigit(t[i]) && i < 2) {
    ++i;
  }
  const auto fail = [&](size_t at) {
    error = at >= t.size() ? "unexpected EOF" : "input does not match format";
    return false;
  };
  if (i == 0) {
    return fail(0);
  }
  hour = std::stoi(t.substr(0, i));
  if (i >= t.size() || t[i] != ':') {
    return fail(i);
  }
  ++i;
  for (int k = 0; k < 2; ++k, ++i) {
    if (i >= t.size() || !isDigit(t[i])) {
      return fail(i);
    }
  }
  minute = std::stoi(t.substr(i - 2, 2));
  static constexpr std::string_view kSeconds = ":00";
  for (const char c : kSeconds) {
    if (i >= t.size() || t[i] != c) {
      return fail(i);
    }
    ++i;
  }
  if (i != t.size()) {
    return fail(i);
  }
  if (hour > 23) {
    error = "hour out of range";
    return false;
  }
  if (minute > 59) {
    error = "minute out of range";
    return false;
  }
  return true;
}

// An object member that is missing or null, or an object; anything else is a type error.
const Json* readObject(const Json& obj, const char* key, const char* type, std::string& error) {
  const auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) {
    return nullptr;
  }
  if (!it->is_object()) {
    error = helpers::JsonTypeError(*it, key, type);
    return nullptr;
  }
  return &*it;
}

bool parseJson(const std::string& body, Json& doc, std::string& error) {
  try {
    doc = Json::parse(body);
  } catch (const Json::exception& e) {
    error = e.what();
    return false;
  }
  return true;
}

// A local calendar date `days` on, at the same clock time (like adding days to a date).
helpers::TimePoint addDays(helpers::TimePoint t, int days) {
  const std::time_t tt = helpers::SysClock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  tm.tm_mday += days;
  tm.tm_isdst = -1;
  return helpers::SysClock::from_time_t(std::mktime(&tm));
}

// The schedule file's content, or "" with `error` ("read schedule.json: file larger than N bytes" for one above
// the cap).
std::string readCapped(const std::string& path, size_t cap, std::string& error) {
  std::string out;
  bool tooLarge = false;
  error = helpers::ReadFileCapped(path, cap, out, helpers::ReasonCase::AsSystem, &tooLarge);
  if (tooLarge) {
    error = "read " + path + ": file larger than " + std::to_string(cap) + " bytes";
  }
  return out;
}

}  // namespace

// ---- the formats ----

std::string DecodeTasks(const std::string& body, std::vector<Task>& out) {
  out.clear();
  Json doc;
  std::string error;
  if (!parseJson(body, doc, error)) {
    return error;
  }
  if (doc.is_null()) {
    return "";
  }
  if (!doc.is_array()) {
    return helpers::JsonTypeError(doc, "(top)", "[]Task");
  }
  out.reserve(doc.size());
  for (const auto& item : doc) {
    Task t;
    if (!item.is_null()) {
      if (!item.is_object()) {
        return helpers::JsonTypeError(item, "(element)", "Task");
      }
      if (!helpers::ReadJsonString(item, "task", t.task, error)) {
        return error;
      }
      if (const Json* p = readObject(item, "params", "Params", error)) {
        if (!helpers::ReadJsonInt(*p, "day_take", t.params.day_take, error) ||
            !helpers::ReadJsonInt(*p, "duration", t.params.duration, error)) {
          return error;
        }
      } else if (!error.empty()) {
        return error;
      }
      if (const Json* d = readObject(item, "day_action", "DayAction", error)) {
        if (!helpers::ReadJsonString(*d, "day", t.day_action.day, error) ||
            !helpers::ReadJsonString(*d, "time", t.day_action.time, error)) {
          return error;
        }
      } else if (!error.empty()) {
        return error;
      }
    }
    out.push_back(std::move(t));
  }
  return "";
}

std::string EncodeSchedule(const Schedule& s) {
  encoding::JsonWriter w;
  w.BeginObject();
  w.Field("cmd", s.cmd);
  w.Key("data");
  if (s.data.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& e : s.data) {
      w.BeginObject();
      w.Field("start_time", e.start_time);
      w.Field("end_time", e.end_time);
      w.Field("cmd", e.cmd);
      w.EndObject();
    }
    w.EndArray();
  }
  w.EndObject();
  return w.Take();
}

std::string DecodeSchedule(const std::string& body, Schedule& out) {
  out = Schedule{};
  Json doc;
  std::string error;
  if (!parseJson(body, doc, error)) {
    return error;
  }
  if (doc.is_null()) {
    return "";
  }
  if (!doc.is_object()) {
    return helpers::JsonTypeError(doc, "(top)", "Schedule");
  }
  if (!helpers::ReadJsonString(doc, "cmd", out.cmd, error)) {
    return error;
  }
  const auto data = doc.find("data");
  if (data == doc.end() || data->is_null()) {
    return "";
  }
  if (!data->is_array()) {
    return helpers::JsonTypeError(*data, "data", "[]ScheduleEntry");
  }
  for (const auto& item : *data) {
    ScheduleEntry e;
    if (!item.is_null()) {
      if (!item.is_object()) {
        return helpers::JsonTypeError(item, "data", "ScheduleEntry");
      }
      if (!helpers::ReadJsonString(item, "start_time", e.start_time, error) ||
          !helpers::ReadJsonString(item, "end_time", e.end_time, error) ||
          !helpers::ReadJsonString(item, "cmd", e.cmd, error)) {
        return error;
      }
    }
    out.data.push_back(std::move(e));
  }
  return "";
}

// ---- the refresh ----

std::pair<bool, std::string> DoScheduler() {
  QLOG("DoScheduler");
  const std::string batchId = api::generateUniqueString();
  const api::Result r = api::FetchDataFromURL();
  if (!r.ok()) {
    QLOGF("Error fetching JSON from URL: {}\n", helpers::PeerText(r.error));
    return {false, r.error};
  }
  std::vector<Task> tasks;
  if (const std::string err = DecodeTasks(r.body, tasks); !err.empty()) {
    QLOG("Error DoScheduler parsing JSON :", helpers::PeerText(err));
    return {false, err};
  }
  // A task that cannot be scheduled is logged and skipped: the others are still registered and the scheduler
  // still started, and the refresh reports the first such failure.
  std::string firstError;
  const auto skip = [&firstError](const char* label, const std::string& err) {
    QLOG(label, helpers::PeerText(err));
    if (firstError.empty()) {
      firstError = err;
    }
  };
  for (const auto& task : tasks) {
    std::string day = task.day_action.day;
    std::transform(day.begin(), day.end(), day.begin(), [](unsigned char c) { return std::tolower(c); });
    const auto [expr, err] = getCronExpressionMultipleDay(day, task.day_action.time);
    if (!err.empty()) {
      skip("Error getting cron expression:", err);
      continue;
    }
    helpers::Println(helpers::PeerText(expr));
    if (task.task == kPlayback && task.params.day_take != 0) {
      QLOG("task_get_playback on:", helpers::PeerText(expr), batchId);
      if (const auto [ok, setErr] = SetScheduler(task, task.task, batchId); !ok) {
        skip("Error parsing JSON:", setErr);
        continue;
      }
      scheduleCronJob(expr, task.task, batchId);
    } else if (task.task == kSnapshot) {
      QLOG("task_get_snapshot on:", helpers::PeerText(expr), batchId);
      scheduleCronJob(expr, task.task, batchId);
    }
  }
  state().cronTab.Start();
  return {firstError.empty(), firstError};
}

std::pair<std::string, std::string> getCronExpressionMultipleDay(const std::string& days, const std::string& time) {
  const std::string list = lowerNoBlanks(days);
  int hour = 0, minute = 0;
  std::string cause;
  if (!parseTime(time, hour, minute, cause)) {
    return {"", "invalid time: " + cause};
  }
  std::string numbers;
  size_t start = 0;
  for (;;) {
    const size_t comma = list.find(',', start);
    const std::string name = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    const auto it = std::find(std::begin(kDayNames), std::end(kDayNames), name);
    if (it == std::end(kDayNames)) {
      return {"", "invalid day: " + name};
    }
    numbers += (numbers.empty() ? "" : ",") + std::to_string(it - std::begin(kDayNames));
    if (comma == std::string::npos) {
      break;
    }
    start = comma + 1;
  }
  return {fmt::format("00 {} {} * * {}", minute, hour, numbers), ""};
}

void scheduleCronJob(const std::string& expr, const std::string& kind, const std::string& batchId) {
  auto& s = state();
  std::lock_guard lock(s.jobMapMutex);
  // The expression is checked before the old job goes, so a refused one leaves the kind's current job running.
  std::string error;
  if (!CronSchedule::Parse(expr, true, error)) {
    helpers::Print(fmt::format("Error scheduling cron job: {}\n", helpers::PeerText(error)));
    return;
  }
  if (const auto it = s.jobMap.find(kind); it != s.jobMap.end()) {
    s.cronTab.Remove(it->second);
    s.jobMap.erase(it);
  }
  const int id = s.cronTab.AddFunc(
      expr, [kind, batchId] { runCommand(kind, batchId); }, error);
  if (id == 0) {
    helpers::Print(fmt::format("Error scheduling cron job: {}\n", helpers::PeerText(error)));
    return;
  }
  s.jobMap[kind] = id;
  helpers::Print(fmt::format("Scheduled cron job with ID {}: {}\n", id, kind));
}

std::pair<bool, std::string> SetScheduler(const Task& task, const std::string& kind, const std::string& batchId) {
  int target = 0;
  if (const auto it = std::find(std::begin(kDayNames), std::end(kDayNames), task.day_action.day);
      it != std::end(kDayNames)) {
    target = static_cast<int>(it - std::begin(kDayNames));
  }
  const std::string date = FormatLocal(getNextDay(target)).substr(0, 10);
  std::string error;
  // The time as the cron expression reads it ("8:30:00" as well as "08:30:00"), written out in full for the
  // date-time text.
  int hour = 0, minute = 0;
  std::string timeText = task.day_action.time;
  if (std::string cause; parseTime(timeText, hour, minute, cause)) {
    timeText = fmt::format("{:02}:{:02}:00", hour, minute);
  }
  const auto at = setTime(date + " " + timeText, error);
  if (!at) {
    helpers::Println("Error parsing datetime string:", helpers::PeerText(error));
    return {false, error};
  }
  Schedule schedule;
  schedule.cmd = kind;
  int64_t count = task.params.day_take / 7;
  int64_t dayTake = task.params.day_take;
  if (count > kMaxScheduleEntries) {
    // Keep the most recent requests: skip the oldest ones, which moves the first start on by whole weeks.
    dayTake -= 7 * (count - kMaxScheduleEntries);
    count = kMaxScheduleEntries;
  }
  const int64_t duration = std::clamp(task.params.duration, -kMaxDurationSeconds, kMaxDurationSeconds);
  const std::string site = siteId();
  if (count > 0) {
    auto start = addDays(*at, 7) - std::chrono::seconds(dayTake * kDay);
    for (int64_t i = 0; i < count; ++i) {
      ScheduleEntry e;
      e.start_time = FormatLocal(start);
      const auto startBack = setTime(e.start_time, error);
      if (!startBack) {
        helpers::Println("Error parsing datetime string:", error);
        return {false, error};
      }
      e.end_time = FormatLocal(*startBack + std::chrono::seconds(duration));
      e.cmd = fmt::format("{}#{}#{}#{}#mp4#schedule#{}", "get_record", site, e.start_time, e.end_time, batchId);
      schedule.data.push_back(std::move(e));
      start += std::chrono::seconds(7 * kDay);
    }
  }
  const std::string json = EncodeSchedule(schedule);
  helpers::Println(json);
  if (const std::string err = helpers::ReplaceFile(kScheduleJsonPath, json, helpers::FileMode::Created(0666), false,
                                                   helpers::ReasonCase::AsSystem);
      !err.empty()) {
    helpers::Println(err);
    return {false, err};
  }
  return {true, ""};
}

// ---- when a job fires ----

void runCommand(const std::string& kind, const std::string& batchId) {
  const std::string site = siteId();
  if (kind == kPlayback) {
    QLOG("task_get_playback");
    RunPlayback();
  } else if (kind == kSnapshot) {
    QLOG("task_get_snapshot");
    sendLater("get_snapshot#" + site + "#schedule#" + batchId);
  } else if (kind == kStoreLog) {
    QLOG("task_store_log");
  }
}

void RunPlayback() {
  helpers::RecoverFromPanic([] {
    QLOG("task_get_playback");
    std::string error;
    const std::string body = readCapped(kScheduleJsonPath, kMaxScheduleJsonBytes, error);
    if (!error.empty()) {
      helpers::Println("Error reading file:", error);
      return;
    }
    auto schedule = std::make_shared<Schedule>();
    if (const std::string err = DecodeSchedule(body, *schedule); !err.empty()) {
      QLOG("Error RunPlayback parsing JSON :", helpers::PeerText(err));
      return;
    }
    if (schedule->data.empty()) {
      return;
    }
    // One request now and one every kPlaybackGap after it, each a step on the timer; the last one's pause ends
    // the replay.
    auto& s = state();
    std::lock_guard lock(s.replayMu);
    std::erase_if(s.replays, [](helpers::Timer::JobId id) { return !helpers::SharedTimer().Has(id); });
    auto next = std::make_shared<size_t>(0);
    const auto id = helpers::SharedTimer().Add(
        helpers::Now(), [schedule, next](helpers::TimePoint due) -> std::optional<helpers::TimePoint> {
          if (*next >= schedule->data.size()) {
            return std::nullopt;
          }
          sendLater(schedule->data[(*next)++].cmd);
          return due + kPlaybackGap;
        });
    s.replays.insert(id);
  });
}

void SendCommand(const std::string& command) {
  helpers::RecoverFromPanic([&] {
    // The command topic itself, outside the publish window as well: the command comes back through the broker
    // and passes the repeat filter and the dispatcher like any remote command, every time the job fires.
    const std::string topic = varmq::GetMQTTConfig().TopicCmd;
    QLOG("topic: ", topic, "entry.Command:", helpers::PeerText(command));
    varmq::KirimAja(topic, command, 0);
  });
}

// ---- time helpers ----

helpers::TimePoint getNextDay(int weekday) {
  const auto now = helpers::Now();
  const std::time_t tt = helpers::SysClock::to_time_t(now);
  std::tm tm{};
  localtime_r(&tt, &tm);
  const int ahead = ((weekday - tm.tm_wday) % 7 + 7) % 7;
  return addDays(now, ahead);
}

std::optional<helpers::TimePoint> setTime(const std::string& text, std::string& error) {
  // By helpers::DateFault.
  static constexpr const char* kFaults[] = {"", "not of the form YYYY-MM-DD HH:MM:SS", "month out of range",
                                            "day out of range", "time out of range"};
  helpers::DateText d;
  const helpers::DateFault fault = helpers::ReadDateText(text, helpers::DateLayout::Plain, d);
  if (fault == helpers::DateFault::None) {
    return helpers::LocalTimeOf(d);
  }
  error = "parsing time \"" + text + "\": " + kFaults[static_cast<int>(fault)];
  return std::nullopt;
}

std::string FormatLocal(helpers::TimePoint t) { return helpers::FormatLocal(t, "%Y-%m-%d %H:%M:%S"); }

// ---- tests ----

std::vector<std::pair<std::string, int>> JobMapForTest() {
  auto& s = state();
  std::lock_guard lock(s.jobMapMutex);
  return {s.jobMap.begin(), s.jobMap.end()};
}

std::optional<helpers::TimePoint> NextRunOf(const std::string& kind) {
  auto& s = state();
  int id = 0;
  {
    std::lock_guard lock(s.jobMapMutex);
    const auto it = s.jobMap.find(kind);
    if (it == s.jobMap.end()) {
      return std::nullopt;
    }
    id = it->second;
  }
  return s.cronTab.NextRun(id);
}

void ResetSchedulerForTest() {
  auto& s = state();
  {
    std::lock_guard lock(s.jobMapMutex);
    for (const auto& [kind, id] : s.jobMap) {
      s.cronTab.Remove(id);
    }
    s.jobMap.clear();
    s.cronTab.Stop();
  }
  std::set<helpers::Timer::JobId> replays;
  {
    std::lock_guard lock(s.replayMu);
    replays.swap(s.replays);
  }
  for (const auto id : replays) {
    helpers::SharedTimer().Cancel(id);
  }
  s.sender.Wait();
}

}  // namespace handler
