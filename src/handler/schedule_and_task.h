// The task scheduler: fetches the schedule configuration from the backend, registers one cron job per task kind
// (six-field expressions, local time) in the process-wide scheduler, writes the recording requests of a playback
// task to schedule.json, and, when a job fires, sends the capture commands to this controller's own command
// handling by publishing them on the command topic.
//
// Threads: DoScheduler runs on the upload worker (midnight job) and on task-command threads (the dispatcher
// words "task_store_log", "update_schedule", "task_get_playback", "task_get_snapshot"), possibly at the same time;
// jobMapMutex makes each job replacement one step. The jobs fire on the shared timer thread (helpers::Timer); a
// playback replay is a chain of timer steps one minute apart, and every command is published from the "qv-sched"
// worker (publishing may wait for the broker), so a replay never delays another job and no job holds the timer.
//
// schedule.json is written beside and renamed over the old file, so a replay reads either the old or the new
// schedule, never a partial one.
#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "helpers/clock.h"

namespace handler {

inline constexpr const char* kScheduleJsonPath = "schedule.json";
// The most recording requests one playback task writes (ten years of weekly requests); a larger day_take keeps
// the most recent ones.
inline constexpr int64_t kMaxScheduleEntries = 520;
// A recording request's duration is taken within ±366 days (larger values would overflow the time texts).
inline constexpr int64_t kMaxDurationSeconds = 366LL * 24 * 3600;
// Waiting time between two replayed recording requests.
inline constexpr auto kPlaybackGap = std::chrono::seconds(60);
// Largest schedule.json a replay reads.
inline constexpr size_t kMaxScheduleJsonBytes = 4 << 20;

// One entry of the schedule configuration.
struct Params {
  int64_t day_take = 0;  // "day_take"
  int64_t duration = 0;  // "duration", seconds
};
struct DayAction {
  std::string day;   // "day": names separated by commas
  std::string time;  // "time": HH:MM:00
};
struct Task {
  std::string task;  // "task": "task_get_playback" or "task_get_snapshot"
  Params params;
  DayAction day_action;
};

// The stored playback schedule.
struct ScheduleEntry {
  std::string start_time;  // "start_time": YYYY-MM-DD HH:MM:SS local
  std::string end_time;    // "end_time"
  std::string cmd;         // "cmd": the get_record command to send
};
struct Schedule {
  std::string cmd;                  // "cmd": "task_get_playback"
  std::vector<ScheduleEntry> data;  // "data": null when empty
};

// Decodes the schedule configuration (a JSON list of tasks; null is an empty list). Returns "" or the error.
std::string DecodeTasks(const std::string& body, std::vector<Task>& out);
// schedule.json's compact JSON, members in the order of the records; an empty list is written as null.
std::string EncodeSchedule(const Schedule& s);
std::string DecodeSchedule(const std::string& body, Schedule& out);

// Refreshes the schedule from the backend. A task that cannot be scheduled (bad day or time, schedule.json not
// written) is logged and skipped; the others are registered and the scheduler is started. Returns (true, "") or
// (false, the fetch or decoding error, or the first skipped task's error).
std::pair<bool, std::string> DoScheduler();

// "00 <minute> <hour> * * <days>" from a comma-separated day list (lower-cased, blanks removed) and a time
// H:MM:00 or HH:MM:00 (hour 0-23, minute 00-59). Returns (expression, "") or ("", "invalid time: ..." /
// "invalid day: <name>").
std::pair<std::string, std::string> getCronExpressionMultipleDay(const std::string& days, const std::string& time);

// Registers (or replaces) the job of `kind` with `expr`; runs runCommand(kind, batchId) when it fires.
void scheduleCronJob(const std::string& expr, const std::string& kind, const std::string& batchId);

// Computes the recording requests of a playback task and writes schedule.json. Returns (success, error).
std::pair<bool, std::string> SetScheduler(const Task& task, const std::string& kind, const std::string& batchId);

// What a fired job does (on the timer thread): the commands go to the sender worker.
void runCommand(const std::string& kind, const std::string& batchId);
// Reads schedule.json and sends its recording requests, the first now and one every kPlaybackGap after it.
void RunPlayback();
// Publishes one command on the command topic (QoS 0, whatever the publish window).
void SendCommand(const std::string& command);

// The nearest local date, today included, that falls on `weekday` (0 Sunday .. 6 Saturday), as a time on that
// date at the current time of day.
helpers::TimePoint getNextDay(int weekday);
// "YYYY-MM-DD HH:MM:SS" read as a local time; nullopt and `error` for any other text or an impossible date.
std::optional<helpers::TimePoint> setTime(const std::string& text, std::string& error);
// "YYYY-MM-DD HH:MM:SS" of a local time.
std::string FormatLocal(helpers::TimePoint t);

// The process-wide scheduler's next fire time of a kind.
std::optional<helpers::TimePoint> NextRunOf(const std::string& kind);

}  // namespace handler
