// The task scheduler: cron expressions from day lists and times, the stored playback schedule, the refresh
// against the backend stand-in (with hostile configurations), the fired jobs on the fake clock, and a fired
// snapshot job reaching the dispatcher through a real mosquitto on loopback.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "broker/mqtt.h"
#include "broker/seams.h"
#include "handler/schedule_and_task.h"
#include "handler/seams.h"
#include "handler/uuid.h"
#include "helpers/log.h"
#include "models/global_var.h"
#include "pack_nvr/dispatcher.h"
#include "pack_nvr/seams.h"
#include "setting/config.h"
#include "support/fake_backend.h"
#include "support/fake_clock.h"
#include "support/mosquitto.h"
#include "support/temp_dir.h"
#include "varmq/seams.h"
#include "varmq/var.h"

namespace handler {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using support::FakeReply;
using support::ReadFile;
using support::WriteFile;

// The same text as root, machine id and command word joined by slashes, which the end-to-end test
// checks against the real configuration.
constexpr const char* kCmdTopic = "telvo/quorvex/m1/cmd";

// Records every publication.
class RecordingPublisher : public varmq::Publisher {
 public:
  // Called from the threads that run the jobs, so the list is guarded. The time limit is ignored
  // because nothing here can block.
  varmq::PublishOutcome Publish(const std::string& topic, std::string_view payload, int qos,
                                std::chrono::milliseconds) override {
    std::lock_guard lock(mu_);
    // The payload is only a view of the caller's memory, so it is copied into a string before the
    // call returns.
    sent_.push_back({topic, std::string(payload), qos});
    cv_.notify_all();
    return {};
  }
  struct Sent {
    std::string topic, payload;
    int qos;
  };
  // Returns a copy made under the lock, so a test can look through it while jobs go on publishing.
  std::vector<Sent> Sent_() {
    std::lock_guard lock(mu_);
    return sent_;
  }
  // Waits up to ten seconds of real time, not of the fake clock, and returns false when they run
  // out. It also succeeds at once if n messages are already there, so calling it late misses
  // nothing.
  bool WaitFor(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return sent_.size() >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Sent> sent_;
};

// One task object in the form the backend sends. day and time are pasted in unescaped. With the
// defaults day_take is 0, which a snapshot task does not mind but which makes a playback task be
// ignored.
std::string TaskJson(const std::string& kind, const std::string& day, const std::string& time, int64_t dayTake = 0,
                     int64_t duration = 0) {
  return R"({"task":")" + kind + R"(","params":{"day_take":)" + std::to_string(dayTake) + R"(,"duration":)" +
         std::to_string(duration) + R"(},"day_action":{"day":")" + day + R"(","time":")" + time + R"("}})";
}

// The fixture's clock starts at a local time of the test's zone, so the zone is set before the clock is made
// (each test may run alone in a fresh process, where SetUp would come too late).
helpers::TimePoint StartAt(int year, int month, int day, int hour) {
  ::setenv("TZ", "Europe/Berlin", 1);
  ::tzset();
  return support::LocalTime(year, month, day, hour);
}

// Scheduler, configuration, state and publisher registration are process-wide and are reset around
// each test. Nothing here redirects the program log, so its lines arrive on stderr, where the
// tests capture them.
class SchedulerTest : public support::WorkDirTest {
 protected:
  void SetUp() override {
    ::setenv("TZ", "Europe/Berlin", 1);
    ::tzset();
    setting::Config().Reset();
    setting::Config().Set("monstats.api.url", backend.BaseUrl());
    // Stored as a floating-point number, yet it must appear as plain 12 in the commands, as in
    // get_record#12#.
    setting::Config().Set("monstats.site-id", 12.0);
    models::State().Reset();
    models::State().With([](models::Shared& s) { s.My_HeadStatus.MqttConnected = true; });
    varmq::ResetForTest();
    varmq::MQTTConfig c;
    c.TopicCmd = kCmdTopic;
    c.TopicPub = "telvo/quorvex/m1/msg";
    varmq::SetMQTTConfig(c);
    // Takes the place of the broker link, so a fired job's command can be read back without a
    // broker.
    varmq::SetPublisher(publisher);
    ResetSchedulerForTest();
  }
  void TearDown() override {
    // The scheduler goes first, while the publisher its jobs send to is still registered.
    ResetSchedulerForTest();
    varmq::ResetForTest();
    helpers::log::ResetToStderr();
  }

  // Runs one refresh with the given reply and leaves what it printed in out and what it logged in
  // log, replacing the text of the previous call. The caller must not be capturing either stream,
  // because googletest allows one capture per stream at a time.
  std::pair<bool, std::string> Refresh(const std::string& config) {
    backend.On("GET", "/api/v1/schedule/config", FakeReply::Json(config));
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    auto r = DoScheduler();
    out = testing::internal::GetCapturedStdout();
    log = testing::internal::GetCapturedStderr();
    return r;
  }

  // 2024-05-08 is a Wednesday.
  support::ScopedFakeClock clock{StartAt(2024, 5, 8, 10)};
  support::FakeBackend backend;
  std::shared_ptr<RecordingPublisher> publisher = std::make_shared<RecordingPublisher>();
  std::string out, log;
};

// ---- expressions ----

TEST(CronExpressionTest, DayListsAndTimes) {
  // The expression reads second, minute, hour, any day of month, any month, weekdays.
  // "Monday,FRIDAY" at 07:05:00 gives 00 5 7 * * 1,5: Sunday counts as 0, the order of the names
  // is kept, and minute and hour lose their leading zero. Seconds other than 00 are refused. In
  // the last row both parts are bad and the time is reported, so it is checked first.
  const struct {
    const char* days;
    const char* time;
    const char* expr;
    const char* error;
  } cases[] = {
      {"Monday,FRIDAY", "07:05:00", "00 5 7 * * 1,5", ""},
      {"monday, Friday", "08:30:00", "00 30 8 * * 1,5", ""},
      {"sunday,saturday,wednesday", "8:30:00", "00 30 8 * * 0,6,3", ""},
      {"friday,monday", "00:00:00", "00 0 0 * * 5,1", ""},
      {"tuesday", "23:59:00", "00 59 23 * * 2", ""},
      {"funday", "08:30:00", "", "invalid day: funday"},
      {"monday,,friday", "08:30:00", "", "invalid day: "},
      {"", "08:30:00", "", "invalid day: "},
      {"monday", "08:30", "", "invalid time: unexpected EOF"},
      {"monday", "08:30:15", "", "invalid time: input does not match format"},
      {"monday", "08:30:00 ", "", "invalid time: input does not match format"},
      {"monday", "8:5:00", "", "invalid time: input does not match format"},
      {"monday", "-1:30:00", "", "invalid time: input does not match format"},
      {"monday", "", "", "invalid time: unexpected EOF"},
      {"monday", "25:61:00", "", "invalid time: hour out of range"},
      {"monday", "23:60:00", "", "invalid time: minute out of range"},
      {"funday", "08:30", "", "invalid time: unexpected EOF"},
  };
  for (const auto& c : cases) {
    const auto [expr, err] = getCronExpressionMultipleDay(c.days, c.time);
    EXPECT_EQ(expr, c.expr) << c.days << " " << c.time;
    EXPECT_EQ(err, c.error) << c.days << " " << c.time;
  }
  // Repeated names are not merged: 1000 names give 1000 numbers in the same order.
  std::string many, want;
  for (int i = 0; i < 1000; ++i) {
    many += std::string(i ? "," : "") + (i % 2 ? "Friday" : "monday");
    want += std::string(i ? "," : "") + (i % 2 ? "5" : "1");
  }
  EXPECT_EQ(getCronExpressionMultipleDay(many, "08:30:00").first, "00 30 8 * * " + want);
}

// ---- the stored playback schedule ----

TEST_F(SchedulerTest, SetSchedulerWritesTheWeeklyRecordingRequests) {
  // The entry expected for one day, with end_time 300 seconds after start_time. Doubled braces are
  // literal ones in the format, and {0} repeats the date in each place.
  const auto entry = [](const char* day) {
    return fmt::format(R"({{"start_time":"{0} 08:30:00","end_time":"{0} 08:35:00",)"
                       R"("cmd":"get_record#12#{0} 08:30:00#{0} 08:35:00#mp4#schedule#B1"}})",
                       day);
  };
  // One entry is made for each full seven days of day_take, ending with the coming weekday. From
  // Wednesday 8 May the next Monday is 13 May, so 14 gives 6 and 13 May, 7 gives only 13 May, and
  // 3, 0 or a negative number gives null. A list of two days is not a single day name and falls
  // back to Sunday, 12 May.
  const struct {
    std::string day;
    int64_t dayTake;
    std::string data;
  } cases[] = {
      {"monday", 14, "[" + entry("2024-05-06") + "," + entry("2024-05-13") + "]"},
      {"monday", 7, "[" + entry("2024-05-13") + "]"},
      {"monday", 3, "null"},
      {"monday", 0, "null"},
      {"monday", -700, "null"},
      {"wednesday", 7, "[" + entry("2024-05-08") + "]"},  // today counts as the next Wednesday
      {"Monday", 7, "[" + entry("2024-05-12") + "]"},     // not a lower-case name: Sunday
      {"monday,friday", 7, "[" + entry("2024-05-12") + "]"},
  };
  // The permissions of a new file depend on the process mask, so it is fixed here for the 0644
  // check and put back afterwards.
  const ::mode_t mask = ::umask(022);
  for (const auto& c : cases) {
    Task t{"task_get_playback", {c.dayTake, 300}, {c.day, "08:30:00"}};
    testing::internal::CaptureStdout();
    const auto [ok, err] = SetScheduler(t, "task_get_playback", "B1");
    const std::string printed = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(ok) << err;
    const std::string want = R"({"cmd":"task_get_playback","data":)" + c.data + "}";
    EXPECT_EQ(ReadFile(kScheduleJsonPath), want) << c.day << " " << c.dayTake;
    // The same JSON is printed as is stored, with a line feed added on the printed copy only.
    EXPECT_EQ(printed, want + "\n");
  }
  struct stat st {};
  ASSERT_EQ(::stat(kScheduleJsonPath, &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ::umask(mask);
  // Written beside and renamed: nothing else is left in the folder.
  size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(".")) {
    ++files;
  }
  EXPECT_EQ(files, 1u);
}

TEST_F(SchedulerTest, HugeAndNegativeValuesAreBounded) {
  const int64_t kMax = std::numeric_limits<int64_t>::max();
  const int64_t kMin = std::numeric_limits<int64_t>::min();
  // Multiplying or adding the extreme values directly would overflow, which is undefined for
  // signed numbers. The last pair asks for 100,000 weeks with an end one minute before the start.
  for (const auto& [dayTake, duration] :
       std::vector<std::pair<int64_t, int64_t>>{{kMax, 300}, {kMin, 300}, {14, kMax}, {14, kMin}, {7 * 100000, -60}}) {
    Task t{"task_get_playback", {dayTake, duration}, {"monday", "08:30:00"}};
    testing::internal::CaptureStdout();
    const auto [ok, err] = SetScheduler(t, "task_get_playback", "B1");
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(ok) << err;
    Schedule s;
    // Reading the file back with the program's own decoder shows that extreme input still leaves a
    // usable schedule.
    ASSERT_EQ(DecodeSchedule(ReadFile(kScheduleJsonPath), s), "");
    EXPECT_LE(static_cast<int64_t>(s.data.size()), kMaxScheduleEntries);
    for (const auto& e : s.data) {
      std::string error;
      // Both times must still be real dates in the fixed form, so even the largest duration may
      // not push an end time out of what setTime can read.
      EXPECT_TRUE(setTime(e.start_time, error)) << e.start_time;
      EXPECT_TRUE(setTime(e.end_time, error)) << e.end_time;
    }
    // Only when more weeks are asked for than the cap allows does the question arise which entries
    // are dropped.
    if (dayTake > 7 * kMaxScheduleEntries) {
      // The most recent requests are kept: the last one is the coming Monday.
      ASSERT_EQ(static_cast<int64_t>(s.data.size()), kMaxScheduleEntries);
      EXPECT_EQ(s.data.back().start_time.substr(0, 10), "2024-05-13");
    }
  }
}

TEST(TimeTextTest, SetTimeAcceptsOnlyRealLocalTimes) {
  std::string error;
  // 2024 is a leap year, so 29 February is accepted; the same day in 2023 is the first refused
  // case.
  EXPECT_TRUE(setTime("2024-02-29 08:30:00", error));
  const std::pair<const char*, const char*> bad[] = {
      {"2023-02-29 08:30:00", "day out of range"},
      {"2024-13-01 00:00:00", "month out of range"},
      {"2024-04-31 00:00:00", "day out of range"},
      {"2024-05-06 24:00:00", "time out of range"},
      {"2024-05-06 08:30", "not of the form YYYY-MM-DD HH:MM:SS"},
      {"2024-05-06T08:30:00", "not of the form YYYY-MM-DD HH:MM:SS"},
      {"2024-05-06 08:30:00x", "not of the form YYYY-MM-DD HH:MM:SS"},
      {"", "not of the form YYYY-MM-DD HH:MM:SS"},
      {"../config", "not of the form YYYY-MM-DD HH:MM:SS"},
  };
  // The message quotes the text as it was given, followed by the first reason found, and error is
  // overwritten on each failure.
  for (const auto& [text, why] : bad) {
    EXPECT_FALSE(setTime(text, error)) << text;
    EXPECT_EQ(error, std::string("parsing time \"") + text + "\": " + why);
  }
}

// ---- the refresh ----

TEST_F(SchedulerTest, TwoSnapshotTasksLeaveOneJobTheLaterOne) {
  // Two tasks of the same kind, then one of a kind that registers no job.
  const auto [ok, err] = Refresh("[" + TaskJson("task_get_snapshot", "monday", "08:30:00") + "," +
                                 TaskJson("task_get_snapshot", "Friday", "07:05:00") + "," +
                                 TaskJson("task_store_log", "monday", "01:00:00") + "]");
  ASSERT_TRUE(ok) << err;
  const auto jobs = JobMapForTest();
  // Jobs are kept by task name, so the second snapshot task replaces the first and is not added
  // beside it.
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].first, "task_get_snapshot");
  // From Wednesday 8 May the next Friday is 10 May. Had the first task survived, the answer would
  // be Monday 13 May at 08:30.
  EXPECT_EQ(NextRunOf("task_get_snapshot"), support::LocalTime(2024, 5, 10, 7, 5));
  // Both expressions are printed, since each task is worked through before the later one takes the
  // place of the earlier.
  EXPECT_NE(out.find("00 30 8 * * 1\n"), std::string::npos);
  EXPECT_NE(out.find("00 5 7 * * 5\n"), std::string::npos);
  EXPECT_NE(out.find("Scheduled cron job with ID"), std::string::npos);
  EXPECT_NE(log.find("DoScheduler"), std::string::npos);
  EXPECT_NE(log.find("task_get_snapshot on: 00 5 7 * * 5 "), std::string::npos);
}

TEST_F(SchedulerTest, PlaybackWithFewDaysWritesNullAndStillRegisters) {
  // Three days do not make a full week, so the stored list is null, but the weekly job is
  // registered all the same.
  ASSERT_TRUE(Refresh("[" + TaskJson("task_get_playback", "monday", "08:30:00", 3, 300) + "]").first);
  EXPECT_EQ(ReadFile(kScheduleJsonPath), R"({"cmd":"task_get_playback","data":null})");
  EXPECT_TRUE(NextRunOf("task_get_playback"));
  // day_take 0: ignored altogether.
  fs::remove(kScheduleJsonPath);
  // Without this reset the job from the first half would still be in the list and hide whether the
  // second refresh added one.
  ResetSchedulerForTest();
  ASSERT_TRUE(Refresh("[" + TaskJson("task_get_playback", "monday", "08:30:00", 0, 300) + "]").first);
  EXPECT_FALSE(fs::exists(kScheduleJsonPath));
  EXPECT_TRUE(JobMapForTest().empty());
}

TEST_F(SchedulerTest, BadConfigurationsKeepTheJobsThatRun) {
  ASSERT_TRUE(Refresh("[" + TaskJson("task_get_snapshot", "monday", "08:30:00") + "]").first);
  // Taken once, before the loop, and compared after each case, so a job lost or replaced in one
  // case also shows in the later ones.
  const auto before = JobMapForTest();
  ASSERT_EQ(before.size(), 1u);
  std::string manyDays;
  for (int i = 0; i < 1000; ++i) {
    manyDays += std::string(i ? "," : "") + "monday";
  }
  // A reply that does not decode or a task with a bad day or time gives false. An unknown task
  // name, null and an empty list count as success but do not clear the running job. A null element
  // decodes to an empty task and fails on its missing time.
  const struct {
    std::string config;
    bool ok;
    const char* logged;
  } cases[] = {
      {"<html>gateway</html>", false, "Error DoScheduler parsing JSON :"},
      {"{}", false, "Error DoScheduler parsing JSON :"},
      {R"([{"task":1}])", false, "Error DoScheduler parsing JSON :"},
      {R"([{"task":"task_get_playback","params":{"day_take":1e30}}])", false, "Error DoScheduler parsing JSON :"},
      {R"([{"task":"task_get_playback","params":{"day_take":1.5}}])", false, "Error DoScheduler parsing JSON :"},
      {R"([{"task":"task_get_snapshot","day_action":[]}])", false, "Error DoScheduler parsing JSON :"},
      {std::string(100000, '['), false, "Error DoScheduler parsing JSON :"},
      {"[" + TaskJson("task_get_snapshot", "funday", "08:30:00") + "]", false,
       "Error getting cron expression: invalid day: funday"},
      {"[" + TaskJson("task_get_snapshot", "monday", "25:61:00") + "]", false,
       "Error getting cron expression: invalid time: hour out of range"},
      {"[" + TaskJson("task_reboot_everything", "monday", "08:30:00") + "]", true, "DoScheduler"},
      {"null", true, "DoScheduler"},
      {"[]", true, "DoScheduler"},
      {"[null]", false, "Error getting cron expression: invalid time: unexpected EOF"},
  };
  for (const auto& c : cases) {
    clock->Advance(std::chrono::minutes(1));  // a refresh of its own, not a repeat the log would count
    EXPECT_EQ(Refresh(c.config).first, c.ok) << c.config.substr(0, 80);
    EXPECT_NE(log.find(c.logged), std::string::npos) << c.config.substr(0, 80) << "\n" << log;
    EXPECT_EQ(JobMapForTest(), before) << c.config.substr(0, 80);
  }
  // A day list of 1,000 names is a valid (if long) schedule.
  ASSERT_TRUE(Refresh("[" + TaskJson("task_get_snapshot", manyDays, "09:00:00") + "]").first);
  // Here the running job does change, from 08:30 to 09:00 on the same Monday, so a valid refresh
  // still takes effect after all the refused ones.
  EXPECT_EQ(NextRunOf("task_get_snapshot"), support::LocalTime(2024, 5, 13, 9));

  // The backend unreachable: the fetch error, and the job stays.
  backend.Stop();
  // Captured by hand, because Refresh would first register a reply with the backend that has just
  // been stopped.
  testing::internal::CaptureStderr();
  EXPECT_FALSE(DoScheduler().first);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Error fetching JSON from URL: "), std::string::npos);
  EXPECT_EQ(JobMapForTest().size(), 1u);
}

// A bad task costs only itself: the tasks after it are registered, a one-digit hour is read like the cron
// expression reads it, and the scheduler runs.
TEST_F(SchedulerTest, ABadTaskIsSkippedAndTheOthersStillRun) {
  const auto [ok, err] = Refresh("[" + TaskJson("task_get_snapshot", "funday", "08:30:00") + "," +
                                 TaskJson("task_get_playback", "monday", "8:30:00", 7, 300) + "," +
                                 TaskJson("task_get_snapshot", "wednesday", "9:05:00") + "]");
  // The result is false and carries the error of the bad task even though the other two were
  // registered, so false does not mean that nothing changed.
  EXPECT_FALSE(ok);
  EXPECT_EQ(err, "invalid day: funday");
  EXPECT_NE(log.find("Error getting cron expression: invalid day: funday"), std::string::npos);
  // A pattern is used because the command ends in a random mark of ten letters and digits.
  EXPECT_TRUE(
      std::regex_match(ReadFile(kScheduleJsonPath),
                       std::regex(R"(\{"cmd":"task_get_playback","data":\[\{"start_time":"2024-05-13 08:30:00",)"
                                  R"("end_time":"2024-05-13 08:35:00","cmd":"get_record#12#2024-05-13 )"
                                  R"(08:30:00#2024-05-13 08:35:00#mp4#schedule#[0-9a-zA-Z]{10}"\}\]\})")))
      << ReadFile(kScheduleJsonPath);
  EXPECT_EQ(NextRunOf("task_get_playback"), support::LocalTime(2024, 5, 13, 8, 30));
  // At 10:00 on Wednesday 8 May the time 09:05 has already passed, so the next run is a week
  // later.
  EXPECT_EQ(NextRunOf("task_get_snapshot"), support::LocalTime(2024, 5, 15, 9, 5));

  // Started: the snapshot job fires next Wednesday.
  testing::internal::CaptureStderr();
  // The refresh itself starts the scheduler; no further call is needed before the clock reaches
  // the job.
  clock->AdvanceTo(support::LocalTime(2024, 5, 15, 9, 5));
  EXPECT_TRUE(publisher->WaitFor(1));
  testing::internal::GetCapturedStderr();
}

// ---- fired jobs ----

TEST_F(SchedulerTest, AFiredSnapshotJobPublishesOnTheCommandTopicOutsideTheWindow) {
  // The clock stands at 10:00 on a Wednesday, so the job is due the same day, half an hour ahead.
  ASSERT_TRUE(Refresh("[" + TaskJson("task_get_snapshot", "wednesday", "10:30:00") + "]").first);
  // A precondition: with the publish window closed, a message that arrives shows that scheduled
  // commands do not depend on it.
  ASSERT_FALSE(varmq::IsPublishWindowOpen(helpers::Now()));
  // The job must be waiting on the clock before the clock is moved, or the jump could pass it by.
  ASSERT_TRUE(clock->WaitForSleepers(1));
  testing::internal::CaptureStderr();
  clock->AdvanceTo(support::LocalTime(2024, 5, 8, 10, 30));
  ASSERT_TRUE(publisher->WaitFor(1));
  const auto sent = publisher->Sent_();
  EXPECT_EQ(sent[0].topic, kCmdTopic);
  EXPECT_EQ(sent[0].qos, 0);
  // The site number comes from the configuration, the word schedule names the origin, and the last
  // part is random, so only its form is checked.
  EXPECT_TRUE(std::regex_match(sent[0].payload, std::regex("get_snapshot#12#schedule#[0-9a-zA-Z]{10}")))
      << sent[0].payload;
  ASSERT_TRUE(clock->WaitForSleepers(1));  // the job waits for next week
  const std::string logged = testing::internal::GetCapturedStderr();
  EXPECT_NE(logged.find("task_get_snapshot"), std::string::npos);
  EXPECT_NE(logged.find(std::string("topic:  ") + kCmdTopic + " entry.Command: get_snapshot#12#schedule#"),
            std::string::npos);
  EXPECT_EQ(NextRunOf("task_get_snapshot"), support::LocalTime(2024, 5, 15, 10, 30));
}

TEST_F(SchedulerTest, AFiredPlaybackJobReplaysTheFileOneCommandAMinute) {
  // 21 days make three entries, for 29 April, 6 May and 13 May, and so three commands to replay.
  ASSERT_TRUE(Refresh("[" + TaskJson("task_get_playback", "monday", "10:30:00", 21, 300) + "]").first);
  ASSERT_TRUE(clock->WaitForSleepers(1));
  testing::internal::CaptureStderr();
  // Runs the job's command directly, without waiting for Monday. The first entry goes out at once
  // and the pauses come between entries.
  runCommand("task_get_playback", "B2");
  ASSERT_TRUE(publisher->WaitFor(1));
  ASSERT_TRUE(clock->WaitForSleepers(1));  // the job and the replay's pause wait on the one timer thread
  EXPECT_EQ(publisher->Sent_().size(), 1u);
  clock->Advance(59s);
  // A short wait in real time gives a message sent too early the chance to show up before the
  // count is checked.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(publisher->Sent_().size(), 1u);
  clock->Advance(1s);
  ASSERT_TRUE(publisher->WaitFor(2));
  clock->Advance(60s);
  ASSERT_TRUE(publisher->WaitFor(3));
  testing::internal::GetCapturedStderr();
  const auto sent = publisher->Sent_();
  ASSERT_EQ(sent.size(), 3u);
  // The first 47 characters cover the start time and the end's date and hour; the rest ends in a
  // part this test does not fix. Oldest first: the first command is for 29 April, the last for 13
  // May.
  EXPECT_EQ(sent[0].payload.substr(0, 47), "get_record#12#2024-04-29 10:30:00#2024-04-29 10");
  EXPECT_EQ(sent[2].payload.substr(0, 33), "get_record#12#2024-05-13 10:30:00");
  for (const auto& s : sent) {
    EXPECT_EQ(s.topic, kCmdTopic);
  }
}

TEST_F(SchedulerTest, AGarbledOrMissingScheduleFileSendsNothing) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  // The first run finds no file, the second a file cut off inside its JSON, the third a file one
  // byte over the size limit.
  RunPlayback();
  WriteFile(kScheduleJsonPath, "{\"cmd\":\"task_get_playback\",\"data\":[{\"cmd\":");
  RunPlayback();
  WriteFile(kScheduleJsonPath, std::string(kMaxScheduleJsonBytes + 1, ' '));
  RunPlayback();
  const std::string printed = testing::internal::GetCapturedStdout();
  const std::string logged = testing::internal::GetCapturedStderr();
  // A file that cannot be read is reported on stdout, and one that cannot be parsed goes to the
  // log, so both streams are captured.
  EXPECT_NE(printed.find("Error reading file: open schedule.json:"), std::string::npos);
  EXPECT_NE(logged.find("Error RunPlayback parsing JSON :"), std::string::npos);
  EXPECT_NE(printed.find("file larger than"), std::string::npos);
  EXPECT_TRUE(publisher->Sent_().empty());
}

TEST(UuidTest, RandomVersion4) {
  testing::internal::CaptureStdout();
  const std::string a = GenerateUUID();
  const std::string b = GenerateUUID();
  const std::string printed = testing::internal::GetCapturedStdout();
  // The fixed 4 is the version digit, and the first digit of the fourth group may only be 8, 9, a
  // or b, which marks the variant.
  const std::regex shape("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  EXPECT_TRUE(std::regex_match(a, shape)) << a;
  EXPECT_TRUE(std::regex_match(b, shape)) << b;
  EXPECT_NE(a, b);
  // Each call prints its own result once, in the order of the calls.
  EXPECT_EQ(printed, "Generated UUID: " + a + "\nGenerated UUID: " + b + "\n");
}

// ---- end to end ----

TEST_F(SchedulerTest, AFiredSnapshotJobReachesTheDispatcherThroughTheBroker) {
  // Declared first so that the broker is still running when the link is shut down near the end.
  support::Mosquitto mosq;
  auto& c = setting::Config();
  c.Set("mqtt.server", mosq.host());
  c.Set("mqtt.port", int64_t{mosq.port()});
  c.Set("mqtt.username", "");
  c.Set("mqtt.password", "");
  // Root, machine id and command word join to telvo/quorvex/m1/cmd. The link subscribes to the
  // topic the job publishes on, so the command comes back to the same process through the broker.
  c.Set("local.mac-id", "m1");
  c.Set("mqtt.topic.root", "telvo/quorvex");
  c.Set("mqtt.topic.cmd", "cmd");
  c.Set("mqtt.topic.pub", "msg");
  c.Set("mqtt.topic.sub", "cmd");
  varmq::ResetForTest();  // the link registers the real publisher and the settings
  broker::SetControlTargets(nullptr);
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> reached;
  // Stands in for the receiver of the dispatched frames. It runs on another thread, so it records
  // under the lock and wakes the test; the empty return value leaves nothing to report.
  const auto nvrFrame = [&](const std::string& word, const std::string& text, bool) {
    std::lock_guard lock(mu);
    reached.push_back(word + "|" + text);
    cv.notify_all();
    return std::string();
  };
  pack_nvr::SetCommandTargets(std::make_shared<pack_nvr::NvrFrameFunction>(nvrFrame));
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  broker::MyMQTT_Connect();
  // If the topics did not match, the job would publish where nobody listens, so this stops the
  // test before a long wait.
  ASSERT_EQ(varmq::GetMQTTConfig().TopicCmd, kCmdTopic);
  backend.On("GET", "/api/v1/schedule/config",
             FakeReply::Json("[" + TaskJson("task_get_snapshot", "wednesday", "10:30:00") + "]"));
  ASSERT_TRUE(DoScheduler().first);
  ASSERT_FALSE(varmq::IsPublishWindowOpen(helpers::Now()));
  // The subscription is made on the link's event thread right after connecting; the job fires once it is there.
  std::this_thread::sleep_for(300ms);
  clock->AdvanceTo(support::LocalTime(2024, 5, 8, 10, 30));
  {
    std::unique_lock lock(mu);
    // The whole way through the broker is in real time, hence the generous limit. The condition is
    // tested first, so a frame that came early is not missed.
    EXPECT_TRUE(cv.wait_for(lock, 20s, [&] { return !reached.empty(); }));
  }
  // The receiver refers to local variables of this test, so running commands must end and the link
  // must close before the test returns.
  broker::WaitForTaskCommands();
  broker::ShutdownForTest();
  pack_nvr::SetCommandTargets(nullptr);
  testing::internal::GetCapturedStdout();
  testing::internal::GetCapturedStderr();
  std::lock_guard lock(mu);
  // Exactly one: the command is neither delivered twice nor dispatched again after it arrives.
  ASSERT_EQ(reached.size(), 1u);
  EXPECT_TRUE(std::regex_match(reached[0], std::regex("get_snapshot\\|get_snapshot#12#schedule#[0-9a-zA-Z]{10}")))
      << reached[0];
}

}  // namespace
}  // namespace handler
