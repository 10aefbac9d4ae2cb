// The backend's schedule configuration: the task list is decoded, each task's days and time become a cron
// expression, and a playback task's recording requests are written to schedule.json, which a replay reads back
// and sends as commands.
//
// What must hold besides "no crash": an expression made from a task is one the scheduler accepts and fires within a
// week; schedule.json holds at most its cap of requests and reads back as written; every command it sends is a
// recording request whose times the command reader accepts; schedule.json's encoder and decoder agree on any text.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "api/command_context.h"
#include "encoding/json_writer.h"
#include "fuzz_support.h"
#include "handler/cron.h"
#include "handler/schedule_and_task.h"
#include "helpers/clock.h"
#include "setting/config.h"

namespace {

std::string readFile(const char* path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

void checkTask(const handler::Task& task) {
  std::string day = task.day_action.day;
  std::transform(day.begin(), day.end(), day.begin(), [](unsigned char c) { return std::tolower(c); });
  const auto [expr, err] = handler::getCronExpressionMultipleDay(day, task.day_action.time);
  if (!err.empty()) {
    FUZZ_CHECK(expr.empty(), err);
    return;
  }
  std::string parseErr;
  const auto schedule = handler::CronSchedule::Parse(expr, true, parseErr);
  FUZZ_CHECK(schedule.has_value(), expr + ": " + parseErr);
  const auto now = helpers::Now();
  const auto next = schedule->Next(now);
  FUZZ_CHECK(next && *next > now && *next <= now + std::chrono::hours(24 * 7 + 2), expr);

  if (task.task != "task_get_playback" || task.params.day_take == 0) {
    return;
  }
  const auto [ok, setErr] = handler::SetScheduler(task, task.task, "batch00001");
  if (!ok) {
    return;
  }
  const std::string file = readFile(handler::kScheduleJsonPath);
  handler::Schedule stored;
  FUZZ_CHECK(handler::DecodeSchedule(file, stored).empty(), file);
  FUZZ_CHECK(handler::EncodeSchedule(stored) == file, file);
  FUZZ_CHECK(stored.data.size() <= static_cast<size_t>(handler::kMaxScheduleEntries), file.substr(0, 200));
  for (const auto& e : stored.data) {
    const api::ExtractResult cmd = api::ExtractCommandContext(e.cmd);
    FUZZ_CHECK(!cmd.timeError && cmd.ctx.action == "get_record", e.cmd);
    std::string timeErr;
    FUZZ_CHECK(handler::setTime(e.start_time, timeErr).has_value(), e.start_time + ": " + timeErr);
    FUZZ_CHECK(handler::setTime(e.end_time, timeErr).has_value(), e.end_time + ": " + timeErr);
  }
}

// schedule.json's own encoder and decoder on texts taken from the answer.
void roundTrip(const std::vector<handler::Task>& tasks) {
  handler::Schedule s;
  s.cmd = tasks.empty() ? "" : tasks[0].task;
  for (const auto& t : tasks) {
    s.data.push_back({t.day_action.day, t.day_action.time, t.task});
  }
  handler::Schedule back;
  const std::string json = handler::EncodeSchedule(s);
  FUZZ_CHECK(handler::DecodeSchedule(json, back).empty(), json);
  FUZZ_CHECK(back.cmd == encoding::ToValidUTF8(s.cmd) && back.data.size() == s.data.size(), json);
  for (size_t i = 0; i < s.data.size(); ++i) {
    FUZZ_CHECK(back.data[i].start_time == encoding::ToValidUTF8(s.data[i].start_time), json);
    FUZZ_CHECK(back.data[i].end_time == encoding::ToValidUTF8(s.data[i].end_time), json);
    FUZZ_CHECK(back.data[i].cmd == encoding::ToValidUTF8(s.data[i].cmd), json);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietLog();
  // A zone whose clocks change, so that local times are tried around both changeovers.
  ::setenv("TZ", "Europe/Berlin", 1);
  ::tzset();
  // schedule.json is written in the working folder.
  if (::chdir(fuzz::WorkDir().c_str()) != 0) {
    return 1;
  }
  setting::Config().Set("monstats.site-id", int64_t{42});
  setting::Config().Set("monstats.nvr.tipe", "hikvision");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  std::vector<handler::Task> tasks;
  if (!handler::DecodeTasks(body, tasks).empty()) {
    return 0;
  }
  for (const auto& t : tasks) {
    checkTask(t);
  }
  roundTrip(tasks);
  return 0;
}
