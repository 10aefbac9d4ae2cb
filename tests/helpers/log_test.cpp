// The program log's flood guards: identical lines of one call site within a minute are counted and the count is
// written later, the memory of call sites is bounded, and an oversized line is cut.
#include "helpers/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "support/fake_clock.h"
#include "support/temp_dir.h"

namespace helpers {
namespace {

using std::chrono::seconds;

constexpr const char* kFile = "src/pack_nvr/nvr_fung.cpp";

class LogTest : public support::WorkDirTest {
 protected:
  void SetUp() override { Open("all.log"); }
  void TearDown() override { log::ResetToStderr(); }

  void Open(const char* path) { log::SetOutputFd(::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644)); }

  // The lines of a log file without their date and time ("nvr_fung.cpp:10: message").
  static std::vector<std::string> Lines(const char* path = "all.log") {
    std::vector<std::string> out;
    std::istringstream in(support::ReadFile(path));
    for (std::string line; std::getline(in, line);) {
      out.push_back(line.size() > 27 ? line.substr(27) : line);
    }
    return out;
  }

  support::ScopedFakeClock clock_{support::LocalTime(2024, 5, 2, 10, 0, 0)};
};

TEST_F(LogTest, RepeatsOfASiteAreCountedAndTheCountWrittenLater) {
  struct Step {
    int advanceSeconds;  // before the line
    int line;            // call site
    std::string text;
    int times = 1;
  };
  struct Scenario {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::string> want;
  };
  const std::string login = "Error login to NVR: 401 Unauthorized";
  const std::vector<Scenario> scenarios = {
      {"a flood within its minute is one line, its count goes out with the first line after the minute",
       {{0, 10, login}, {1, 10, login, 57}, {1, 20, "NVR poll skipped"}, {59, 20, "NVR poll skipped"}},
       {"nvr_fung.cpp:10: " + login, "nvr_fung.cpp:20: NVR poll skipped",
        "nvr_fung.cpp:10: " + login + " (repeated 57 times in the last minute)"}},
      {"after its minute the line is written again and a new minute begins",
       {{0, 10, login}, {30, 10, login}, {31, 10, login}, {1, 10, login}},
       {"nvr_fung.cpp:10: " + login, "nvr_fung.cpp:10: " + login + " (repeated 1 time in the last minute)",
        "nvr_fung.cpp:10: " + login}},
      {"another line from the same site writes the held-back count first",
       {{0, 10, "Error: a"}, {1, 10, "Error: a", 2}, {1, 10, "Error: b"}, {1, 10, "Error: a"}},
       {"nvr_fung.cpp:10: Error: a", "nvr_fung.cpp:10: Error: a (repeated 2 times in the last minute)",
        "nvr_fung.cpp:10: Error: b", "nvr_fung.cpp:10: Error: a"}},
      {"the same text from two sites is two lines",
       {{0, 10, "error : x"}, {0, 11, "error : x"}},
       {"nvr_fung.cpp:10: error : x", "nvr_fung.cpp:11: error : x"}},
  };
  for (const auto& sc : scenarios) {
    SCOPED_TRACE(sc.name);
    log::ResetToStderr();
    ::unlink("all.log");
    Open("all.log");
    for (const auto& st : sc.steps) {
      clock_->AdvanceTo(helpers::Now() + seconds(st.advanceSeconds));
      for (int i = 0; i < st.times; ++i) {
        log::Write(kFile, st.line, st.text);
      }
    }
    EXPECT_EQ(Lines(), sc.want);
  }
}

// A clock set back (a time correction) cannot hold a line back for the hour it went back.
TEST_F(LogTest, AClockSetBackOpensANewMinute) {
  log::Write(kFile, 10, "Error login to NVR: 401 Unauthorized");
  support::ScopedFakeClock earlier(support::LocalTime(2024, 5, 2, 9, 0, 0));
  log::Write(kFile, 10, "Error login to NVR: 401 Unauthorized");
  EXPECT_EQ(Lines().size(), 2u);
}

// The minute job points the log at its file every minute: ended counts go out then, even if nothing else is logged.
TEST_F(LogTest, PointingTheLogAgainWritesEndedCounts) {
  log::Write(kFile, 10, "Error Update Status:  no internet");
  log::Write(kFile, 10, "Error Update Status:  no internet");
  clock_->Advance(seconds(30));
  Open("all.log");
  EXPECT_EQ(Lines().size(), 1u);
  clock_->Advance(seconds(31));
  Open("all.log");
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         "nvr_fung.cpp:10: Error Update Status:  no internet",
                         "nvr_fung.cpp:10: Error Update Status:  no internet (repeated 1 time in the last minute)"}));
}

// Hundreds of call sites at once: the oldest is forgotten, and its held-back count is written rather than lost.
TEST_F(LogTest, RememberedSitesAreBoundedWithoutLosingCounts) {
  log::Write(kFile, 1, "first");
  log::Write(kFile, 1, "first");
  for (int line = 100; line < 100 + 300; ++line) {
    clock_->Advance(std::chrono::milliseconds(10));
    log::Write(kFile, line, "site " + std::to_string(line));
  }
  log::Write(kFile, 1, "first");
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 1u + 1u + 300u + 1u);
  EXPECT_EQ(lines[0], "nvr_fung.cpp:1: first");
  EXPECT_EQ(lines.back(), "nvr_fung.cpp:1: first");
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "nvr_fung.cpp:1: first (repeated 1 time in the last minute)"), 1);
}

TEST_F(LogTest, AnOversizedLineIsCutWithItsSizeNoted) {
  const std::string huge = "Error: " + std::string(100 * 1024, 'x');
  log::Write(kFile, 10, huge);
  log::Write(kFile, 10, huge);
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_LT(lines[0].size(), 16u * 1024 + 64);
  EXPECT_NE(lines[0].find(" ... (102407 bytes)"), std::string::npos);
}

}  // namespace
}  // namespace helpers
