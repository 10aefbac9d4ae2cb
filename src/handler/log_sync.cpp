// The minute job, the midnight job and the status-record log task.
#include "handler/log_sync.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>
#include <utility>

#include "api/api.h"
#include "handler/cron.h"
#include "handler/json_log.h"
#include "handler/log_files.h"
#include "handler/schedule_and_task.h"
#include "handler/seams.h"
#include "helpers/clock.h"
#include "helpers/fd.h"
#include "helpers/file_io.h"
#include "helpers/json_fields.h"
#include "helpers/log.h"
#include "helpers/peer_text.h"
#include "helpers/thread_name.h"
#include "helpers/timer.h"
#include "helpers/worker.h"
#include "models/global_var.h"
#include "setting/config.h"

namespace handler {
namespace {

using Json = nlohmann::json;

constexpr auto kAllLogInterval = std::chrono::seconds(30);

struct SyncState {
  std::mutex fileCheckMutex;  // held by each run of the minute job
  std::mutex jobMutex;        // held by the midnight job
  std::string lastRunDay;     // guarded by jobMutex: local YYYY-MM-DD of the last midnight job
  // The work of the timed log jobs that may take long (uploads, and what has to wait for them), in order.
  helpers::Worker uploads{"qv-upload", 16};
  std::mutex tasksMu;
  std::unique_ptr<Cron> minuteCron;     // guarded by tasksMu: the minute job, while it runs
  helpers::Timer::JobId allLogJob = 0;  // guarded by tasksMu: the 30-second appends, once they run
  bool allLogStarted = false;           // guarded by tasksMu
};

SyncState& sync() {
  static auto* s = new SyncState();  // never freed: the minute job may still run while the process ends
  return *s;
}

std::string machineId() { return setting::Config().GetString("local.mac-id"); }

bool linkUp() {
  return models::State().With([](models::Shared& s) { return s.My_HeadStatus.MqttConnected; });
}

bool fileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool isWordByte(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

// The daily logs of an answer that the backend lacks: is_exist 0, a date of the daily-log shape, each day once.
std::vector<LogEntry> missingDays(const UploadResponse& resp) {
  std::vector<LogEntry> out;
  std::set<std::string> seen;
  for (const auto& e : resp.data) {
    if (e.is_exist != 0 || !IsDailyLogDate(e.date) || !seen.insert(e.date).second) {
      continue;
    }
    out.push_back(e);
  }
  return out;
}

// Reads one line of at most kMaxLogLine bytes into `line` (without its line feed). A longer line is consumed
// whole and reported by `tooLong` (its text is not kept). False at the end of the input or on a read error.
bool readLine(std::FILE* f, std::string& line, bool& tooLong) {
  line.clear();
  tooLong = false;
  int c;
  bool any = false;
  while ((c = std::fgetc(f)) != EOF) {
    any = true;
    if (c == '\n') {
      return true;
    }
    if (line.size() < kMaxLogLine) {
      line.push_back(static_cast<char>(c));
    } else {
      tooLong = true;
    }
  }
  return any;
}

// The upload of the JSON logs happens under the log's own lock, so an append waits and lands in the new file.
std::pair<bool, std::string> uploadJsonLog(const std::string& fileName, const std::string& mid) {
  std::lock_guard lock(JsonLogMutex(fileName));
  return uploadLog(fileName, mid);
}

// The program log: uploaded, removed, and the log pointed at a fresh logs/all.log in the same breath.
std::pair<bool, std::string> uploadProgramLog(const std::string& mid) {
  auto result = uploadLog(kAllLogPath, mid);
  if (!fileExists(kAllLogPath)) {
    const std::string err = InitLog();
    if (!err.empty()) {
      QLOG("Error initializing log:", err);
    }
  }
  return result;
}

}  // namespace

std::string DecodeUploadResponse(const std::string& body, UploadResponse& out) {
  out = UploadResponse{};
  Json doc;
  try {
    doc = Json::parse(body);
  } catch (const Json::exception& e) {
    return e.what();
  }
  if (doc.is_null()) {
    return "";
  }
  if (!doc.is_object()) {
    return std::string("json: cannot unmarshal ") + doc.type_name() + " into Go value of type UploadResponse";
  }
  std::string error;
  if (!helpers::ReadJsonString(doc, "message", out.message, error)) {
    return error;
  }
  if (const auto s = doc.find("success"); s != doc.end() && !s->is_null()) {
    if (!s->is_boolean()) {
      return std::string("json: cannot unmarshal ") + s->type_name() + " into field success of type bool";
    }
    out.success = s->get<bool>();
  }
  const auto data = doc.find("data");
  if (data == doc.end() || data->is_null()) {
    return "";
  }
  if (!data->is_array()) {
    return std::string("json: cannot unmarshal ") + data->type_name() + " into field data of type []LogEntry";
  }
  out.data.reserve(data->size());
  for (const auto& item : *data) {
    LogEntry e;
    if (!item.is_null()) {
      if (!item.is_object()) {
        return std::string("json: cannot unmarshal ") + item.type_name() + " into field data of type LogEntry";
      }
      if (!helpers::ReadJsonString(item, "date", e.date, error) ||
          !helpers::ReadJsonInt(item, "is_exist", e.is_exist, error) ||
          !helpers::ReadJsonString(item, "log_type", e.log_type, error)) {
        return error;
      }
    }
    out.data.push_back(std::move(e));
  }
  return "";
}

bool IsDailyLogDate(const std::string& date) {
  if (date.size() != 10) {
    return false;
  }
  for (size_t i = 0; i < date.size(); ++i) {
    const bool hyphen = i == 4 || i == 7;
    if (hyphen ? date[i] != '-' : (date[i] < '0' || date[i] > '9')) {
      return false;
    }
  }
  return true;
}

std::string DailyLogPathOf(const std::string& date) { return std::string(kLogDir) + "/" + date + ".log"; }

bool HasErrorWord(std::string_view line) {
  static constexpr std::string_view kWord = "error";
  for (size_t i = 0; i + kWord.size() <= line.size(); ++i) {
    bool match = true;
    for (size_t k = 0; k < kWord.size() && match; ++k) {
      const char c = line[i + k];
      match = (c | 0x20) == kWord[k];
    }
    if (!match) {
      continue;
    }
    const bool leftEdge = i == 0 || !isWordByte(line[i - 1]);
    const bool rightEdge = i + kWord.size() == line.size() || !isWordByte(line[i + kWord.size()]);
    if (leftEdge && rightEdge) {
      return true;
    }
  }
  return false;
}

// ---- the minute job ----

namespace {

// The file work of one minute: the files made again, the daily split, the log reopened. Called with
// fileCheckMutex held.
void minuteFiles() {
  CheckFileExist();
  SetupLogFiles();
  const std::string err = InitLog();
  if (!err.empty()) {
    QLOG("Error initializing log:", err);
  }
}

// A run of the minute job on the timer thread. The file work is local and short and runs here; the midnight job
// uploads, so the 23:58 run goes to the upload worker whole, and so does a run that finds the midnight job still
// holding fileCheckMutex (it then runs right after it, as a run waiting for the lock would).
void minuteTick(helpers::TimePoint firedAt) {
  auto& s = sync();
  std::unique_lock lock(s.fileCheckMutex, std::try_to_lock);
  if (lock.owns_lock() && !isMidnight(firedAt)) {
    minuteFiles();
    return;
  }
  if (lock.owns_lock()) {
    lock.unlock();
  }
  if (!s.uploads.Post([firedAt] { minuteJob(firedAt); })) {
    QLOG("Error scheduling job:", "the upload queue is full; skipped the run of",
         helpers::FormatLocal(firedAt, "%H:%M"));
  }
}

}  // namespace

void StartCronLog() {
  auto& s = sync();
  std::lock_guard lock(s.tasksMu);
  if (s.minuteCron) {
    return;
  }
  s.minuteCron = std::make_unique<Cron>(false);
  std::string error;
  if (s.minuteCron->AddFunc("*/1 * * * *", Cron::Job(minuteTick), error) == 0) {
    QLOG("Error scheduling job:", error);
  }
  s.minuteCron->Start();
}

void StopCronLog() {
  std::unique_ptr<Cron> cron;
  {
    std::lock_guard lock(sync().tasksMu);
    cron = std::move(sync().minuteCron);
  }
  cron.reset();  // outside the lock: stopping waits for a run in progress
  sync().uploads.Wait();
}

void CronLog(std::stop_token stop) {
  StartCronLog();
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  cv.wait(lock, stop, [] { return false; });
  lock.unlock();
  StopCronLog();
}

void minuteJob(helpers::TimePoint firedAt) {
  std::lock_guard lock(sync().fileCheckMutex);
  minuteFiles();
  // The fire time decides, not the moment the lock was free: a 23:58 run that waited for a slow 23:57 run is
  // still the 23:58 run.
  if (isMidnight(firedAt)) {
    runMidnightJob(firedAt);
  }
}

bool isMidnight(helpers::TimePoint t) {
  const std::time_t tt = helpers::SysClock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  return tm.tm_hour == 23 && tm.tm_min == 58;
}

void runMidnightJob(helpers::TimePoint firedAt) {
  auto& s = sync();
  std::lock_guard lock(s.jobMutex);
  // Once per local day, every day: the day of the run is remembered, not a flag that stays set for good.
  const std::string day = helpers::FormatLocal(firedAt, "%Y-%m-%d");
  if (s.lastRunDay == day) {
    return;
  }
  helpers::Println("Running job at midnight!");
  QLOG("Running job at midnight!");
  SetupLogFiles();
  StoreLogFiles();
  ManageErrorAndUpsLog();
  DoScheduler();
  s.lastRunDay = day;
}

void StoreLogFiles() {
  if (!linkUp()) {
    return;
  }
  const std::string mid = machineId();
  const api::Result r = api::GetLogsCheck(mid);
  if (!r.ok()) {
    QLOG("Error making HTTP request on StoreLogFiles:", helpers::PeerText(r.error));
    return;
  }
  UploadResponse resp;
  if (const std::string err = DecodeUploadResponse(r.body, resp); !err.empty()) {
    QLOG("Error StoreLogFiles decoding JSON:", helpers::PeerText(err));
    return;
  }
  for (const auto& entry : missingDays(resp)) {
    const std::string path = DailyLogPathOf(entry.date);
    if (!fileExists(path)) {
      QLOGF("File {} not found for date {}\n", path, entry.date);
      continue;
    }
    helpers::Println("uploading file: ", path);
    const api::Result up = api::UploadFileLog(mid, path, entry.date);
    if (!up.ok()) {
      QLOG("Error Upload File Log: ", helpers::PeerText(up.error));
      continue;
    }
    removeFileLog(path);
    QLOGF("File daily log {} uploaded successfully\n", path);
  }
}

// ---- the status-record log task ----

namespace {

// Appends the record on the timer thread; while its JSON log is being uploaded (its lock held), the append goes
// behind the upload on the upload worker and lands in the new file.
template <typename Record>
void appendOrQueue(const char* fileName, const Record& record, const char* errorFormat) {
  bool busy = false;
  std::string err = TryAppendDataToFileAllLog(fileName, record, busy);
  if (busy) {
    const bool queued = sync().uploads.Post([fileName, record, errorFormat] {
      if (const std::string e = AppendDataToFileAllLog(fileName, record); !e.empty()) {
        QLOG(fmt::format(fmt::runtime(errorFormat), e));
      }
    });
    err = queued ? "" : "the upload queue is full";
  }
  if (!err.empty()) {
    QLOG(fmt::format(fmt::runtime(errorFormat), err));
  }
}

std::optional<helpers::TimePoint> allLogTick(helpers::TimePoint due) {
  const auto [ups, ctl] = models::State().With(
      [](models::Shared& s) { return std::make_pair(s.My_RespAllData.Data.UPSData, s.My_RespAllData.Data.MainCtl); });
  if (!ups.LastUpdateData.IsZero()) {
    appendOrQueue(kUpsLogPath, ups, "Error appending UPS data to file: {}");
  }
  if (!ctl.Dt.IsZero()) {
    appendOrQueue(kMicroControllerLogPath, ctl, "Error appending MainCtl data to file: {}");
  }
  auto next = due + kAllLogInterval;
  if (const auto now = helpers::Now(); next <= now) {
    next = now + kAllLogInterval;  // a long stall (or a clock set forward) does not make a burst of appends
  }
  return next;
}

}  // namespace

void StartAllLog() {
  auto& s = sync();
  std::lock_guard lock(s.tasksMu);
  if (s.allLogStarted) {
    return;
  }
  s.allLogStarted = true;
  // The missed daily logs first (network), then the appends every 30 s on the timer.
  s.uploads.Post([] {
    UploadSevenBeforeToday();
    auto& st = sync();
    std::lock_guard done(st.tasksMu);
    if (st.allLogStarted) {
      st.allLogJob = helpers::SharedTimer().Add(helpers::Now() + kAllLogInterval, allLogTick);
    }
  });
}

void StopAllLog() {
  auto& s = sync();
  s.uploads.Wait();
  helpers::Timer::JobId job = 0;
  {
    std::lock_guard lock(s.tasksMu);
    s.allLogStarted = false;
    job = std::exchange(s.allLogJob, 0);
  }
  if (job != 0) {
    helpers::SharedTimer().Cancel(job);
  }
}

void AllLog(std::stop_token stop) {
  StartAllLog();
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  cv.wait(lock, stop, [] { return false; });
  lock.unlock();
  StopAllLog();
}

void UploadSevenBeforeToday() {
  QLOG("Checking Log");
  if (!linkUp()) {
    QLOG("No internet connection.");
    return;
  }
  const std::string mid = machineId();
  const api::Result r = api::GetLogsCheckExcludeToday(mid);
  if (!r.ok()) {
    QLOG("Error making HTTP request on UploadSevenBeforeToday:", helpers::PeerText(r.error));
    return;
  }
  UploadResponse resp;
  if (const std::string err = DecodeUploadResponse(r.body, resp); !err.empty()) {
    QLOG("Error decoding JSON:", helpers::PeerText(err));
    return;
  }
  std::deque<LogEntry> queue;
  for (auto& e : missingDays(resp)) {
    queue.push_back(std::move(e));
  }
  std::mutex mu;
  const auto take = [&](LogEntry& out) {
    std::lock_guard lock(mu);
    if (queue.empty()) {
      return false;
    }
    out = std::move(queue.front());
    queue.pop_front();
    return true;
  };
  {
    std::vector<std::jthread> workers;
    for (int i = 0; i < kUploadWorkers; ++i) {
      workers.emplace_back([&, i] {
        helpers::NameThisThread("qv-upload-" + std::to_string(i + 1));
        LogEntry e;
        while (take(e)) {
          uploadLogFile(mid, e);
        }
      });
    }
  }  // the workers are joined here
}

void uploadLogFile(const std::string& mid, const LogEntry& entry) {
  if (!IsDailyLogDate(entry.date)) {
    return;  // never a path outside logs/
  }
  const std::string path = DailyLogPathOf(entry.date);
  if (!fileExists(path)) {
    QLOGF("File {} not found for date {}\n", path, entry.date);
    return;
  }
  helpers::Println("Uploading file:", path);
  const api::Result r = api::UploadFileLogCurrent(mid, path, entry.date);
  if (!r.ok()) {
    QLOGF("Error uploading file {}: {}\n", path, helpers::PeerText(r.error));
    return;
  }
  removeFileLog(path);
  QLOGF("File {} uploaded and removed successfully\n", path);
}

// ---- the day's other logs ----

std::pair<bool, std::string> ManageErrorAndUpsLog() {
  std::FILE* in = std::fopen(kAllLogPath, "rb");
  if (in == nullptr) {
    const std::string err = std::string("open ") + kAllLogPath + ": " + std::strerror(errno);
    QLOG(err);
    return {false, err};
  }
  const helpers::UniqueFd out(::open(kErrorFilePath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!out.valid()) {
    const std::string err = std::string("open ") + kErrorFilePath + ": " + std::strerror(errno);
    std::fclose(in);
    QLOG(err);
    return {false, err};
  }
  std::string line;
  bool tooLong = false;
  size_t longLines = 0;
  std::string writeError;
  while (writeError.empty() && readLine(in, line, tooLong)) {
    // A line beyond the line limit is left out of the extract, but does not stop the day's uploads: otherwise
    // one long line would keep logs/all.log from ever being uploaded and removed.
    if (tooLong) {
      ++longLines;
      continue;
    }
    if (!HasErrorWord(line)) {
      continue;
    }
    line.push_back('\n');
    if (const int err = helpers::WriteAll(out.get(), line); err != 0) {
      writeError = helpers::PathErrorText("write", kErrorFilePath, err, helpers::ReasonCase::AsSystem);
    }
  }
  const bool readFailed = std::ferror(in) != 0;
  const int readErrno = errno;
  std::fclose(in);
  if (!writeError.empty()) {
    helpers::Println(writeError);
    QLOG("Error Write File: ", writeError);
    return {false, writeError};
  }
  if (readFailed) {
    const std::string err = std::string("read ") + kAllLogPath + ": " + std::strerror(readErrno);
    QLOG("Error Scan File: ", err);
    return {false, err};
  }
  if (longLines > 0) {
    QLOG("Error Scan File: ", "bufio.Scanner: token too long (" + std::to_string(longLines) + " lines left out)");
  }
  const std::string mid = machineId();
  uploadLog(kErrorFilePath, mid);
  uploadJsonLog(kUpsLogPath, mid);
  uploadJsonLog(kMicroControllerLogPath, mid);
  uploadProgramLog(mid);
  return {true, ""};
}

std::pair<bool, std::string> uploadLog(const std::string& fileName, const std::string& mid) {
  const api::Result r = api::UploadFileLog(mid, fileName, "");
  if (!r.ok()) {
    QLOG("Error Upload File Log: ", helpers::PeerText(r.error));
    return {false, r.error};
  }
  if (const std::string err = removeFileLog(fileName); !err.empty()) {
    return {false, err};
  }
  return {true, ""};
}

void ResetLogSyncForTest() {
  StopCronLog();
  StopAllLog();
  auto& s = sync();
  s.uploads.Wait();
  std::lock_guard lock(s.jobMutex);
  s.lastRunDay.clear();
}

}  // namespace handler
