// NvrLog lines and the catch-all around task bodies.
#include "helpers/any.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/fake_clock.h"
#include "support/temp_dir.h"

namespace helpers {
namespace {

// Exercises NvrLog's appended, time-stamped lines and RecoverFromPanic's handling of whatever a
// task body throws. The log tests work on real files in the working directory and take an empty
// return string as success. The fixture pins the process-wide umask so that the file mode check
// does not depend on the environment, then restores the old one. The panic tests capture stdout,
// because the failure text is printed there rather than returned.
class NvrLogTest : public support::WorkDirTest {
 protected:
  void SetUp() override { old_mask_ = ::umask(022); }
  void TearDown() override { ::umask(old_mask_); }
  mode_t old_mask_ = 0;
};

TEST_F(NvrLogTest, AppendsOneTimeStampedLine) {
  support::ScopedFakeClock clock(support::LocalTime(2024, 5, 2, 16, 50, 52) + std::chrono::microseconds(41736));
  EXPECT_EQ(NvrLog("Nvr Log file created", "error.txt"), "");
  clock->Advance(std::chrono::seconds(1));
  EXPECT_EQ(NvrLog("second", "error.txt"), "");
  EXPECT_EQ(support::ReadFile("error.txt"),
            "2024/05/02 16:50:52.041736: Nvr Log file created\n"
            "2024/05/02 16:50:53.041736: second\n");
  struct stat st {};
  ASSERT_EQ(::stat("error.txt", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(NvrLogTest, ReportsAFileThatCannotBeOpened) {
  const std::string err = NvrLog("x", "no-such-dir/error.txt");
  // rfind with position 0 matches only at the start, so this is a prefix check and the system's
  // own reason after it stays free.
  EXPECT_EQ(err.rfind("failed to open or create log file: ", 0), 0u) << err;
  EXPECT_FALSE(std::filesystem::exists("no-such-dir"));
}

TEST_F(NvrLogTest, ConcurrentCallsEachLeaveOneWholeLine) {
  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      // Long lines, so a line written in pieces would show.
      const std::string body(3000, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) {
        // ASSERT_EQ returns from the lambda only, so a failure ends this thread's loop while the
        // others go on.
        ASSERT_EQ(NvrLog(std::to_string(t) + ":" + body, "error.txt"), "");
      }
    });
  }
  for (auto& th : threads) {
    th.join();
  }
  // The group takes one letter and \2{2999} repeats it, 3000 in all, so a body mixed from two
  // threads cannot match.
  const std::regex whole(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6}: (\d):([a-z])\2{2999})");
  std::istringstream in(support::ReadFile("error.txt"));
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, whole)) << line.substr(0, 80);
    // Ties the prefix to its body: thread 3 must be followed by 'd'.
    EXPECT_EQ(m[2].str()[0], 'a' + (m[1].str()[0] - '0'));
    ++count;
  }
  EXPECT_EQ(count, kThreads * kLines);
}

TEST(RecoverFromPanicTest, PrintsTheFailureAndEndsTheBodyNormally) {
  struct Case {
    const char* name;
    std::function<void()> body;
    std::string printed;
  };
  const Case cases[] = {
      {"no failure", [] {}, ""},
      {"standard exception", [] { throw std::runtime_error("index out of range"); },
       "Recovered from panic: index out of range\n"},
      {"text", [] { throw std::string("boom"); }, "Recovered from panic: boom\n"},
      {"other value", [] { throw 42; }, "Recovered from panic: unknown failure\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::internal::CaptureStdout();
    RecoverFromPanic(c.body);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed);
  }
}

TEST(RecoverFromPanicTest, AFailingTaskThreadEndsAloneAndTheProcessRunsOn) {
  std::atomic<bool> other_ran{false};
  testing::internal::CaptureStdout();
  // An exception leaving a thread function calls std::terminate, so reaching the joins already
  // shows that the throw was contained.
  std::jthread failing([] { RecoverFromPanic([] { throw std::logic_error("nil map"); }); });
  std::jthread other([&] { RecoverFromPanic([&] { other_ran = true; }); });
  failing.join();
  other.join();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Recovered from panic: nil map\n");
  EXPECT_TRUE(other_ran);
}

}  // namespace
}  // namespace helpers
