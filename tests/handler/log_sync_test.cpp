// The log synchronisation against the backend stand-in on loopback, on the fake clock: the minute job around
// 23:58 on two days, the daily-log uploads (missing days only, removal after success, hostile dates and answers),
// the five start-up workers, the error extract, and the day's logs uploaded without losing a line or a record.
#include "handler/log_sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "handler/json_log.h"
#include "handler/log_files.h"
#include "handler/schedule_and_task.h"
#include "handler/seams.h"
#include "helpers/log.h"
#include "helpers/timer.h"
#include "models/global_var.h"
#include "setting/config.h"
#include "support/fake_backend.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace handler {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using support::FakeReply;
using support::ReadFile;
using support::WriteFile;

// SetUp stores this id in the configuration. The two check paths end in it, and an upload carries
// it in its "mid" field.
constexpr const char* kMid = "mid-1";
// StoreLogFiles asks this path which days the backend holds. kMid is a compile-time constant, so
// it is ready when this string is built at start-up.
const std::string kCheck = std::string("/api/v1/history/sites/logs/check/") + kMid;
// UploadSevenBeforeToday asks here instead, so a test that calls both functions registers a reply
// for both paths.
const std::string kCheckPast = std::string("/api/v1/history/sites/logs/check_exclude_today/") + kMid;
constexpr const char* kUploadLogs = "/api/v1/uploads/file/logs";

// Builds the body of a check reply. is_exist 0 marks a day the backend lacks, 1 a day it holds:
// {"2024-05-01", 0} becomes {"date":"2024-05-01","is_exist":0,"log_type":"daily"}, and an empty
// list gives "data":[]. Dates are pasted in unescaped, so a quote or backslash in one would change
// the JSON.
std::string Answer(const std::vector<std::pair<std::string, int>>& days) {
  std::string data;
  for (const auto& [date, exists] : days) {
    // The comma goes in front of an entry once data holds something, so there is neither a leading
    // nor a trailing one. The std::string is needed because two character pointers cannot be
    // added.
    data += (data.empty() ? "" : ",") + std::string(R"({"date":")") + date + R"(","is_exist":)" +
            std::to_string(exists) + R"(,"log_type":"daily"})";
  }
  return R"({"success":true,"message":"ok","data":[)" + data + "]}";
}

// The fixture's clock starts at a local time of the test's zone, so the zone is set before the clock is made
// (each test may run alone in a fresh process, where SetUp would come too late).
helpers::TimePoint StartAt(int year, int month, int day, int hour) {
  ::setenv("TZ", "Asia/Jakarta", 1);
  ::tzset();
  return support::LocalTime(year, month, day, hour);
}

// The configuration, shared state, log and scheduler are process-wide, so they are reset before
// and after each test. The members are built before SetUp and destroyed after TearDown, which
// means the resets run while the clock and the backend still exist.
class LogSyncTest : public support::WorkDirTest {
 protected:
  void SetUp() override {
    ::setenv("TZ", "Asia/Jakarta", 1);
    ::tzset();
    // Settings left by an earlier test would otherwise survive; the backend address must be set
    // again in any case, because each test has its own backend.
    setting::Config().Reset();
    setting::Config().Set("monstats.api.url", backend.BaseUrl());
    setting::Config().Set("local.mac-id", kMid);
    models::State().Reset();
    // With the link down, StoreLogFiles and UploadSevenBeforeToday send no request at all, so the
    // tests start with it up and switch it off where that is the subject.
    models::State().With([](models::Shared& s) { s.My_HeadStatus.MqttConnected = true; });
    ResetLogSyncForTest();
    ResetSchedulerForTest();
    // These are the default replies. A test that needs a failing or slow upload calls On again for
    // the same method and path, and that reply replaces this one.
    backend.On("POST", kUploadLogs, FakeReply::Json(R"({"success":true})"));
    // The midnight job also refreshes the schedule, so it needs a valid answer here; an empty list
    // registers no jobs.
    backend.On("GET", "/api/v1/schedule/config", FakeReply::Json("[]"));
    fs::create_directory("logs");
  }
  // After InitLog the program log is a file in the test's own folder, so it is pointed back at
  // stderr before the next test starts.
  void TearDown() override {
    ResetLogSyncForTest();
    helpers::log::ResetToStderr();
    ResetSchedulerForTest();
  }

  // Uploads of log files: file name -> (date field, content).
  std::vector<support::RecordedRequest> Uploads() {
    // Keeps the order in which the backend lists the requests. Tests rely on that when they index
    // the result, for example ups[0] for error.txt and ups[3] for all.log.
    std::vector<support::RecordedRequest> out;
    for (auto& r : backend.Requests()) {
      // Both conditions are needed to leave out the check requests and the schedule fetch that the
      // same calls make.
      if (r.method == "POST" && r.path == kUploadLogs) {
        out.push_back(std::move(r));
      }
    }
    return out;
  }
  // Counts requests by exact path whatever their method, including those whose reply was an error.
  size_t Count(const std::string& path) {
    size_t n = 0;
    for (const auto& r : backend.Requests()) {
      n += r.path == path;
    }
    return n;
  }

  // Tests that do not move the clock run at 10:00 on 6 May 2024, which is why today's uploads are
  // expected with the date 2024-05-06.
  support::ScopedFakeClock clock{StartAt(2024, 5, 6, 10)};
  support::FakeBackend backend;
};

// ---- the minute job and the midnight job ----

TEST_F(LogSyncTest, MidnightJobRunsInThe2358MinuteOnceEachDay) {
  // No day is reported missing, so the midnight job makes its check request but uploads no daily
  // log.
  backend.On("GET", kCheck, FakeReply::Json(Answer({})));
  // The rows are one continuous sequence, not separate cases: the clock moves forward from row to
  // row, and the 23:58:30 row is refused because the 23:58 row has already run that day.
  const struct {
    helpers::TimePoint at;
    bool runs;
    const char* why;
  } runs[] = {
      {support::LocalTime(2024, 5, 6, 23, 57), false, "23:57"},
      {support::LocalTime(2024, 5, 6, 23, 58), true, "23:58"},
      {support::LocalTime(2024, 5, 6, 23, 58, 30), false, "23:58 again the same day"},
      {support::LocalTime(2024, 5, 6, 23, 59), false, "23:59"},
      {support::LocalTime(2024, 5, 7, 0, 0), false, "00:00"},
      {support::LocalTime(2024, 5, 7, 23, 57), false, "next day 23:57"},
      {support::LocalTime(2024, 5, 7, 23, 58), true, "next day 23:58"},
  };
  size_t checks = 0;
  for (const auto& r : runs) {
    // minuteJob gets the time as an argument; the clock is moved to the same instant so that code
    // reading the clock agrees with it.
    clock->AdvanceTo(r.at);
    testing::internal::CaptureStdout();
    minuteJob(r.at);
    const std::string out = testing::internal::GetCapturedStdout();
    // The bool adds 0 or 1, so the expected number of check requests over the seven rows is 0, 1,
    // 1, 1, 1, 1, 2.
    checks += r.runs;
    EXPECT_EQ(Count(kCheck), checks) << r.why;
    EXPECT_EQ(out.find("Running job at midnight!") != std::string::npos, r.runs) << r.why;
    // Every run leaves the log pointed at logs/all.log; the midnight job uploaded and removed the day's other
    // files, which the next minute creates again.
    for (const char* f : {kAllLogPath, kErrorFilePath, kUpsLogPath, kMicroControllerLogPath, kTestUpsLogPath}) {
      // After a midnight run the error extract, the UPS log and the controller log are gone, while
      // all.log and the test UPS log are present. f is a plain character pointer, so it is wrapped
      // in a string to compare text and not addresses.
      const bool uploaded = r.runs && std::string(f) != kAllLogPath && std::string(f) != kTestUpsLogPath;
      EXPECT_EQ(fs::exists(f), !uploaded) << f << " after " << r.why;
    }
    // Writing a line and finding it in the file proves that the log is still attached to all.log
    // after the job has uploaded that file.
    QLOG("line at", r.why);
    EXPECT_NE(ReadFile(kAllLogPath).find(std::string("line at ") + r.why), std::string::npos) << r.why;
  }
  // The midnight job also refreshed the schedule each time.
  EXPECT_EQ(Count("/api/v1/schedule/config"), 2u);
}

TEST_F(LogSyncTest, CronLogRunsTheMinuteJobOnTheClock) {
  // The jthread requests a stop and joins when it goes out of scope, so a failed assertion that
  // leaves the test early does not leave the task running.
  std::jthread task([](std::stop_token stop) { CronLog(stop); });
  // The task must already be waiting on the fake clock, or the jump to 10:01 could come before it
  // has worked out what to wait for.
  ASSERT_TRUE(clock->WaitForSleepers(1));
  // Nothing is created at 10:00: the task waits for the next full minute before its first run.
  EXPECT_FALSE(fs::exists(kMicroControllerLogPath));
  clock->AdvanceTo(support::LocalTime(2024, 5, 6, 10, 1));
  // The job runs on another thread in real time, so its result is polled for, up to 1000 times 5
  // ms, which is five seconds.
  for (int i = 0; i < 1000 && !fs::exists(kMicroControllerLogPath); ++i) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(fs::exists(kMicroControllerLogPath));
  EXPECT_TRUE(fs::exists("logs/2024-05-06.log"));
  task.request_stop();
}

// ---- the daily logs the backend lacks ----

TEST_F(LogSyncTest, StoreLogFilesUploadsOnlyMissingDaysAndRemovesThemAfterSuccess) {
  // Two daily logs exist locally. Only the first is both here and missing at the backend, so it
  // alone should be sent.
  WriteFile("logs/2024-05-01.log", "day one\n");
  WriteFile("logs/2024-05-02.log", "day two\n");
  WriteFile("config.log", "outside\n");  // what ../config would name
  WriteFile("logs/..log", "dots\n");     // what "." would name
  WriteFile("secret.log", "outside\n");  // an absolute path's target
  // Of the nine entries one leads to an upload. 2024-05-02 is held already, 2024-05-03 has no
  // local file, the next five are not dates, and the last repeats the first and must not cause a
  // second upload.
  backend.On("GET", kCheck,
             FakeReply::Json(Answer({{"2024-05-01", 0},
                                     {"2024-05-02", 1},
                                     {"2024-05-03", 0},
                                     {"../config", 0},
                                     {"..", 0},
                                     {".", 0},
                                     {fs::current_path().string() + "/secret", 0},
                                     {"2024-05-01/../../config", 0},
                                     {"2024-05-01", 0}})));
  testing::internal::CaptureStdout();
  ASSERT_EQ(InitLog(), "");
  StoreLogFiles();
  testing::internal::GetCapturedStdout();

  const auto ups = Uploads();
  // An exact count covers the refused names and the repeated day together; the checks below then
  // look at the one request in detail.
  ASSERT_EQ(ups.size(), 1u);
  EXPECT_EQ(ups[0].fields.at("date"), "2024-05-01");
  EXPECT_EQ(ups[0].fields.at("mid"), kMid);
  ASSERT_EQ(ups[0].files.size(), 1u);
  EXPECT_EQ(ups[0].files[0].filename, "2024-05-01.log");
  EXPECT_EQ(ups[0].files[0].content, "day one\n");
  // The file is removed once its upload has succeeded. The day the backend already holds stays on
  // disk, as do the files the refused names point to.
  EXPECT_FALSE(fs::exists("logs/2024-05-01.log"));
  EXPECT_EQ(ReadFile("logs/2024-05-02.log"), "day two\n");
  EXPECT_EQ(ReadFile("config.log"), "outside\n");
  EXPECT_EQ(ReadFile("logs/..log"), "dots\n");
  EXPECT_EQ(ReadFile("secret.log"), "outside\n");
  const std::string log = ReadFile(kAllLogPath);
  EXPECT_NE(log.find("File logs/2024-05-03.log not found for date 2024-05-03\n"), std::string::npos);
  EXPECT_NE(log.find("File daily log logs/2024-05-01.log uploaded successfully\n"), std::string::npos);
  // A refused name is not echoed into the log either, neither as it came nor as part of a path.
  EXPECT_EQ(log.find("config"), std::string::npos);
}

TEST_F(LogSyncTest, AFailedUploadKeepsTheFileAndALinkDownSendsNothing) {
  WriteFile("logs/2024-05-01.log", "day one\n");
  backend.On("GET", kCheck, FakeReply::Json(Answer({{"2024-05-01", 0}})));
  // The reply breaks off in the middle of its body, so the sender gets no complete answer and must
  // treat the upload as failed, even though the request itself arrived.
  backend.On("POST", kUploadLogs, FakeReply::ResetMidBody("{", 100));
  ASSERT_EQ(InitLog(), "");
  testing::internal::CaptureStdout();
  StoreLogFiles();
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(fs::exists("logs/2024-05-01.log"));
  EXPECT_NE(ReadFile(kAllLogPath).find("Error Upload File Log: "), std::string::npos);

  // The requests of the first half are dropped so that the count of zero below speaks only for the
  // calls made with the link down.
  backend.ClearRequests();
  models::State().With([](models::Shared& s) { s.My_HeadStatus.MqttConnected = false; });
  StoreLogFiles();
  UploadSevenBeforeToday();
  // Zero means that not even the check request is sent: the link state is looked at before
  // anything goes out.
  EXPECT_EQ(backend.RequestCount(), 0u);
  EXPECT_NE(ReadFile(kAllLogPath).find("No internet connection."), std::string::npos);
  EXPECT_TRUE(fs::exists("logs/2024-05-01.log"));
}

TEST_F(LogSyncTest, HostileCheckAnswersChangeNothing) {
  WriteFile("logs/2024-05-01.log", "day one\n");
  // A very long but valid answer of 100,000 entries. The day is marked as held in each of them, so
  // the local file must be neither sent nor removed.
  std::string many = R"({"data":[)";
  for (int i = 0; i < 100000; ++i) {
    many += (i ? "," : "") + std::string(R"({"date":"2024-05-01","is_exist":1})");
  }
  many += "]}";
  std::string wrongDates = R"({"data":[)";
  // Each date here is claimed missing, so only the test on its form prevents an upload. The double
  // backslash puts an escape into the JSON, which decodes to a line feed after an otherwise good
  // date; another entry uses full-width digits.
  for (const char* d : {"2024-5-1", "2024/05/01", "20240501", "2024-05-01 ", " 2024-05-01", "2024-05-0a", "",
                        "2024-05-01.log", "../../etc/passwd", "2024-05-01\\n", "２０２４-05-01", "2024-05-01/x"}) {
    // The text ends in an opening bracket only before the first entry, and in a brace after that,
    // which decides whether a comma is needed.
    wrongDates += std::string(wrongDates.back() == '[' ? "" : ",") + R"({"date":")" + d + R"(","is_exist":0})";
  }
  wrongDates += "]}";
  // Ten rows do not decode: wrong text, wrong shapes, wrong types, numbers that are not whole or
  // do not fit, and 100,000 nested brackets, which could exhaust the stack of a recursive parser.
  // The last three decode but hold nothing to upload.
  const struct {
    FakeReply reply;
    bool decodeError;
  } cases[] = {
      {FakeReply::Text("<html>502 Bad Gateway</html>"), true},
      {FakeReply::Garbage(), true},
      {FakeReply::Json(""), true},
      {FakeReply::Json("[]"), true},
      {FakeReply::Json(R"({"data":{"date":"2024-05-01"}})"), true},
      {FakeReply::Json(R"({"data":[{"date":20240501,"is_exist":0}]})"), true},
      {FakeReply::Json(R"({"data":[{"date":"2024-05-01","is_exist":"0"}]})"), true},
      {FakeReply::Json(R"({"data":[{"date":"2024-05-01","is_exist":0.5}]})"), true},
      {FakeReply::Json(R"({"data":[{"date":"2024-05-01","is_exist":1e30}]})"), true},
      {FakeReply::Json(std::string(100000, '[')), true},
      {FakeReply::Json(R"({"data":null})"), false},
      {FakeReply::Json(many), false},
      {FakeReply::Json(wrongDates), false},
  };
  ASSERT_EQ(InitLog(), "");
  for (const auto& c : cases) {
    // Both paths get the same reply, so the daily job and the start-up upload each have to cope
    // with it.
    backend.On("GET", kCheck, c.reply);
    backend.On("GET", kCheckPast, c.reply);
    testing::internal::CaptureStdout();
    StoreLogFiles();
    UploadSevenBeforeToday();
    testing::internal::GetCapturedStdout();
  }
  EXPECT_TRUE(Uploads().empty());
  EXPECT_EQ(ReadFile("logs/2024-05-01.log"), "day one\n");
  const std::string log = ReadFile(kAllLogPath);
  size_t decodeErrors = 0;
  // Moving one character on after a match keeps find from returning the same place for ever.
  for (size_t at = 0; (at = log.find("Error StoreLogFiles decoding JSON:", at)) != std::string::npos; ++at) {
    ++decodeErrors;
  }
  // The ten rows marked true give one such line each; the three that decode add none.
  EXPECT_EQ(decodeErrors, 10u);
}

TEST_F(LogSyncTest, TenMissingDaysGoThroughFiveWorkers) {
  // Twelve files are written but only days 1 to 10 are reported missing, so the run also shows
  // that days 11 and 12 are left alone.
  std::vector<std::pair<std::string, int>> days;
  for (int d = 1; d <= 12; ++d) {
    const std::string date = fmt::format("2024-04-{:02d}", d);
    WriteFile("logs/" + date + ".log", "log of " + date + "\n");
    days.emplace_back(date, d <= 10 ? 0 : 1);
  }
  // Each upload waits at the backend until five are in flight at once (or gives up after a while): with fewer
  // than five parallel workers the most seen at once stays below five.
  std::mutex mu;
  std::condition_variable cv;
  int inFlight = 0, most = 0;
  backend.SetOnRequestHead([&](const support::RecordedRequest& r) {
    // The check request must pass at once: if it waited here, the uploads it leads to could not
    // begin until the wait ran out.
    if (r.path != kUploadLogs) {
      return;
    }
    std::unique_lock lock(mu);
    most = std::max(most, ++inFlight);
    cv.notify_all();
    // The condition looks at the highest number seen, not the current one. The first four uploads
    // wait, the fifth raises most to five and wakes them, and uploads six to ten then pass
    // straight through. The wait gives up the lock, so others can enter meanwhile.
    cv.wait_for(lock, 3s, [&] { return most >= kUploadWorkers; });
    --inFlight;
  });
  backend.On("GET", kCheckPast, FakeReply::Json(Answer(days)));
  testing::internal::CaptureStdout();
  UploadSevenBeforeToday();
  testing::internal::GetCapturedStdout();
  // Equality tests both directions: fewer parallel uploads or more than the worker count would
  // fail.
  EXPECT_EQ(most, kUploadWorkers);

  const auto ups = Uploads();
  ASSERT_EQ(ups.size(), 10u);
  std::set<std::string> dates;
  for (const auto& u : ups) {
    // Ten uploads with ten different dates mean that no two workers took the same day.
    dates.insert(u.fields.at("date"));
    ASSERT_EQ(u.files.size(), 1u);
    EXPECT_EQ(u.files[0].content, "log of " + u.fields.at("date") + "\n");
  }
  EXPECT_EQ(dates.size(), 10u);
  for (int d = 1; d <= 12; ++d) {
    EXPECT_EQ(fs::exists(fmt::format("logs/2024-04-{:02d}.log", d)), d > 10) << d;
  }
}

// ---- the error extract and the day's logs ----

TEST_F(LogSyncTest, ErrorExtractKeepsWholeWordErrorLines) {
  // The file is written before InitLog, which must keep what it finds. The lines cover both cases
  // of the word, longer words around it, an over-long line of 71,680 letters before the word, and
  // a last line without a line feed.
  WriteFile(kAllLogPath,
            "2024/05/06 10:00:00.000001 api.cpp:10: Error sending request: timeout\n"
            "2024/05/06 10:00:01.000001 x.cpp:1: ERROR x\n"
            "2024/05/06 10:00:02.000001 x.cpp:2: no errors here\n"
            "terror and errored and error_code stay out\n"
            "(error) at the end: error\n" +
                std::string(70 * 1024, 'e') + " error\n" + "last line error");
  // Both JSON logs must be there, or there would be fewer than the four uploads expected below.
  WriteFile(kUpsLogPath, "[]");
  WriteFile(kMicroControllerLogPath, "[]");
  ASSERT_EQ(InitLog(), "");
  testing::internal::CaptureStdout();
  const auto [ok, err] = ManageErrorAndUpsLog();
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(ok) << err;
  const auto ups = Uploads();
  ASSERT_EQ(ups.size(), 4u);
  std::vector<std::string> names;
  for (const auto& u : ups) {
    ASSERT_EQ(u.files.size(), 1u);
    names.push_back(u.files[0].filename);
    EXPECT_EQ(u.fields.at("date"), "2024-05-06");
  }
  // The order matters: all.log goes last, so what the job logs while handling the earlier files is
  // still in the copy that is uploaded.
  EXPECT_EQ(names, (std::vector<std::string>{"error.txt", "new_ups_log.json", "micro_controller_log.json", "all.log"}));
  // The scan goes on after the over-long line, so the last line is still found, and it gets the
  // line feed it lacked.
  EXPECT_EQ(ups[0].files[0].content,
            "2024/05/06 10:00:00.000001 api.cpp:10: Error sending request: timeout\n"
            "2024/05/06 10:00:01.000001 x.cpp:1: ERROR x\n"
            "(error) at the end: error\n"
            "last line error\n");
  EXPECT_FALSE(fs::exists(kErrorFilePath));
  // The over-long line is left out of the extract but does not stop the uploads.
  EXPECT_NE(ups[3].files[0].content.find("Error Scan File:"), std::string::npos);
}

TEST_F(LogSyncTest, TheDaysLogsAreUploadedAndRemovedWithoutLosingALineOrARecord) {
  ASSERT_EQ(InitLog(), "");
  QLOG("Error before the upload");
  models::UPSDataInfo rec;
  // Q1 serves as a marker, so that the early and the late record can be told apart in the uploaded
  // and the new file.
  rec.Q1 = "first";
  ASSERT_EQ(AppendDataToFileAllLog(kUpsLogPath, rec), "");
  ASSERT_EQ(AppendDataToFileAllLog(kMicroControllerLogPath, models::MainControllerData{}), "");

  // While the UPS log is being uploaded, the status-record task appends to it: the append must wait for the
  // removal and land in the new file.
  std::jthread appender;
  int seen = 0;
  backend.SetOnRequestHead([&](const support::RecordedRequest& r) {
    // Requests other than uploads are ignored, and once the appender has started the later uploads
    // return here, so it is started only once.
    if (r.Header("Content-Type").find("multipart") == std::string::npos || appender.joinable()) {
      return;
    }
    if (++seen == 2) {  // error.txt first, then new_ups_log.json
      appender = std::jthread([] {
        models::UPSDataInfo late;
        late.Q1 = "late";
        EXPECT_EQ(AppendDataToFileAllLog(kUpsLogPath, late), "");
      });
      std::this_thread::sleep_for(200ms);  // the append reaches the file's lock meanwhile
    }
  });
  testing::internal::CaptureStdout();
  const auto [ok, err] = ManageErrorAndUpsLog();
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(ok) << err;
  // The append may still be finishing when the uploads are over, so it is joined before the new
  // file is read.
  appender.join();

  const auto ups = Uploads();
  ASSERT_EQ(ups.size(), 4u);
  EXPECT_NE(ups[1].files[0].content.find("first"), std::string::npos);
  // The late record must be in exactly one place: absent from the uploaded copy here, present in
  // the new file below. Found in neither, it would have been lost with the removal.
  EXPECT_EQ(ups[1].files[0].content.find("late"), std::string::npos);
  ASSERT_TRUE(fs::exists(kUpsLogPath));
  EXPECT_NE(ReadFile(kUpsLogPath).find("late"), std::string::npos);
  EXPECT_FALSE(fs::exists(kMicroControllerLogPath));
  EXPECT_NE(ups[3].files[0].content.find("Error before the upload"), std::string::npos);

  // The program log went to a fresh logs/all.log at once: a line logged right after is kept.
  QLOG("right after the midnight job");
  EXPECT_NE(ReadFile(kAllLogPath).find("right after the midnight job"), std::string::npos);
  EXPECT_EQ(ReadFile(kAllLogPath).find("Error before the upload"), std::string::npos);
}

TEST_F(LogSyncTest, FailedUploadsKeepTheDaysFiles) {
  ASSERT_EQ(InitLog(), "");
  QLOG("an error line");
  ASSERT_EQ(AppendDataToFileAllLog(kUpsLogPath, models::UPSDataInfo{}), "");
  backend.On("POST", kUploadLogs, FakeReply::ResetMidBody("{", 100));
  testing::internal::CaptureStdout();
  // Failed uploads do not make the call fail; they are logged, and the files stay on disk.
  EXPECT_TRUE(ManageErrorAndUpsLog().first);
  testing::internal::GetCapturedStdout();
  for (const char* f : {kErrorFilePath, kUpsLogPath, kAllLogPath}) {
    EXPECT_TRUE(fs::exists(f)) << f;
  }
  // The extract was made before its upload failed, so the local file still holds the line.
  EXPECT_NE(ReadFile(kErrorFilePath).find("an error line"), std::string::npos);
  EXPECT_NE(ReadFile(kAllLogPath).find("Error Upload File Log: "), std::string::npos);
}

// ---- the status-record log task ----

TEST_F(LogSyncTest, AllLogAppendsTheSetRecordsEvery30Seconds) {
  // The record is appended although the link is down. Its update time must be set, because a
  // record without a time is skipped, as the controller record shows below.
  models::State().With([](models::Shared& s) {
    s.My_HeadStatus.MqttConnected = false;
    s.My_RespAllData.Data.UPSData.LastUpdateData = models::Time::At(helpers::Now());
    s.My_RespAllData.Data.UPSData.Q1 = "Q1VAL";
  });
  ASSERT_EQ(InitLog(), "");
  std::jthread task([](std::stop_token stop) { AllLog(stop); });
  ASSERT_TRUE(clock->WaitForSleepers(1));
  EXPECT_FALSE(fs::exists(kUpsLogPath));
  clock->Advance(30s);
  ASSERT_TRUE(clock->WaitForSleepers(1));
  for (int i = 0; i < 1000 && !fs::exists(kUpsLogPath); ++i) {
    std::this_thread::sleep_for(5ms);
  }
  // The controller record has no time yet: nothing appended for it.
  EXPECT_FALSE(fs::exists(kMicroControllerLogPath));
  models::State().With([](models::Shared& s) {
    // Once the controller record has a time, the next round must append it; this instant is looked
    // for in the file with its +07:00 offset.
    s.My_RespAllData.Data.MainCtl.Dt = models::Time::At(support::LocalTime(2024, 5, 6, 10, 0, 30));
  });
  clock->Advance(30s);
  for (int i = 0; i < 1000 && !fs::exists(kMicroControllerLogPath); ++i) {
    std::this_thread::sleep_for(5ms);
  }
  // When the task sleeps again its round is finished, so both records are complete before it is
  // stopped.
  ASSERT_TRUE(clock->WaitForSleepers(1));
  task.request_stop();
  task.join();
  const std::string upsLog = ReadFile(kUpsLogPath);
  EXPECT_EQ(upsLog.front(), '[');
  size_t records = 0;
  for (size_t at = 0; (at = upsLog.find("Q1VAL", at)) != std::string::npos; ++at) {
    ++records;
  }
  // The UPS record is unchanged between the rounds and is still appended in both, at 30 and at 60
  // seconds.
  EXPECT_EQ(records, 2u);
  EXPECT_NE(ReadFile(kMicroControllerLogPath).find("2024-05-06T10:00:30+07:00"), std::string::npos);
  EXPECT_NE(ReadFile(kAllLogPath).find("No internet connection."), std::string::npos);
}

// ---- the timer thread stays free ----

// The midnight job uploads for seconds: it runs on the upload worker, so the timer fires its other jobs on time
// meanwhile, and the next minute's run waits its turn behind the upload.
TEST_F(LogSyncTest, TheTimerRunsOnWhileTheMidnightJobUploads) {
  // Starting 15 seconds before the minute makes 23:58 the first run after the start.
  clock->AdvanceTo(support::LocalTime(2024, 5, 6, 23, 57, 45));
  backend.On("GET", kCheck, FakeReply::Json(Answer({})));
  FakeReply slow = FakeReply::Json(R"({"success":true})");
  // The four uploads of the midnight job take at least 2.8 seconds of real time together, which
  // leaves room to fire another timer job in between.
  slow.delay = 700ms;
  backend.On("POST", kUploadLogs, slow);
  ASSERT_EQ(InitLog(), "");
  testing::internal::CaptureStdout();
  StartCronLog();
  ASSERT_TRUE(clock->WaitForSleepers(1));
  clock->AdvanceTo(support::LocalTime(2024, 5, 6, 23, 58));
  ASSERT_TRUE(support::WaitUntil([&] { return Uploads().size() >= 1; }));  // the first upload is under way

  // Written on the timer's thread and read by the test's, hence atomic. Zero means the job has not
  // fired, which is unambiguous because one upload has already been seen.
  std::atomic<size_t> uploadsWhenFired{0};
  helpers::SharedTimer().Once(support::LocalTime(2024, 5, 6, 23, 58, 20), [&] { uploadsWhenFired = Uploads().size(); });
  clock->AdvanceTo(support::LocalTime(2024, 5, 6, 23, 58, 20));
  ASSERT_TRUE(support::WaitUntil([&] { return uploadsWhenFired > 0; }));
  EXPECT_LT(uploadsWhenFired, 4u);  // fired while the midnight job still uploaded

  clock->AdvanceTo(support::LocalTime(2024, 5, 6, 23, 59));
  // The 23:59 run comes after the midnight job: the files it removed are there again.
  ASSERT_TRUE(support::WaitUntil([&] { return Uploads().size() == 4 && fs::exists(kErrorFilePath); }));
  StopCronLog();
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(fs::exists(kUpsLogPath));
  EXPECT_TRUE(fs::exists(kMicroControllerLogPath));
}

// An append that finds its JSON log being uploaded waits on the upload worker, not on the timer, and lands once
// the upload is done.
TEST_F(LogSyncTest, AnAppendDuringTheUploadOfItsLogDoesNotHoldTheTimer) {
  models::State().With([](models::Shared& s) {
    s.My_HeadStatus.MqttConnected = false;
    s.My_RespAllData.Data.UPSData.LastUpdateData = models::Time::At(helpers::Now());
    s.My_RespAllData.Data.UPSData.Q1 = "Q1VAL";
  });
  ASSERT_EQ(InitLog(), "");
  StartAllLog();
  ASSERT_TRUE(clock->WaitForSleepers(1));
  // The test holds the lock that an upload of this file would hold, so the append due at 30
  // seconds cannot go ahead.
  std::unique_lock uploading(JsonLogMutex(kUpsLogPath));
  std::atomic<bool> fired{false};
  // Due one second after the append. If the append blocked the timer's thread, this job could not
  // fire while the lock is held.
  helpers::SharedTimer().Once(helpers::Now() + 31s, [&] { fired = true; });
  clock->Advance(31s);
  ASSERT_TRUE(support::WaitUntil([&] { return fired.load(); }));
  // Checked while the lock is still held, so the file's absence shows that the append is waiting,
  // not that it was skipped.
  EXPECT_FALSE(fs::exists(kUpsLogPath));
  uploading.unlock();
  ASSERT_TRUE(support::WaitUntil([&] { return fs::exists(kUpsLogPath); }));
  StopAllLog();
  EXPECT_NE(ReadFile(kUpsLogPath).find("Q1VAL"), std::string::npos);
}

// Letters, digits and underscore next to the word make it part of a longer one, so error2 and
// error_code do not match, while brackets, colons, spaces and the ends of the line do separate it.
TEST(ErrorWordTest, WholeWordAnyCase) {
  const struct {
    const char* line;
    bool match;
  } cases[] = {
      {"Error sending request: timeout", true},
      {"ERROR x", true},
      {"x error", true},
      {"error", true},
      {"eRRoR:", true},
      {"no errors here", false},
      {"terror", false},
      {"error_code", false},
      {"error2", false},
      {"[error]", true},
      {"é error é", true},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HasErrorWord(c.line), c.match) << c.line;
  }
}

}  // namespace
}  // namespace handler
