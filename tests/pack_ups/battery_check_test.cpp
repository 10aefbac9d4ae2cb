// The UPS self-test: countdown on a fast clock, cancel during a test, T00, and the upload of the test log.
#include "pack_ups/battery_check.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "handler/custom_log.h"
#include "helpers/log.h"
#include "models/global_var.h"
#include "pack_ups/ups_reports.h"
#include "setting/config.h"
#include "support/fake_backend.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;

// Records in a JSON log (0 for a missing or empty file).
size_t RecordCount(const std::string& text) {
  // An upload leaves the log empty rather than removing it, and the JSON parser throws on empty
  // text, so this case has to be answered before parsing.
  if (text.empty()) {
    return 0;
  }
  return nlohmann::json::parse(text).size();
}

struct Upload {
  std::string mid;
  std::string path;
  std::string date;
  // Read inside the uploader callback, because the file is emptied once the upload succeeds and
  // its records could not be checked later.
  std::string content;  // the file as it was when uploaded
};

class SelfTestTest : public support::WorkDirTest {
 protected:
  void SetUp() override {
    models::State().Reset();
    setting::Config().Reset();
    setting::Config().Set("local.mac-id", "mid-7");
    // The callback can run on the countdown's thread while the test reads the list, hence the
    // lock. It also holds a pointer to the fixture, so TearDown has to take it out again.
    handler::SetCustomLogUploader([this](const std::string& mid, const std::string& path, const std::string& date) {
      std::lock_guard lock(mu_);
      uploads_.push_back({mid, path, date, support::ReadFile(path)});
      return uploadResult_;
    });
    // The program log goes to a file of the test's own folder.
    logFd_ = ::open("test.log", O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    helpers::log::SetOutputFd(logFd_);
  }
  void TearDown() override {
    // Comes first: a countdown still running could otherwise call the uploader or write to the log
    // while the fixture is being taken apart.
    pack_ups::StopSelfTests();
    handler::SetCustomLogUploader({});
    helpers::log::ResetToStderr();
  }

  std::vector<Upload> Uploads() {
    std::lock_guard lock(mu_);
    return uploads_;
  }
  // Takes a new snapshot on each call, so it can be used to follow the flag while the countdown
  // changes it on another thread.
  static int64_t InProgress() { return models::State().Snapshot().My_RespAllData.Data.UPSData.TestInProgress; }
  static std::string Log() { return support::ReadFile("test.log"); }
  static size_t Records() { return RecordCount(support::ReadFile(pack_ups::kSelfTestLog)); }

  // Time moves only when a test advances this clock, so a five-minute self-test runs without five
  // minutes of real waiting.
  support::ScopedFakeClock clock_{support::LocalTime(2024, 5, 6, 10, 0, 0)};
  support::UpsReports reports_;
  std::mutex mu_;
  std::vector<Upload> uploads_;  // guarded by mu_
  // An empty second field means success. FailedUploadKeepsTheRecords puts an error text there to
  // take the other path.
  api::Result uploadResult_{"{}", ""};
  int logFd_ = -1;
};

TEST_F(SelfTestTest, FiveMinuteTestCountsDownRecordsAndUploads) {
  // Seeded before the test starts, because the start notification and the log records quote the
  // last status answer and the battery level.
  models::State().With([](models::Shared& s) {
    s.My_RespAllData.Data.UPSData.Q1 = "229.0 229.0 230.0 012 50.0 2.25 31.0 00001001";
    s.My_RespAllData.Data.UPSData.Stream.BatteryLevel = "24.00";
  });
  pack_ups::ManageEvt("T05");
  // Checked without waiting: the flag is raised and the notification sent before ManageEvt
  // returns, and only the countdown runs in the background.
  EXPECT_EQ(InProgress(), 1);
  ASSERT_EQ(reports_.Notifs().size(), 1u);
  EXPECT_EQ(reports_.Notifs()[0], (support::UpsNotif{"UPS Selftest In Progress<br>", 1,
                                                     "229.0 229.0 230.0 012 50.0 2.25 31.0 00001001", "24.00"}));
  EXPECT_NE(Log().find("UPS Selftest In Progress<br>"), std::string::npos);

  // T05 is 5 * 60 = 300 steps of one second. Each step first waits until the countdown is asleep
  // on the clock; advancing earlier could move time before the sleep begins, and the loop would
  // then fall out of step with it.
  for (int i = 0; i < 300; ++i) {
    ASSERT_TRUE(clock_->WaitForSleepers(1));
    clock_->Advance(1s);
  }
  // The last advance only wakes the countdown. It still has to finish its last second and upload,
  // so the results are read after it has ended.
  pack_ups::WaitForSelfTests();

  const auto uploads = Uploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].mid, "mid-7");
  EXPECT_EQ(uploads[0].path, pack_ups::kSelfTestLog);
  EXPECT_EQ(uploads[0].date, "");
  const auto records = nlohmann::json::parse(uploads[0].content);
  ASSERT_EQ(records.size(), 300u);
  EXPECT_EQ(records[0]["intest"], 1);
  EXPECT_EQ(records[0]["q1"], "229.0 229.0 230.0 012 50.0 2.25 31.0 00001001");
  EXPECT_EQ(support::ReadFile(pack_ups::kSelfTestLog), "");  // emptied, not removed
  EXPECT_TRUE(std::filesystem::exists(pack_ups::kSelfTestLog));
  // 300 seconds at one publication per five seconds gives 60.
  EXPECT_EQ(reports_.Publishes(), 60);  // every fifth second, the last one included
  EXPECT_EQ(InProgress(), 0);
  EXPECT_TRUE(models::State().Snapshot().My_HeadStatus.UpsHasSendLog);
  EXPECT_NE(Log().find("selfTestDuration 0"), std::string::npos);
}

// The 60 seconds of T01 are split here as 10 before the cancel, 1 to see the countdown go on, and
// 49 to its end.
TEST_F(SelfTestTest, CancelDuringTestUploadsAtOnceAndCountdownCarriesOn) {
  pack_ups::ManageEvt("T01");
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(clock_->WaitForSleepers(1));
    clock_->Advance(1s);
  }
  // The tenth record is written by the woken thread some time after the advance. Cancelling before
  // it is there could upload nine records instead of ten.
  ASSERT_TRUE(support::WaitUntil([] { return Records() == 10; }));

  pack_ups::ManageEvt("CT");
  EXPECT_EQ(InProgress(), 0);
  EXPECT_TRUE(models::State().Snapshot().My_HeadStatus.UpsHasSendLog);
  // No wait is needed: the cancel uploads and empties the log within the ManageEvt call itself.
  ASSERT_EQ(Uploads().size(), 1u);
  EXPECT_EQ(RecordCount(Uploads()[0].content), 10u);
  EXPECT_EQ(Records(), 0u);

  // The countdown is not ended by the cancel: one second later the flag is back.
  ASSERT_TRUE(clock_->WaitForSleepers(1));
  clock_->Advance(1s);
  ASSERT_TRUE(support::WaitUntil([] { return Records() == 1; }));
  EXPECT_EQ(InProgress(), 1);

  for (int i = 0; i < 49; ++i) {
    ASSERT_TRUE(clock_->WaitForSleepers(1));
    clock_->Advance(1s);
  }
  pack_ups::WaitForSelfTests();
  ASSERT_EQ(Uploads().size(), 2u);
  // The log was emptied at the cancel, so the second upload holds only what came after it: 1 + 49
  // = 50 records, with none of the first ten repeated.
  EXPECT_EQ(RecordCount(Uploads()[1].content), 50u);
  EXPECT_EQ(InProgress(), 0);
}

TEST_F(SelfTestTest, ZeroMinutesSetsTheFlagAndNothingElse) {
  pack_ups::ManageEvt("T00");
  pack_ups::WaitForSelfTests();
  // Moves the clock a full minute on, so that a countdown started by mistake would have had time
  // to write a record or upload.
  clock_->Advance(60s);
  // The flag stays at 1, since with zero minutes there is no countdown that would lower it at the
  // end.
  EXPECT_EQ(InProgress(), 1);
  EXPECT_TRUE(Uploads().empty());
  EXPECT_FALSE(std::filesystem::exists(pack_ups::kSelfTestLog));
  EXPECT_EQ(reports_.Notifs().size(), 1u);
}

// ManageEvt is stricter than the duration parser it is tested with. "T123" starts nothing as an
// event, yet extractDurationFromCommand reads 123 from it. Case and trailing blanks count too:
// "ct" and "CT " are not cancels.
TEST_F(SelfTestTest, OnlyCtAndTwoDigitTestsAreEvents) {
  for (const char* cmd : {"T5", "T123", "Q1", "ct", "TAB", "CT "}) {
    pack_ups::ManageEvt(cmd);
  }
  pack_ups::WaitForSelfTests();
  EXPECT_EQ(InProgress(), 0);
  EXPECT_TRUE(reports_.Notifs().empty());
  EXPECT_TRUE(Uploads().empty());
  EXPECT_FALSE(models::State().Snapshot().My_HeadStatus.UpsHasSendLog);

  EXPECT_EQ(pack_ups::extractDurationFromCommand("T05"), std::make_pair(5, true));
  EXPECT_EQ(pack_ups::extractDurationFromCommand("T123"), std::make_pair(123, true));
  EXPECT_FALSE(pack_ups::extractDurationFromCommand("T").second);
  EXPECT_FALSE(pack_ups::extractDurationFromCommand("T5x").second);
  EXPECT_FALSE(pack_ups::extractDurationFromCommand("X05").second);
  // All digits, but 99999999999 does not fit a 32-bit int, so it is refused rather than wrapped to
  // some other duration.
  EXPECT_FALSE(pack_ups::extractDurationFromCommand("T99999999999").second);
}

TEST_F(SelfTestTest, CancelWithoutLogFileIsLoggedAndSkipped) {
  // The flag is raised by hand, without a countdown, so no log file exists when the cancel looks
  // for one. The cancel must still lower the flag.
  models::State().With([](models::Shared& s) { s.My_RespAllData.Data.UPSData.TestInProgress = 1; });
  pack_ups::ManageEvt("CT");
  EXPECT_EQ(InProgress(), 0);
  EXPECT_TRUE(Uploads().empty());
  EXPECT_NE(Log().find("File not found: "), std::string::npos);
}

TEST_F(SelfTestTest, FailedUploadKeepsTheRecords) {
  support::WriteFile(pack_ups::kSelfTestLog, R"([{"a":1}])");
  uploadResult_ = api::Result{"", "no internet"};
  const auto [ok, err] = handler::ManageCustomLog(pack_ups::kSelfTestLog);
  EXPECT_FALSE(ok);
  EXPECT_EQ(err, "no internet");
  // The file is emptied only after a successful upload, so after a failure the records are still
  // there for a later attempt.
  EXPECT_EQ(support::ReadFile(pack_ups::kSelfTestLog), R"([{"a":1}])");
  EXPECT_NE(Log().find("Error Upload File Log: no internet"), std::string::npos);
}

// The real upload path: the log goes to the backend as a multipart form and is emptied afterwards.
TEST_F(SelfTestTest, UploadsToTheBackend) {
  support::FakeBackend backend;
  backend.On("POST", "/api/v1/uploads/file/logs", support::FakeReply::Json(R"({"success":true})"));
  setting::Config().Set("monstats.api.url", backend.BaseUrl());
  models::State().With([](models::Shared& s) { s.My_HeadStatus.MqttConnected = true; });
  // Removes the recording uploader installed by SetUp; with an empty function in its place,
  // ManageCustomLog takes the real path to the backend.
  handler::SetCustomLogUploader({});
  support::WriteFile(pack_ups::kSelfTestLog, R"([{"intest":1}])");

  const auto [ok, err] = handler::ManageCustomLog(pack_ups::kSelfTestLog);
  ASSERT_TRUE(ok) << err;
  const auto requests = backend.Requests();
  ASSERT_EQ(requests.size(), 1u);
  // The id comes from the "local.mac-id" setting made in SetUp, not from an argument of the call.
  EXPECT_EQ(requests[0].fields.at("mid"), "mid-7");
  ASSERT_EQ(requests[0].files.size(), 1u);
  EXPECT_EQ(requests[0].files[0].content, R"([{"intest":1}])");
  EXPECT_EQ(support::ReadFile(pack_ups::kSelfTestLog), "");
}

}  // namespace
