// The timer thread on the fake clock (due order, one sleeper for many jobs, early wake, cancel while running,
// failures, running on the caller) and the bounded worker (order, capacity, a thread only while there is work).
#include "helpers/timer.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "helpers/worker.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace helpers {
namespace {

using namespace std::chrono_literals;

// Drives Timer on a fake clock and Worker in real time, checking order, threads and failures.
// Timer jobs call Record, which appends to runs_ under mu_ and wakes WaitRuns. The test thread
// usually waits until the timer sleeps on the clock, advances it, waits for the runs and then
// checks a copy of them. Thread names come from /proc by kernel thread id and keep their trailing
// newline, which the expected names include.
std::string ThisThreadName() {
  return support::ReadFile("/proc/self/task/" + std::to_string(::syscall(SYS_gettid)) + "/comm");
}

class TimerTest : public ::testing::Test {
 protected:
  // due is the time passed to Record and at is the clock's reading while recording; they may
  // differ when the clock jumps past several due times.
  struct Run {
    std::string job;
    TimePoint due;
    TimePoint at;
    std::string thread;
  };
  void Record(const std::string& job, TimePoint due) {
    std::lock_guard lock(mu_);
    runs_.push_back({job, due, Now(), ThisThreadName()});
    cv_.notify_all();
  }
  // The 10 s are real time, not fake-clock time, so a job that does not run makes this return
  // false instead of hanging the test.
  bool WaitRuns(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return runs_.size() >= n; });
  }
  // Returns a copy, so the caller can walk it without the lock while jobs may still be recording.
  std::vector<Run> Runs() {
    std::lock_guard lock(mu_);
    return runs_;
  }

  const TimePoint start_ = support::LocalTime(2024, 5, 6, 10, 0, 0);
  // Declared after start_, which initialises it. The timers are locals of the test bodies and so
  // are destroyed before this clock and the members their jobs use.
  support::ScopedFakeClock clock_{start_};
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Run> runs_;
};

TEST_F(TimerTest, JobsRunInDueOrderOnOneNamedThreadThatIsOneSleeper) {
  Timer timer("qv-test-timer");
  EXPECT_EQ(clock_->Sleepers(), 0u);
  // Periodic: every 5 s, three times.
  int left = 3;
  // A returned time schedules the next run and nullopt ends the job: left goes 2, 1, 0, giving
  // runs due at 5, 10 and 15 s.
  timer.Add(start_ + 5s, [&](TimePoint due) -> std::optional<TimePoint> {
    Record("every5", due);
    return --left > 0 ? std::optional(due + 5s) : std::nullopt;
  });
  timer.Once(start_ + 7s, [&] { Record("b", Now()); });
  timer.Once(start_ + 7s, [&] { Record("c", Now()); });  // due together: in the order added
  ASSERT_TRUE(clock_->WaitForSleepers(1));
  EXPECT_EQ(clock_->Sleepers(), 1u);  // four jobs, one thread waiting

  // One jump passes the due times 5, 7, 7, 10 and 15 s. The periodic job counts on from its due
  // time, not from Now(), so its later runs keep 10 and 15 s.
  clock_->AdvanceTo(start_ + 20s);
  ASSERT_TRUE(WaitRuns(5));
  const auto runs = Runs();
  std::vector<std::string> order;
  for (const auto& r : runs) {
    order.push_back(r.job);
    EXPECT_EQ(r.thread, "qv-test-timer\n");
  }
  EXPECT_EQ(order, (std::vector<std::string>{"every5", "b", "c", "every5", "every5"}));
  EXPECT_EQ(runs[3].due, start_ + 10s);
  EXPECT_EQ(runs[4].due, start_ + 15s);
  // The last run is recorded inside the body, before the timer can drop the job, so the size is
  // polled.
  EXPECT_TRUE(support::WaitUntil([&] { return timer.Size() == 0; }));
  EXPECT_TRUE(support::WaitUntil([&] { return clock_->Sleepers() == 0; }));  // nothing left: no sleep on the clock
}

TEST_F(TimerTest, AnEarlierJobEndsTheCurrentSleep) {
  Timer timer("qv-test-timer");
  timer.Once(start_ + 1h, [&] { Record("late", Now()); });
  ASSERT_TRUE(clock_->WaitForSleepers(1));
  const auto id = timer.Once(start_ + 1s, [&] { Record("soon", Now()); });
  EXPECT_EQ(timer.DueOf(id), start_ + 1s);
  // The number of sleepers could read 1 both before and after the wake. A second sleep begun shows
  // that the timer left the one-hour sleep and took up the new due time.
  ASSERT_TRUE(support::WaitUntil([&] { return clock_->SleepsBegun() >= 2; }));
  clock_->Advance(1s);
  ASSERT_TRUE(WaitRuns(1));
  EXPECT_EQ(Runs()[0].job, "soon");
  EXPECT_EQ(Runs()[0].at, start_ + 1s);
}

TEST_F(TimerTest, CancelWaitsForARunningBodyAndABodyMayCancelItself) {
  Timer timer("qv-test-timer");
  std::promise<void> entered;
  std::promise<void> release;
  auto releasedFuture = release.get_future().share();
  std::atomic<int> slowRuns{0};
  const auto slow = timer.Add(start_ + 1s, [&](TimePoint due) -> std::optional<TimePoint> {
    // Only the first run may signal: a second set_value on the promise would throw.
    if (++slowRuns == 1) {
      entered.set_value();
      releasedFuture.wait();
    }
    return due + 1s;
  });
  // Declared before Add because the body reads it by reference. It is assigned before the clock
  // moves, so the body sees the real id.
  Timer::JobId self = 0;
  int selfRuns = 0;
  self = timer.Add(start_ + 2s, [&](TimePoint due) -> std::optional<TimePoint> {
    ++selfRuns;
    // Cancel is called on the timer's own thread here; waiting for the running body would then
    // never end.
    timer.Cancel(self);
    return due + 1s;  // ignored: cancelled
  });
  clock_->Advance(1s);
  entered.get_future().wait();
  std::atomic<bool> cancelled{false};
  std::thread canceller([&] {
    timer.Cancel(slow);
    cancelled = true;
  });
  // Real time for the canceller to get into Cancel; had it returned without waiting, the flag
  // would be set by now.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(cancelled);  // the body is still running
  release.set_value();
  canceller.join();
  EXPECT_TRUE(cancelled);
  EXPECT_FALSE(timer.Has(slow));

  clock_->Advance(10s);
  ASSERT_TRUE(support::WaitUntil([&] { return !timer.Has(self); }));
  // Moves past the times both bodies returned, so a job still scheduled would raise its count
  // above 1.
  clock_->Advance(10s);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(slowRuns, 1);
  EXPECT_EQ(selfRuns, 1);
}

TEST_F(TimerTest, AFailingBodyEndsOnlyItsJob) {
  Timer timer("qv-test-timer");
  testing::internal::CaptureStdout();
  timer.Once(start_ + 1s, [] { throw std::runtime_error("boom"); });
  timer.Add(start_ + 2s, [&](TimePoint due) -> std::optional<TimePoint> {
    Record("steady", due);
    return due + 1s;
  });
  clock_->Advance(1s);
  ASSERT_TRUE(clock_->WaitForSleepers(1));
  // Takes the clock to 3 s, so "steady" runs for 2 s and 3 s after the other job threw at 1 s.
  clock_->Advance(2s);
  ASSERT_TRUE(WaitRuns(2));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Recovered from panic: boom\n");
  EXPECT_EQ(timer.Size(), 1u);
}

TEST_F(TimerTest, RunsOnTheCallerWhenAnnounced) {
  Timer timer("qv-test-timer");
  timer.RunsOnCaller();
  timer.Once(start_ + 1s, [&] { Record("job", Now()); });
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(clock_->Sleepers(), 0u);  // nobody runs it yet
  // Declared after the timer: if an assertion returns early, the jthread requests stop and joins
  // before the timer is destroyed.
  std::jthread caller([&](std::stop_token stop) { timer.Run(stop); });
  ASSERT_TRUE(clock_->WaitForSleepers(1));
  clock_->Advance(1s);
  ASSERT_TRUE(WaitRuns(1));
  caller.request_stop();
  caller.join();
}

// ---- the worker ----

TEST(WorkerTest, RunsInOrderOnOneThreadThatExistsOnlyWhileThereIsWork) {
  Worker worker("qv-test-work", 16, 20ms);
  EXPECT_FALSE(worker.ThreadAlive());
  std::mutex mu;
  std::vector<int> done;
  std::vector<std::string> threads;
  for (int i = 0; i < 5; ++i) {
    // i is captured by value because the loop moves on before the task has to run.
    ASSERT_TRUE(worker.Post([&, i] {
      std::lock_guard lock(mu);
      done.push_back(i);
      threads.push_back(ThisThreadName());
    }));
  }
  // After Wait the posted tasks are finished, so done and threads are read without the lock.
  worker.Wait();
  EXPECT_EQ(done, (std::vector<int>{0, 1, 2, 3, 4}));
  for (const auto& t : threads) {
    EXPECT_EQ(t, "qv-test-work\n");
  }
  EXPECT_TRUE(support::WaitUntil([&] { return !worker.ThreadAlive(); }));
  // A new task brings a new thread.
  testing::internal::CaptureStdout();
  ASSERT_TRUE(worker.Post([] { throw std::runtime_error("bad task"); }));
  // Queued behind the throwing task, this shows that the worker carries on after a failure.
  ASSERT_TRUE(worker.Post([&] { done.push_back(5); }));
  worker.Wait();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Recovered from panic: bad task\n");
  EXPECT_EQ(done.back(), 5);
}

TEST(WorkerTest, RefusesTasksBeyondItsCapacity) {
  Worker worker("qv-test-work", 2, 20ms);
  std::promise<void> release;
  auto released = release.get_future().share();
  std::promise<void> started;
  ASSERT_TRUE(worker.Post([&] {
    started.set_value();
    released.wait();
  }));
  // The first task must have left the queue. The capacity of 2 counts waiting tasks, not the
  // running one, so a first task still queued would make the third Post fail.
  started.get_future().wait();
  EXPECT_TRUE(worker.Post([] {}));
  EXPECT_TRUE(worker.Post([] {}));
  EXPECT_FALSE(worker.Post([] {}));  // two waiting already
  EXPECT_TRUE(worker.Busy());
  release.set_value();
  worker.Wait();
  EXPECT_FALSE(worker.Busy());
  EXPECT_TRUE(worker.Post([] {}));
}

}  // namespace
}  // namespace helpers
