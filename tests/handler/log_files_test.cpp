// The local log files: where the program log goes, the files kept in existence, and the daily split.
#include "handler/log_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "helpers/log.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"

namespace handler {
namespace {

namespace fs = std::filesystem;

// If stat fails, the structure stays zeroed and the result is 0, which matches none of the
// expected modes, so the caller's check fails as well.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

// Creates the file if needed, but not its folder. The stream closes on return, so the text is in
// the file before the next step runs.
void appendFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out << text;
}

// Every daily file in logs/ with its content.
std::map<std::string, std::string> dailyFiles() {
  std::map<std::string, std::string> files;
  // The whole name must match, which leaves out all.log and whatever else is kept in the folder.
  static const std::regex daily(R"(\d{4}-\d{2}-\d{2}\.log)");
  // Iterating over a missing folder would throw, so it counts as having no daily files.
  if (!fs::exists("logs")) {
    return files;
  }
  for (const auto& e : fs::directory_iterator("logs")) {
    const std::string name = e.path().filename().string();
    if (std::regex_match(name, daily)) {
      files["logs/" + name] = support::ReadFile(e.path());
    }
  }
  return files;
}

class LogFilesTest : public support::WorkDirTest {
 protected:
  // A fixed mask makes the expected modes exact: 0777 becomes 0755 and 0666 becomes 0644.
  void SetUp() override { old_mask_ = ::umask(022); }
  void TearDown() override {
    // The log destination outlives a test, so without this later tests would go on writing into
    // this test's file.
    helpers::log::ResetToStderr();
    ::umask(old_mask_);
  }
  mode_t old_mask_ = 0;
};

// ---- the program log ----------------------------------------------------------------------------------------

TEST_F(LogFilesTest, InitLogCreatesTheFolderAndMovesTheLogFromStandardErrorToTheFile) {
  // The 123 microseconds show the change of format: lines on standard error end at the second,
  // while those in the file carry .000123.
  support::ScopedFakeClock clock(support::LocalTime(2024, 5, 6, 10, 11, 12) + std::chrono::microseconds(123));
  testing::internal::CaptureStderr();
  QLOG("before", 1);
  ASSERT_EQ(InitLog(), "");
  // Must stay directly above the QLOG call, because the log line is expected to name that call's
  // line number.
  const int line = __LINE__ + 1;
  QLOG("after init", 42);
  const std::string err = testing::internal::GetCapturedStderr();

  // The first open fails (no logs/ yet) and says so, still on standard error.
  EXPECT_EQ(err,
            "2024/05/06 10:11:12 before 1\n"
            "2024/05/06 10:11:12 error : open logs/all.log: No such file or directory\n");
  EXPECT_EQ(support::ReadFile("logs/all.log"),
            "2024/05/06 10:11:12.000123 log_files_test.cpp:" + std::to_string(line) + ": after init 42\n");
  EXPECT_EQ(modeOf("logs"), 0755u);
  EXPECT_EQ(modeOf("logs/all.log"), 0644u);
  EXPECT_EQ(modeOf("schedule.log"), 0644u);  // 0666 less the mask
  EXPECT_EQ(support::ReadFile("schedule.log"), "");
}

TEST_F(LogFilesTest, InitLogAfterTheMidnightRemovalPointsTheLogAtTheNewFile) {
  // With the folder in place the first open succeeds, so this test covers the renewal alone.
  fs::create_directory("logs");
  ASSERT_EQ(InitLog(), "");
  QLOG("old day");
  // On POSIX an open file lives on after its name is removed. Lines logged now go to the nameless
  // file and are lost, until InitLog opens the path again.
  fs::remove("logs/all.log");
  QLOG("into the removed file");
  ASSERT_EQ(InitLog(), "");
  QLOG("new day");
  const std::string now = support::ReadFile("logs/all.log");
  EXPECT_EQ(now.find("old day"), std::string::npos);
  EXPECT_EQ(now.find("removed"), std::string::npos);
  EXPECT_NE(now.find("new day"), std::string::npos);
}

TEST_F(LogFilesTest, InitLogThatCannotCreateScheduleLogLeavesTheLogAlone) {
  // A link into a folder that does not exist makes creation fail even for root, which a permission
  // bit would not.
  fs::create_symlink("missing-dir/schedule.log", "schedule.log");
  testing::internal::CaptureStdout();
  const std::string err = InitLog();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Error creating log file: " + err + "\n");
  EXPECT_EQ(err, "open schedule.log: No such file or directory");
  // schedule.log comes first, and its failure ends InitLog before the log is switched to the file.
  EXPECT_FALSE(helpers::log::WritesToFile());
}

TEST_F(LogFilesTest, InitLogThatCannotOpenTheFileKeepsLoggingOnStandardError) {
  // A regular file named logs cannot be cured by creating the folder, so the retry fails as well.
  support::WriteFile("logs", "a file where the folder should be");
  testing::internal::CaptureStderr();
  const std::string err = InitLog();
  QLOG("still visible");
  const std::string printed = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "open logs/all.log: Not a directory");
  EXPECT_NE(printed.find("error : open logs/all.log: Not a directory"), std::string::npos) << printed;
  // Lines logged after the failed InitLog name their source file even on standard error, unlike
  // those logged before any InitLog in the first test.
  EXPECT_NE(printed.find("log_files_test.cpp:"), std::string::npos) << printed;
  EXPECT_NE(printed.find("still visible"), std::string::npos) << printed;
}

// ---- files kept in existence --------------------------------------------------------------------------------

TEST_F(LogFilesTest, CheckFileExistCreatesWhatIsMissingAndKeepsWhatIsThere) {
  // One minute before midnight, so the later advance by a minute also changes the date in the
  // daily file's name.
  support::ScopedFakeClock clock(support::LocalTime(2024, 5, 6, 23, 59, 0));
  fs::create_directory("logs");
  ::umask(077);  // the files are made 0644 whatever the mask
  testing::internal::CaptureStdout();
  CheckFileExist();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  for (const char* f : {"logs/2024-05-06.log", "logs/all.log", "micro_controller_log.json", "new_ups_log.json",
                        "new_test_ups_log.json"}) {
    EXPECT_EQ(support::ReadFile(f), "") << f;
    EXPECT_EQ(modeOf(f), 0644u) << f;
  }
  // error.txt is the exception among these files: it starts with a stamped line instead of being
  // empty.
  EXPECT_EQ(support::ReadFile("error.txt"), "2024/05/06 23:59:00.000000: Nvr Log file created\n");

  // A minute later: only error.txt is missing (uploaded and removed); nothing that exists is touched.
  support::WriteFile("new_ups_log.json", R"([{"alarm":false}])");
  // Both files are given content, because recreating or truncating an empty file would leave no
  // trace to compare.
  appendFile("logs/all.log", "2024/05/06 23:59:30.000000 x.cpp:1: kept\n");
  fs::remove("error.txt");
  clock->Advance(std::chrono::minutes(1));
  CheckFileExist();
  EXPECT_EQ(support::ReadFile("new_ups_log.json"), R"([{"alarm":false}])");
  EXPECT_EQ(support::ReadFile("logs/all.log"), "2024/05/06 23:59:30.000000 x.cpp:1: kept\n");
  EXPECT_EQ(support::ReadFile("error.txt"), "2024/05/07 00:00:00.000000: Nvr Log file created\n");
  EXPECT_TRUE(fs::exists("logs/2024-05-07.log"));
}

TEST_F(LogFilesTest, CheckFileExistPrintsEachFailureAndGoesOn) {
  support::ScopedFakeClock clock(support::LocalTime(2024, 5, 6, 8, 0, 0));
  testing::internal::CaptureStdout();
  CheckFileExist();  // no logs/ folder
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "error creating log file: open logs/2024-05-06.log: No such file or directory\n"
            "error creating log file: open logs/all.log: No such file or directory\n");
  // These files lie outside logs/, so finding them proves that the first two failures did not stop
  // the run.
  EXPECT_TRUE(fs::exists("error.txt"));
  EXPECT_TRUE(fs::exists("new_test_ups_log.json"));
}

TEST_F(LogFilesTest, CreateLogFileLeavesAFileThatAppearedMeanwhile) {
  support::WriteFile("new_ups_log.json", "[1]");
  // An existing file counts as success, and its content must survive.
  EXPECT_EQ(createLogFile("new_ups_log.json"), "");
  EXPECT_EQ(support::ReadFile("new_ups_log.json"), "[1]");
}

// ---- the daily split ----------------------------------------------------------------------------------------

std::string L(const std::string& date, const std::string& text) {
  // The time and call site are constant because only the date decides where a line goes. With
  // "2024/05/06" and "a" the line is 41 bytes long, break included.
  return date + " 10:00:00.000001 main.cpp:7: " + text + "\n";
}

// One action on logs/all.log. The text matters only for appending and rewriting; splitting and
// removing leave it empty.
struct Step {
  enum Kind { kAppend, kSplit, kRemove, kRewriteInPlace } kind;
  std::string text;
};

// daily is the complete expected set of files with their content, so a file too many fails the
// case just like a missing line.
struct SplitCase {
  const char* name;
  std::vector<Step> steps;
  std::map<std::string, std::string> daily;
};

// Plays the steps in the current directory, where logs/ must already exist. Every split step is a
// separate run of SetupLogFiles, so whatever one run must know about an earlier one has to survive
// between the calls.
void runSteps(const std::vector<Step>& steps) {
  for (const auto& s : steps) {
    switch (s.kind) {
      case Step::kAppend:
        appendFile("logs/all.log", s.text);
        break;
      case Step::kSplit:
        SetupLogFiles();
        break;
      case Step::kRemove:
        fs::remove("logs/all.log");
        break;
      case Step::kRewriteInPlace: {
        // Same inode, new content: what a removed and recreated file may look like to the next run.
        std::ofstream out("logs/all.log", std::ios::binary | std::ios::trunc);
        // The stream closes at the end of this block, so the next split sees the whole text.
        out << s.text;
        break;
      }
    }
  }
}

TEST(SplitTest, EachLineReachesItsDailyFileOnceAndInOrder) {
  const std::string d6 = "2024/05/06";
  const std::string d7 = "2024/05/07";
  // Longer than the file it replaces, so the size gives no hint of the change. The old file held
  // 41 bytes, and the first line here has 42. Resuming at the old position would land on that
  // line's break and lose n1.
  const std::string big_new_file = L(d7, "n1") + L(d7, "n2") + L(d7, "n3") + L(d7, "n4") + L(d7, "n5");
  // More dates in one run than daily files are kept open at once, each met twice.
  std::string many_dates;
  std::map<std::string, std::string> many_daily;
  // The dates number 56, 28 days in each of two months, and the second round returns to each one
  // after all the others. A daily file closed in between must be opened again and appended to, not
  // overwritten.
  for (int round = 0; round < 2; ++round) {
    for (int day = 1; day <= 28; ++day) {
      for (int month : {1, 2}) {
        const std::string date = fmt::format("2024/{:02d}/{:02d}", month, day);
        many_dates += L(date, std::to_string(round));
        // The stamp has slashes and the file name hyphens. The text is the round number, so the
        // order within a file is checked as well.
        many_daily[fmt::format("logs/2024-{:02d}-{:02d}.log", month, day)] += L(date, std::to_string(round));
      }
    }
  }
  // The first case shows the rule for dates: a line goes by the date found in it, even in
  // mid-line, and one without a date is dropped, not attached to the line before. Overlong lines
  // are also left out, and a CR before the line break is removed.
  const SplitCase cases[] = {
      {"two dates, lines without a date, a date inside a line",
       {{Step::kAppend, L(d6, "a") + "  second line of a message\n" + L(d7, "b") + L(d6, "c") +
                            "continued: 2024/05/07 seen mid-line\n"},
        {Step::kSplit}},
       {{"logs/2024-05-06.log", L(d6, "a") + L(d6, "c")},
        {"logs/2024-05-07.log", L(d7, "b") + "continued: 2024/05/07 seen mid-line\n"}}},
      {"a run every minute copies nothing twice",
       {{Step::kAppend, L(d6, "a") + L(d6, "b")}, {Step::kSplit}, {Step::kSplit}, {Step::kSplit}},
       {{"logs/2024-05-06.log", L(d6, "a") + L(d6, "b")}}},
      {"lines added between runs and across a restart",
       {{Step::kAppend, L(d6, "a")},
        {Step::kSplit},
        {Step::kAppend, L(d6, "b") + L(d6, "c")},
        {Step::kSplit},
        {Step::kAppend, L(d6, "d")},
        {Step::kSplit}},
       {{"logs/2024-05-06.log", L(d6, "a") + L(d6, "b") + L(d6, "c") + L(d6, "d")}}},
      {"all.log removed and recreated at midnight",
       {{Step::kAppend, L(d6, "a") + L(d6, "b")},
        {Step::kSplit},
        {Step::kRemove},
        {Step::kAppend, L(d6, "after removal")},
        {Step::kSplit},
        {Step::kAppend, L(d7, "next day")},
        {Step::kSplit}},
       {{"logs/2024-05-06.log", L(d6, "a") + L(d6, "b") + L(d6, "after removal")},
        {"logs/2024-05-07.log", L(d7, "next day")}}},
      {"a new file on the same inode, already longer than the old one",
       {{Step::kAppend, L(d6, "a")}, {Step::kSplit}, {Step::kRewriteInPlace, big_new_file}, {Step::kSplit}},
       {{"logs/2024-05-06.log", L(d6, "a")}, {"logs/2024-05-07.log", big_new_file}}},
      {"a partial last line waits for its line break",
       {{Step::kAppend, L(d6, "a") + d6 + " 10:00:01.000000 main.cpp:7: hal"},
        {Step::kSplit},
        {Step::kAppend, "f line\n"},
        {Step::kSplit}},
       {{"logs/2024-05-06.log", L(d6, "a") + d6 + " 10:00:01.000000 main.cpp:7: half line\n"}}},
      {"a line over 64 KiB is skipped, the lines after it are not",
       {{Step::kAppend, L(d6, "a") + L(d6, std::string(70 * 1024, 'x')) + L(d6, "b")}, {Step::kSplit}},
       {{"logs/2024-05-06.log", L(d6, "a") + L(d6, "b")}}},
      {"a line over 64 KiB still being written",
       {{Step::kAppend, L(d6, "a") + d6 + " " + std::string(70 * 1024, 'x')},
        {Step::kSplit},
        {Step::kAppend, "\n" + L(d6, "b")},
        {Step::kSplit}},
       {{"logs/2024-05-06.log", L(d6, "a") + L(d6, "b")}}},
      {"many dates in one run", {{Step::kAppend, many_dates}, {Step::kSplit}}, many_daily},
      {"lines ending in CR LF",
       {{Step::kAppend, d6 + " a\r\n"}, {Step::kSplit}},
       {{"logs/2024-05-06.log", d6 + " a\n"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own folder, so neither all.log nor the progress recorded by one case can
    // influence the next.
    support::ScopedWorkDir dir;
    fs::create_directory("logs");
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    runSteps(c.steps);
    const std::string out = testing::internal::GetCapturedStdout();
    // Fetched only to end the capture and silence it, since some cases skip overlong lines, which
    // are reported there.
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(dailyFiles(), c.daily);
    // The closing message is expected in every case, including those where lines were skipped.
    EXPECT_NE(out.find("Log files split by date successfully.\n"), std::string::npos);
  }
}

class SplitFailureTest : public support::WorkDirTest {
 protected:
  void SetUp() override {
    fs::create_directory("logs");
    // Each test looks for its own lines, which another test may have logged from the same call site.
    helpers::log::SetRepeatWindow(std::chrono::minutes(1));
  }
  // Runs one split and returns what it wrote to standard error, where these tests find its
  // complaints. Standard output is thrown away.
  std::string split() {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    SetupLogFiles();
    testing::internal::GetCapturedStdout();
    return testing::internal::GetCapturedStderr();
  }
};

TEST_F(SplitFailureTest, MissingInputIsLogged) {
  EXPECT_NE(split().find("Error opening input file: open logs/all.log: No such file or directory"), std::string::npos);
}

TEST_F(SplitFailureTest, LongLineIsReported) {
  // With the date and a blank in front, the line is just over 70,000 characters, above the 64 KiB
  // a line may have.
  appendFile("logs/all.log", "2024/05/06 " + std::string(70000, 'y') + "\n");
  EXPECT_NE(split().find("Error reading input file: bufio.Scanner: token too long"), std::string::npos);
}

TEST_F(SplitFailureTest, ADailyFileThatCannotBeOpenedLeavesTheOtherDates) {
  // Time stands still during the split, so both write failures fall within one repeat window.
  support::ScopedFakeClock clock(support::LocalTime(2024, 5, 7, 10));
  // A folder with the daily file's name cannot be opened for writing, whoever runs the test.
  fs::create_directory("logs/2024-05-06.log");
  // The good date stands between two lines of the bad one, so the split has to go on after a
  // failure and survive a second.
  appendFile("logs/all.log", L("2024/05/06", "a") + L("2024/05/07", "b") + L("2024/05/06", "c"));
  std::string log = split();
  EXPECT_NE(log.find("Error creating/opening output file: open logs/2024-05-06.log: Is a directory"),
            std::string::npos);
  size_t writes = 0;
  for (size_t p = log.find("Error writing to output file:"); p != std::string::npos;
       p = log.find("Error writing to output file:", p + 1)) {
    ++writes;
  }
  // Two lines could not be written but only one message is printed at once; the other is held back
  // as a repeat.
  EXPECT_EQ(writes, 1u);
  EXPECT_EQ(support::ReadFile("logs/2024-05-07.log"), L("2024/05/07", "b"));
  // One failure per line of that date: the second, the same failure within the minute, is counted.
  clock->Advance(std::chrono::minutes(1));
  testing::internal::CaptureStderr();
  // An unrelated line, logged once the window has passed, brings out the held message with its
  // count.
  QLOG("next minute");
  log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("Error writing to output file:"), std::string::npos) << log;
  EXPECT_NE(log.find("(repeated 1 time in the last minute)"), std::string::npos) << log;
}

// A run that appended to a daily file but ended before recording its progress (a crash, a power cut) is taken
// back and redone by the next run: the lines end up there once.
TEST_F(SplitFailureTest, AnUnfinishedRunIsRolledBackAndRedone) {
  appendFile("logs/all.log", L("2024/05/06", "a"));
  split();
  appendFile("logs/all.log", L("2024/05/06", "b"));
  // The length after the first complete run, 41 bytes for the single line, is the point to which
  // the next run must cut the file back.
  const auto before = fs::file_size("logs/2024-05-06.log");
  appendFile("logs/2024-05-06.log", L("2024/05/06", "b"));  // what the unfinished run had copied
  // Such an entry names a file and its length before copying began. Finding it, the next run
  // shortens the file to that length and copies the line again from all.log.
  appendFile(kSplitStatePath, "pending " + std::to_string(before) + " logs/2024-05-06.log\n");
  split();
  EXPECT_EQ(support::ReadFile("logs/2024-05-06.log"), L("2024/05/06", "a") + L("2024/05/06", "b"));
}

TEST_F(SplitFailureTest, StateNamingAnotherFileTruncatesNothing) {
  support::WriteFile("config.yml", "mqtt:\n  host: broker\n");
  // Followed blindly, the pending entry would cut config.yml to 0 bytes. Only daily files may be
  // rolled back, and the split itself must still do its work.
  support::WriteFile(kSplitStatePath, "quorvex-split 1\nfile 0 0 0 0 0\npending 0 config.yml\n");
  appendFile("logs/all.log", L("2024/05/06", "a"));
  split();
  EXPECT_EQ(support::ReadFile("config.yml"), "mqtt:\n  host: broker\n");
  EXPECT_EQ(support::ReadFile("logs/2024-05-06.log"), L("2024/05/06", "a"));
}

// When its progress cannot be recorded the split copies nothing, so the next run can copy everything once.
TEST_F(SplitFailureTest, ARunThatCannotRecordItsProgressCopiesNothing) {
  appendFile("logs/all.log", L("2024/05/06", "a"));
  split();
  appendFile("logs/all.log", L("2024/05/06", "b") + L("2024/05/07", "c"));
  // A folder in the place of the temporary state file makes saving fail without relying on
  // permissions.
  fs::create_directory(std::string(kSplitStatePath) + ".tmp");  // the state cannot be written
  EXPECT_NE(split().find("Error saving log split state:"), std::string::npos);
  EXPECT_EQ(support::ReadFile("logs/2024-05-06.log"), L("2024/05/06", "a"));
  // The new date's file may be absent or exist empty; what counts is that no line was copied into
  // it.
  EXPECT_FALSE(fs::exists("logs/2024-05-07.log") && fs::file_size("logs/2024-05-07.log") > 0);
  fs::remove(std::string(kSplitStatePath) + ".tmp");
  // With the obstacle gone, this run picks up both lines left behind. Had the failed run copied b,
  // it would now appear twice.
  split();
  EXPECT_EQ(support::ReadFile("logs/2024-05-06.log"), L("2024/05/06", "a") + L("2024/05/06", "b"));
  EXPECT_EQ(support::ReadFile("logs/2024-05-07.log"), L("2024/05/07", "c"));
}

}  // namespace
}  // namespace handler
