// The local log files: the program log in logs/all.log, the daily logs cut from it, and the files the log
// housekeeping expects to exist (error.txt, the JSON logs, schedule.log).
//
// Threads: InitLog runs once on the start-up thread (through the configuration loader's hook) and then, like
// CheckFileExist and SetupLogFiles, once a minute on the minute job's thread, which holds its own file lock around
// the three. Each operation also takes this package's log-file lock, so two callers never interleave.
//
// The daily split is incremental: it copies only the lines added to logs/all.log since its last run, so every line
// reaches its daily file exactly once and in order. Where it stopped is kept in logs/.split-state (the file's
// identity and the offset after the last whole line), which survives restarts and tells a recreated logs/all.log
// from the one already split. A daily file is rolled back to its size before a run that did not finish, so a crash
// in the middle of a run never leaves a line twice.
#pragma once

#include <string>

#include "helpers/clock.h"
#include "helpers/fd.h"

namespace handler {

inline constexpr const char* kLogDir = "logs";
inline constexpr const char* kAllLogPath = "logs/all.log";
inline constexpr const char* kSplitStatePath = "logs/.split-state";
inline constexpr const char* kErrorFilePath = "error.txt";
inline constexpr const char* kScheduleLogPath = "schedule.log";
inline constexpr const char* kMicroControllerLogPath = "micro_controller_log.json";
inline constexpr const char* kUpsLogPath = "new_ups_log.json";
inline constexpr const char* kTestUpsLogPath = "new_test_ups_log.json";

// Lines longer than this are not copied into a daily file (reported as "Error reading input file:").
inline constexpr size_t kMaxLogLine = 64 * 1024;

// Points the program log at logs/all.log (opened afresh for appending, logs/ created when missing) and creates an
// empty schedule.log when it is missing. Returns "" or the error text. When logs/all.log cannot be opened the log
// goes to standard error until a later call succeeds, rather than being dropped.
std::string InitLog();

// Opens `path` for appending, creating it with 0644. Returns the descriptor (close-on-exec), or none with `error`
// ("open <path>: <reason>") and `errNo` set.
helpers::UniqueFd _openLogFile(const std::string& path, std::string& error, int* errNo = nullptr);

// Creates `path` empty with permissions 0644. A file that another writer created since the caller found it
// missing is left as it is (so a record appended in between is not wiped). Returns "" or
// "error creating log file: ..." / "error setting file permissions: ...".
std::string createLogFile(const std::string& path);

// Creates each missing file: today's daily log, logs/all.log, error.txt (with its "Nvr Log file created" line),
// the three JSON logs. Failures are printed and the next file is tried.
void CheckFileExist();

// Copies the lines added to logs/all.log since the last run into their daily files, logs/YYYY-MM-DD.log, keyed
// on the first YYYY/MM/DD in each line; lines without a date are skipped, and a last line without its line break
// waits for the next run.
void SetupLogFiles();

// "logs/YYYY-MM-DD.log" for the local day of `t`.
std::string DailyLogPath(helpers::TimePoint t);

}  // namespace handler
