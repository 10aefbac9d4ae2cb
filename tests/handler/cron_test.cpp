// The cron scheduler: expressions against a table of times (month ends, leap days, both daylight-saving changes
// of two zones), refused expressions, and the jobs on the timer thread and the fake clock.
#include "handler/cron.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_clock.h"

namespace handler {
namespace {

using namespace std::chrono_literals;

// Sets TZ for the lifetime of the object.
class ScopedTZ {
 public:
  // The old value is copied before setenv, which may invalidate the pointer from getenv. tzset
  // makes the C library take up the new zone. TZ belongs to the whole process, so objects must end
  // in the reverse order of their creation.
  explicit ScopedTZ(const char* tz) {
    const char* old = std::getenv("TZ");
    had_ = old != nullptr;
    old_ = had_ ? old : "";
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTZ() {
    if (had_) {
      ::setenv("TZ", old_.c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  // Tells an unset TZ from one set to an empty value, so that the destructor can restore either
  // state exactly.
  bool had_ = false;
  std::string old_;
};

// timegm reads the fields as UTC whatever TZ says, so the expected instants do not move with the
// zone under test. Months count from 1 here and from 0 in tm.
helpers::TimePoint Utc(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  return helpers::SysClock::from_time_t(::timegm(&tm));
}

// Turns both sides of a comparison into text, so a failure prints readable times and "never" can
// be compared like any other result. Fractions of a second are not shown.
std::string Show(std::optional<helpers::TimePoint> t) {
  if (!t) {
    return "never";
  }
  const std::time_t tt = helpers::SysClock::to_time_t(*t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%SZ", &tm);
  return buf;
}

// The expression is read in the local time of tz, while after and want are absolute instants. A
// want of nullopt means that no fire time exists, and seconds selects the six-field form.
struct NextCase {
  const char* tz;
  const char* expr;
  bool seconds;
  helpers::TimePoint after;
  std::optional<helpers::TimePoint> want;
  const char* why;
};

TEST(CronScheduleTest, NextFireTimesInLocalTime) {
  // Berlin is UTC+1 in winter and UTC+2 in summer (2024: forward 31 Mar 02:00, back 27 Oct 03:00).
  // New York is UTC-5 / UTC-4 (2024: forward 10 Mar 02:00, back 3 Nov 02:00).
  // Jakarta is UTC+7 all year.
  const char* B = "Europe/Berlin";
  const char* NY = "America/New_York";
  const char* J = "Asia/Jakarta";
  // To check a row, convert to local time first. For "0 9-17/4" in Jakarta, 03:00Z is 10:00 local;
  // the hours are 9, 13 and 17, so the next is 13:00, which is 06:00Z. When day of month and day
  // of week are both restricted, a match of either is enough; when one is a star, the other
  // decides alone.
  const NextCase cases[] = {
      {J, "*/1 * * * *", false, Utc(2024, 5, 6, 3, 0, 30), Utc(2024, 5, 6, 3, 1), "every minute"},
      {J, "*/1 * * * *", false, Utc(2024, 5, 6, 3, 1), Utc(2024, 5, 6, 3, 2), "strictly after"},
      {J, "*/15 * * * *", false, Utc(2024, 5, 6, 3, 7), Utc(2024, 5, 6, 3, 15), "step"},
      {J, "5-20/5 * * * *", false, Utc(2024, 5, 6, 3, 16), Utc(2024, 5, 6, 3, 20), "range with step"},
      {J, "10/20 * * * *", false, Utc(2024, 5, 6, 3, 31), Utc(2024, 5, 6, 3, 50), "start with step"},
      {J, "0 9-17/4 * * *", false, Utc(2024, 5, 6, 3, 0), Utc(2024, 5, 6, 6, 0), "13:00 local"},
      {J, "0 8 * * MON,fri", false, Utc(2024, 5, 8, 5), Utc(2024, 5, 10, 1), "names, Wed to Fri 08:00"},
      {J, "0 0 * * 7", false, Utc(2024, 5, 8), Utc(2024, 5, 11, 17), "7 is Sunday (Sun 00:00 local)"},
      {J, "0 0 1 jan-mar *", false, Utc(2024, 4, 1), Utc(2024, 12, 31, 17), "month names, to next year"},
      {J, "00 30 8 * * 1,5", true, Utc(2024, 5, 8, 5), Utc(2024, 5, 10, 1, 30), "six fields, Mon and Fri"},
      {J, "*/10 * * * * *", true, Utc(2024, 5, 8, 5, 0, 5), Utc(2024, 5, 8, 5, 0, 10), "seconds step"},
      {J, "0 0 13 * 5", false, Utc(2024, 8, 31, 17), Utc(2024, 9, 5, 17), "13th OR Friday: Fri 6 Sep"},
      {J, "0 0 13 * 5", false, Utc(2024, 9, 5, 17), Utc(2024, 9, 12, 17), "13th OR Friday: Fri 13 Sep"},
      {J, "0 0 13 * *", false, Utc(2024, 9, 1), Utc(2024, 9, 12, 17), "day of week *: the 13th only"},
      {J, "0 0 13 * ?", false, Utc(2024, 9, 1), Utc(2024, 9, 12, 17), "? is *"},
      // Month ends and leap days.
      {J, "0 12 31 * *", false, Utc(2024, 4, 1), Utc(2024, 5, 31, 5), "April has no 31st"},
      {J, "0 0 29 2 *", false, Utc(2023, 3, 1), Utc(2024, 2, 28, 17), "next leap day"},
      {J, "0 0 29 2 *", false, Utc(2024, 3, 1), Utc(2028, 2, 28, 17), "four years on"},
      {J, "0 0 30 2 *", false, Utc(2024, 1, 1), std::nullopt, "never"},
      {J, "59 23 31 12 *", false, Utc(2024, 12, 31, 16, 58), Utc(2024, 12, 31, 16, 59), "year end"},
      {J, "0 0 1 * *", false, Utc(2024, 12, 31, 16, 59), Utc(2024, 12, 31, 17), "to the new year"},
      // Berlin, clocks forward: 02:00-02:59 does not exist on 31 Mar 2024.
      {B, "30 2 * * *", false, Utc(2024, 3, 30, 23), Utc(2024, 3, 31, 1), "skipped 02:30 runs at the jump (03:00)"},
      {B, "30 2 * * *", false, Utc(2024, 3, 31, 1), Utc(2024, 4, 1, 0, 30), "then 02:30 CEST next day"},
      {B, "0 * * * *", false, Utc(2024, 3, 31, 0), Utc(2024, 3, 31, 1), "hourly: 02:00 runs at the jump"},
      {B, "0 * * * *", false, Utc(2024, 3, 31, 1), Utc(2024, 3, 31, 2), "then 04:00 CEST"},
      {B, "0 1 * * *", false, Utc(2024, 3, 30, 12), Utc(2024, 3, 31, 0), "01:00 CET unaffected"},
      {B, "0 3 * * *", false, Utc(2024, 3, 30, 12), Utc(2024, 3, 31, 1), "03:00 CEST"},
      // Berlin, clocks back: 02:00-02:59 happens twice on 27 Oct 2024; each clock time runs once.
      {B, "30 2 * * *", false, Utc(2024, 10, 26, 22), Utc(2024, 10, 27, 0, 30), "first 02:30 (CEST)"},
      {B, "30 2 * * *", false, Utc(2024, 10, 27, 0, 30), Utc(2024, 10, 28, 1, 30), "not again at 02:30 CET"},
      {B, "0 3 * * *", false, Utc(2024, 10, 26, 22), Utc(2024, 10, 27, 2), "03:00 CET"},
      {B, "45 2 * * *", false, Utc(2024, 10, 27, 1, 10), Utc(2024, 10, 27, 1, 45),
       "started in the second pass: 02:45 CET"},
      {B, "58 23 * * *", false, Utc(2024, 10, 26, 22), Utc(2024, 10, 27, 22, 58), "23:58 on the long day"},
      // New York.
      {NY, "0 30 2 * * *", true, Utc(2024, 3, 10, 5), Utc(2024, 3, 10, 7), "skipped 02:30 runs at 03:00 EDT"},
      {NY, "0 30 2 * * *", true, Utc(2024, 3, 10, 7), Utc(2024, 3, 11, 6, 30), "next day 02:30 EDT"},
      {NY, "0 30 1 * * *", true, Utc(2024, 11, 3, 4), Utc(2024, 11, 3, 5, 30), "01:30 EDT first"},
      {NY, "0 30 1 * * *", true, Utc(2024, 11, 3, 5, 30), Utc(2024, 11, 4, 6, 30), "once, then tomorrow EST"},
  };
  for (const auto& c : cases) {
    // Set inside the loop so that each row runs in its own zone and the former one is back before
    // the next row.
    ScopedTZ tz(c.tz);
    std::string error;
    const auto s = CronSchedule::Parse(c.expr, c.seconds, error);
    ASSERT_TRUE(s) << c.expr << ": " << error;
    EXPECT_EQ(Show(s->Next(c.after)), Show(c.want))
        << c.tz << " " << c.expr << " after " << Show(c.after) << " (" << c.why << ")";
  }
}

// Pins the exact error texts. The field count is checked first, and then the leftmost bad field is
// the one reported: "00 61 25 * * 1" names the 61 and not the 25. A single number is treated as a
// range of one, hence "end of range (61)" for a lone 61. A leading hyphen, as in "-1", leaves an
// empty start that fails as an integer.
TEST(CronScheduleTest, RefusedExpressions) {
  const struct {
    const char* expr;
    bool seconds;
    const char* error;
  } cases[] = {
      {"* * * *", false, "expected exactly 5 fields, found 4: [* * * *]"},
      {"0 * * * * *", false, "expected exactly 5 fields, found 6: [0 * * * * *]"},
      {"* * * * *", true, "expected exactly 6 fields, found 5: [* * * * *]"},
      {"", false, "expected exactly 5 fields, found 0: []"},
      {"61 * * * *", false, "end of range (61) above maximum (59): 61"},
      {"00 61 25 * * 1", true, "end of range (61) above maximum (59): 61"},
      {"0 24 * * *", false, "end of range (24) above maximum (23): 24"},
      {"0 0 0 * *", false, "beginning of range (0) below minimum (1): 0"},
      {"0 0 * 13 *", false, "end of range (13) above maximum (12): 13"},
      {"0 0 * * 8", false, "end of range (8) above maximum (7): 8"},
      {"0 0 * * funday", false, "failed to parse int from funday"},
      {"5-1 * * * *", false, "beginning of range (5) beyond end of range (1): 5-1"},
      {"*/0 * * * *", false, "step of range should be a positive number: */0"},
      {"1-2-3 * * * *", false, "too many hyphens: 1-2-3"},
      {"*/2/3 * * * *", false, "too many slashes: */2/3"},
      {"1,,2 * * * *", false, "failed to parse int from "},
      {"-1 * * * *", false, "failed to parse int from "},
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_FALSE(CronSchedule::Parse(c.expr, c.seconds, error)) << c.expr;
    EXPECT_EQ(error, c.error) << c.expr;
  }
}

TEST(CronScheduleTest, LongDayListsAreAccepted) {
  std::string days;
  for (int i = 0; i < 1000; ++i) {
    // The values run through 0 to 6 over and over, so every weekday is set and repeats must be
    // harmless. The next 08:30 after Wednesday noon in Jakarta is therefore Thursday's, at 01:30Z.
    days += (i ? "," : "") + std::to_string(i % 7);
  }
  std::string error;
  const auto s = CronSchedule::Parse("00 30 8 * * " + days, true, error);
  ASSERT_TRUE(s) << error;
  // Set after the parse, so the zone has to be read when Next is called and not fixed when the
  // expression is parsed.
  ScopedTZ tz("Asia/Jakarta");
  EXPECT_EQ(Show(s->Next(Utc(2024, 5, 8, 5))), Show(Utc(2024, 5, 9, 1, 30)));
}

// ---- the jobs on the timer ----

class CronJobsTest : public ::testing::Test {
 protected:
  // Runs on the timer thread while the test thread waits, hence the lock and the notification.
  void Record(helpers::TimePoint t) {
    std::lock_guard lock(mu);
    fired.push_back(t);
    cv.notify_all();
  }
  // Waits up to ten seconds of real time, which the fake clock does not affect. It accepts more
  // runs than asked for, so tests that need an exact number check it separately.
  bool WaitRuns(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return fired.size() >= n; });
  }
  size_t Runs() {
    std::lock_guard lock(mu);
    return fired.size();
  }

  // Members are built in this order, and it matters: the zone must be in force before LocalTime
  // works out the clock's start, and the fake clock must be in place before the timer is built.
  ScopedTZ tz{"Europe/Berlin"};
  support::ScopedFakeClock clock{support::LocalTime(2024, 5, 6, 10, 0, 30)};
  helpers::Timer timer{"qv-test-timer"};
  std::mutex mu;
  std::condition_variable cv;
  std::vector<helpers::TimePoint> fired;
};

TEST_F(CronJobsTest, JobsFireAtTheirTimesUntilRemoved) {
  Cron cron(false, &timer);
  std::string error;
  const auto a = cron.AddFunc("*/1 * * * *", Cron::Job([this](helpers::TimePoint t) { Record(t); }), error);
  ASSERT_NE(a, 0) << error;
  // Two more entries that fire later: all of them wait on the one timer thread.
  const auto hourly = cron.AddFunc(
      "0 * * * *", [] {}, error);
  const auto daily = cron.AddFunc(
      "0 3 * * *", [] {}, error);
  EXPECT_FALSE(cron.Running());
  cron.Start();
  cron.Start();  // nothing started twice
  // The clock may move only once the timer thread is asleep on it. One sleeper for three timer
  // entries shows that the jobs share a single thread, and that the second Start added nothing.
  ASSERT_TRUE(clock->WaitForSleepers(1));
  EXPECT_EQ(clock->Sleepers(), 1u);
  EXPECT_EQ(timer.Size(), 3u);
  cron.Remove(hourly);
  cron.Remove(daily);
  EXPECT_EQ(cron.NextRun(a), support::LocalTime(2024, 5, 6, 10, 1));

  clock->AdvanceTo(support::LocalTime(2024, 5, 6, 10, 1));
  ASSERT_TRUE(WaitRuns(1));
  // The job has to be armed again for 10:02 before the clock moves on, so wait for the thread to
  // go back to sleep.
  ASSERT_TRUE(clock->WaitForSleepers(1));
  // Goes ten seconds past the due time on purpose: the job must still be handed its planned
  // 10:02:00 and not the current time.
  clock->AdvanceTo(support::LocalTime(2024, 5, 6, 10, 2, 10));
  ASSERT_TRUE(WaitRuns(2));
  // Read without the lock because no run is due before 10:03 and the clock stands at 10:02:10, so
  // nothing writes to the list.
  EXPECT_EQ(fired[0], support::LocalTime(2024, 5, 6, 10, 1));
  EXPECT_EQ(fired[1], support::LocalTime(2024, 5, 6, 10, 2));

  cron.Remove(a);
  EXPECT_FALSE(cron.Has(a));
  EXPECT_EQ(cron.Size(), 0u);
  // Ten more minutes would have been due for the removed job. The short real sleep gives a wrong
  // run time to show up, and no sleeper may remain once the timer has no entries.
  clock->Advance(10min);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(Runs(), 2u);
  EXPECT_EQ(clock->Sleepers(), 0u);
}

TEST_F(CronJobsTest, AFailingJobKeepsItsScheduleAndAJobMayRemoveItself) {
  Cron cron(true, &timer);
  std::string error;
  int calls = 0;
  const auto bad = cron.AddFunc(
      "0 * * * * *",
      [&] {
        Record(helpers::Now());
        if (++calls == 1) {
          throw std::runtime_error("boom");
        }
      },
      error);
  ASSERT_NE(bad, 0);
  // Declared before AddFunc because the job captures it by reference and reads the id when it
  // runs. It is assigned before Start, so the timer thread never sees the initial 0.
  Cron::EntryID self = 0;
  self = cron.AddFunc(
      "30 * * * * *", [&] { cron.Remove(self); }, error);
  ASSERT_NE(self, 0);
  testing::internal::CaptureStdout();
  cron.Start();
  ASSERT_TRUE(clock->WaitForSleepers(1));
  clock->AdvanceTo(support::LocalTime(2024, 5, 6, 10, 1));  // 10:00:30 had passed already: the self-remover fires
                                                            // at 10:01:30
  ASSERT_TRUE(WaitRuns(1));
  ASSERT_TRUE(clock->WaitForSleepers(1));
  clock->AdvanceTo(support::LocalTime(2024, 5, 6, 10, 2));
  // The second run proves that the exception of the first did not cancel the schedule. By then the
  // first run's message has been written, so the captured output can be read.
  ASSERT_TRUE(WaitRuns(2));
  // The self-remover records nothing that could be waited for, so its removal is polled for up to
  // about five seconds.
  for (int i = 0; i < 1000 && cron.Has(self); ++i) {
    std::this_thread::sleep_for(5ms);
  }
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Recovered from panic: boom"), std::string::npos);
  EXPECT_FALSE(cron.Has(self));
  EXPECT_TRUE(cron.Has(bad));
}

// The run for 10:01 pushes the clock to 10:06 while it is still working. The minute 10:02 is then
// run late, once; 10:03 to 10:06 are dropped, and the schedule goes on at 10:07.
TEST_F(CronJobsTest, AnOverrunGetsOneCatchUpRunAndSkipsTheRest) {
  Cron cron(false, &timer);
  std::string error;
  std::atomic<bool> slow{true};
  ASSERT_NE(cron.AddFunc("* * * * *", Cron::Job([&](helpers::TimePoint t) {
                           Record(t);
                           // exchange lets just the first run move the clock; the catch-up run
                           // would otherwise overrun as well and the schedule would never settle.
                           if (slow.exchange(false)) {
                             clock->Advance(5min);  // this run takes five minutes
                           }
                         }),
                         error),
            0);
  cron.Start();
  ASSERT_TRUE(clock->WaitForSleepers(1));
  clock->AdvanceTo(support::LocalTime(2024, 5, 6, 10, 1));
  // The clock is not moved again from here, so the second run can only come from the missed
  // minutes.
  ASSERT_TRUE(WaitRuns(2));
  // Once the timer thread sleeps again it has finished catching up, which makes the exact count of
  // two below meaningful.
  ASSERT_TRUE(clock->WaitForSleepers(1));
  std::lock_guard lock(mu);
  ASSERT_EQ(fired.size(), 2u);
  EXPECT_EQ(fired[0], support::LocalTime(2024, 5, 6, 10, 1));
  EXPECT_EQ(fired[1], support::LocalTime(2024, 5, 6, 10, 2));  // the catch-up for the first missed minute
  // Ids start at 1, so this is the entry added above.
  EXPECT_EQ(cron.NextRun(1), support::LocalTime(2024, 5, 6, 10, 7));
}

}  // namespace
}  // namespace handler
