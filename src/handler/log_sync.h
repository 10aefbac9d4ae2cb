// The log synchronisation: the minute job that keeps the local log files in existence and re-cuts the daily logs,
// the midnight job that uploads the day's logs to the backend and removes them, and the status-record log task
// that uploads missed daily logs at start and appends the UPS and controller records to their JSON logs.
//
// Threads: the minute job and the 30-second appends are jobs of the shared timer thread (helpers::Timer), started
// by StartCronLog and StartAllLog; they do only local file work there. What may take long runs on the "qv-upload"
// worker, in order: the start-up upload of missed daily logs (which runs five upload threads and waits for them),
// the midnight job (the whole 23:58 run of the minute job), a minute run that finds the midnight job still under
// way, and an append that finds its JSON log being uploaded. The other operations run in their caller's thread.
//
// Locks: fileCheckMutex is held by each run of the minute job from start to end (midnight job included);
// jobMutex by the midnight job, making its once-a-day check and its mark one step; the JSON log's own lock
// (JsonLogMutex) around each JSON log's upload and removal, so an append never falls between the two; lastRunDay
// is guarded by jobMutex.
#pragma once

#include <cstdint>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "helpers/clock.h"

namespace handler {

// One day of a log-check answer.
struct LogEntry {
  std::string date;      // "date": YYYY-MM-DD
  int64_t is_exist = 0;  // "is_exist": 0 when the backend has no log of that day
  std::string log_type;  // "log_type": not used
};

// The answer of the two log-check endpoints (only data is used).
struct UploadResponse {
  std::vector<LogEntry> data;
  std::string message;
  bool success = false;
};

// Decodes a log-check answer: a JSON object whose members have the types above (a missing member or null keeps
// the zero value). Returns "" or the decoding error.
std::string DecodeUploadResponse(const std::string& body, UploadResponse& out);

// True when `date` has the shape YYYY-MM-DD (digits and hyphens only), the only dates made into a file path.
bool IsDailyLogDate(const std::string& date);
// "logs/" + date + ".log".
std::string DailyLogPathOf(const std::string& date);

// The minute job: a five-field cron job "*/1 * * * *" on the shared timer (StartCronLog returns at once; CronLog
// runs it until `stop`, for tests).
void StartCronLog();
void StopCronLog();
void CronLog(std::stop_token stop = {});
// One run of the minute job for the fire time `firedAt`: CheckFileExist, SetupLogFiles, InitLog, and the
// midnight job when `firedAt` is in the 23:58 minute (local time). Holds fileCheckMutex throughout.
void minuteJob(helpers::TimePoint firedAt);

// True when the local time `t` is 23:58, whatever the seconds.
bool isMidnight(helpers::TimePoint t);
// The midnight job, at most once per local day (the day of `firedAt`): SetupLogFiles, StoreLogFiles,
// ManageErrorAndUpsLog, DoScheduler.
void runMidnightJob(helpers::TimePoint firedAt);
// Uploads the daily logs the backend reports missing (GET .../logs/check/<mid>) and removes the uploaded ones.
void StoreLogFiles();

// The status-record log task: UploadSevenBeforeToday on the upload worker, then every 30 s the UPS and controller
// records appended to their JSON logs on the shared timer (StartAllLog returns at once; AllLog runs it until
// `stop`, for tests).
void StartAllLog();
void StopAllLog();
void AllLog(std::stop_token stop = {});
// Uploads, with kUploadWorkers workers, the past daily logs the backend lacks (GET .../check_exclude_today/<mid>).
void UploadSevenBeforeToday();
inline constexpr int kUploadWorkers = 5;
// One daily log: uploaded with UploadFileLogCurrent and removed after success.
void uploadLogFile(const std::string& mid, const LogEntry& entry);

// Writes error.txt from the lines of logs/all.log that hold the word "error" (any case), then uploads and
// removes error.txt, new_ups_log.json, micro_controller_log.json and logs/all.log; the program log moves to a
// fresh logs/all.log at once. Returns (success, error).
std::pair<bool, std::string> ManageErrorAndUpsLog();
// Uploads `fileName` (today's date) and removes it. Returns (success, error).
std::pair<bool, std::string> uploadLog(const std::string& fileName, const std::string& mid);

// True when the line holds "error" as a word of its own, in any mix of case ("Error:", "ERROR"; not "errors").
bool HasErrorWord(std::string_view line);

}  // namespace handler
