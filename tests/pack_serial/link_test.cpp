// The serial link end to end on a pseudo-terminal with the scripted microcontroller: the poller's first queries,
// decoded answers, unplug and replug, the open-retry limit and the slow retry after it, the cable-bridge method.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "helpers/log.h"
#include "helpers/timer.h"
#include "models/global_var.h"
#include "pack_serial/core_serial.h"
#include "pack_serial/fake_lister.h"
#include "pack_serial/seams.h"
#include "pack_ups/decode.h"
#include "pack_ups/seams.h"
#include "pack_ups/ups_reports.h"
#include "setting/config.h"
#include "support/fake_clock.h"
#include "support/fake_micro.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;

// Runs the real link thread against a scripted terminal, a port list held by the test and a clock
// that the test advances. A test starts the link, waits for the port to open, then takes turns
// waiting for sleepers and moving the clock, so delays of 5 s or a minute cost no real time.
// Commands are read back at the far end of the terminal, while decoded answers show up in the
// shared models state. That state, the settings and the link's globals outlive a test, so SetUp
// resets them.
class LinkTest : public support::WorkDirTest {
 protected:
  void SetUp() override {
    models::State().Reset();
    setting::Config().Reset();
    pack_serial::ResetForTest();
    pack_ups::ResetDecoderForTest();
    // The list stays empty in these tests, so the port is found through the usbdevlock name alone.
    lister_ = std::make_shared<support::FakeLister>();
    pack_serial::SetPortLister(lister_);
    linkName_ = (workdir_.path() / "ttyUPS").string();
    micro_.LinkAt(linkName_);
    setting::Config().Set("monstats.ups.usbdevlock", linkName_);
    logFd_ = ::open("test.log", O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    helpers::log::SetOutputFd(logFd_);
    helpers::log::SetRepeatWindow({});  // the tests count every line of a repeated event
  }
  void TearDown() override {
    // The link thread is joined before the log output and the globals it uses are reset; the other
    // order would change them under a running thread.
    Stop();
    helpers::log::ResetToStderr();
    pack_serial::ResetForTest();
  }

  void Start() {
    link_ = std::jthread([](std::stop_token st) { pack_serial::Pack_Serial(st); });
  }
  void Stop() {
    // A test may stop the link itself to collect its output; the joinable check then makes the
    // second call from TearDown do nothing.
    if (link_.joinable()) {
      link_.request_stop();
      link_.join();
    }
  }
  static models::AllData Data() { return models::State().Snapshot().My_RespAllData.Data; }
  static std::string Log() { return support::ReadFile("test.log"); }
  static size_t Count(const std::string& text, const std::string& part) {
    size_t n = 0;
    // The search resumes one character after a match, so overlapping matches count too: "aa" is
    // found twice in "aaa".
    for (size_t p = text.find(part); p != std::string::npos; p = text.find(part, p + 1)) {
      ++n;
    }
    return n;
  }

  const helpers::TimePoint start_ = support::LocalTime(2024, 5, 6, 10, 0, 0);
  support::ScopedFakeClock clock_{start_};
  support::UpsReports reports_;
  support::FakeMicro micro_;
  std::shared_ptr<support::FakeLister> lister_;
  std::string linkName_;
  int logFd_ = -1;
  // Declared last so that it is destroyed first: the jthread destructor requests a stop and joins
  // while the clock, the terminal and the lister still exist.
  std::jthread link_;
};

TEST_F(LinkTest, FirstTickQueriesRatingIdentityStatusOneSecondApart) {
  micro_.SetMaxChunk(7);  // answers arrive in small pieces
  Start();
  ASSERT_TRUE(support::WaitUntil([] { return pack_serial::PortOK(); }));
  EXPECT_NE(Log().find("Serial Port opened"), std::string::npos);
  EXPECT_EQ(pack_serial::BaudRate(), 115200);
  EXPECT_EQ(micro_.Baud(), 115200);

  // If the clock moved before the poller slept, the poller would start its wait from the later
  // time and miss this advance, so the test waits for the sleeper first.
  ASSERT_TRUE(clock_->WaitForSleepers(1));
  clock_->Advance(5s);
  ASSERT_TRUE(micro_.WaitForCommands(1));
  EXPECT_EQ(Data().UPSData.CtlReq, 1);
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(clock_->WaitForSleepers(1));
    clock_->Advance(1s);
    ASSERT_TRUE(micro_.WaitForCommands(2 + i));
  }
  const auto cmds = micro_.Commands();
  ASSERT_EQ(cmds.size(), 3u);
  EXPECT_EQ(cmds[0].text, "CMD#UPS#F");
  EXPECT_EQ(cmds[1].text, "CMD#UPS#I");
  EXPECT_EQ(cmds[2].text, "CMD#UPS#Q1");
  EXPECT_EQ(cmds[0].at, start_ + 5s);
  EXPECT_EQ(cmds[1].at, start_ + 6s);
  EXPECT_EQ(cmds[2].at, start_ + 7s);

  // The answers are decoded; the identity is taken once the status line has followed it.
  ASSERT_TRUE(support::WaitUntil([] { return !Data().UPSData.Q1.empty() && !Data().UPSData.Model.empty(); }));
  const auto u = Data().UPSData;
  EXPECT_EQ(u.F, "230.0 004 24.00 50.0");
  EXPECT_EQ(u.Model, "ACME LINE-1000 V1.2");
  EXPECT_EQ(u.Q1, "229.0 229.0 230.0 012 50.0 2.25 31.0 00001001");

  // While the answers are fresh nothing is asked; once they are 10 s old only the status is.
  for (const auto t : {10s, 15s, 20s}) {
    // The last answer came at 7 s, so it is 3 s old at the first of these ticks, 8 s at the second
    // and 13 s at the third, which sends the fourth command.
    ASSERT_TRUE(clock_->WaitForSleepers(1));
    clock_->AdvanceTo(start_ + t);
  }
  ASSERT_TRUE(micro_.WaitForCommands(4));
  EXPECT_EQ(micro_.Commands().back().text, "CMD#UPS#Q1");
  EXPECT_EQ(micro_.Commands().back().at, start_ + 20s);
  ASSERT_TRUE(support::WaitUntil([this] { return Data().UPSData.LastUpdateData.tp == start_ + 20s; }));
  ASSERT_TRUE(clock_->WaitForSleepers(1));
  clock_->AdvanceTo(start_ + 25s);
  // Lets the tick at 25 s finish before the count is checked; the status is 5 s old by then, so no
  // fifth command is due.
  ASSERT_TRUE(clock_->WaitForSleepers(1));
  EXPECT_EQ(micro_.Commands().size(), 4u);
  EXPECT_EQ(Data().UPSData.CtlReq, 1);
}

// tid -> name of every thread of this process.
std::map<std::string, std::string> Threads() {
  std::map<std::string, std::string> out;
  for (const auto& t : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string name = support::ReadFile(t.path() / "comm");
    if (!name.empty() && name.back() == '\n') {
      name.pop_back();
    }
    out[t.path().filename().string()] = name;
  }
  return out;
}

// The link runs two named threads, the dispatcher and the reader; the poller is a job of the shared timer.
TEST_F(LinkTest, TheLinkRunsTwoNamedThreadsAndThePollerNone) {
  // The timer's threads must exist before the snapshot, or they would be counted as started by the
  // link.
  helpers::SharedTimer().Start();
  const auto before = Threads();
  Start();
  ASSERT_TRUE(support::WaitUntil([] { return pack_serial::PortOK(); }));
  std::multiset<std::string> started;
  for (const auto& [tid, name] : Threads()) {
    if (before.count(tid) == 0) {
      started.insert(name);
    }
  }
  EXPECT_EQ(started, (std::multiset<std::string>{"qv-serial", "qv-serial-rd"}));
}

TEST_F(LinkTest, SensorLinesAndCommandsNeverInterleave) {
  Start();
  ASSERT_TRUE(support::WaitUntil([] { return pack_serial::PortOK(); }));
  micro_.SetMaxChunk(3);
  // The literal is split before the C because C is a hex digit and would otherwise be read as part
  // of the \xB0 escape.
  micro_.Send(
      "SENSOR#TEMP#27.5\xC2\xB0"
      "C\r\nSENSOR#HUMI#61.2%\r\n");
  // Humidity is sent second, so once it is stored the temperature is too. Both lose their
  // decimals: 61.2 becomes 61, and 27.5 becomes 27, not 28.
  ASSERT_TRUE(support::WaitUntil([] { return Data().Sensors[1].Value == "61 %"; }));
  EXPECT_EQ(Data().Sensors[0].Value,
            "27 \xC2\xB0"
            "C");

  std::vector<std::jthread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([t] {
      for (int i = 0; i < 50; ++i) {
        EXPECT_EQ(pack_serial::SendStringToSerial("CMD#TEST#" + std::to_string(t) + "-" + std::to_string(i)), "");
      }
    });
  }
  // Destroying the jthreads joins them, so the 4 x 50 sends have returned before the commands are
  // counted.
  writers.clear();
  ASSERT_TRUE(micro_.WaitForCommands(200));
  std::set<std::string> seen;
  for (const auto& c : micro_.CommandTexts()) {
    seen.insert(c);
  }
  // The writers send 200 different texts, 0-0 to 3-49; one that arrived twice in place of another
  // would collapse in the set and leave it short.
  EXPECT_EQ(seen.size(), 200u);
  EXPECT_EQ(seen.count("CMD#TEST#3-49"), 1u);
}

TEST_F(LinkTest, UnplugAndReplug) {
  testing::internal::CaptureStdout();
  Start();
  ASSERT_TRUE(support::WaitUntil([] { return pack_serial::PortOK(); }));

  micro_.Vanish();
  // The read ends, the link starts over, finds no port and reports the UPS as lost.
  ASSERT_TRUE(reports_.WaitForNotifs(1));
  EXPECT_EQ(reports_.Notifs()[0], (support::UpsNotif{"UPS Lost Connection<br>", 0, "", ""}));
  EXPECT_FALSE(pack_serial::PortOK());
  EXPECT_EQ(pack_serial::SendStringToSerial("CMD#UPS#Q1"), "serialPort Not Open");

  micro_.ComeBack();
  ASSERT_TRUE(clock_->WaitForSleepers(2));  // the poller and the lookup's 5-second wait
  clock_->Advance(5s);
  ASSERT_TRUE(support::WaitUntil([] { return pack_serial::PortOK(); }));
  // A decoded value after the reopen shows that reading works again, not just that the port is
  // open.
  micro_.Send("SENSOR#HUMI#40%\r\n");
  ASSERT_TRUE(support::WaitUntil([] { return Data().Sensors[1].Value == "40 %"; }));
  // The link has to end before the capture is read, or its last lines could be missed.
  Stop();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Channel Close false\nMengulang Open alwaysRun\n"), std::string::npos);
  EXPECT_NE(out.find("UPS Lost Connection<br>\n"), std::string::npos);
  EXPECT_EQ(Count(Log(), "UPS Lost Connection<br>"), 1u);
  EXPECT_EQ(Count(Log(), "Serial Port opened"), 2u);
}

TEST_F(LinkTest, BusyPortGivesUpAfterElevenOpensThenRetriesEveryMinute) {
  std::string err;
  // Holds the terminal under its own path while the link opens it through the lock name; both lead
  // to the same device, so the link finds it busy.
  auto holder = pack_serial::SerialPort::Open(micro_.TerminalPath(), 115200, err);
  ASSERT_TRUE(holder) << err;
  testing::internal::CaptureStdout();
  Start();
  // The first open fails before any time passes and each advance allows one more, so error i comes
  // at (i - 1) x 5 s and the eleventh at 50 s.
  for (int i = 1; i <= 10; ++i) {
    ASSERT_TRUE(support::WaitUntil([i] { return pack_serial::OpenErrorCount() == i; }));
    ASSERT_TRUE(clock_->WaitForSleepers(2));
    clock_->Advance(5s);
  }
  ASSERT_TRUE(support::WaitUntil([] { return pack_serial::OpenErrorCount() == 11; }));
  ASSERT_TRUE(
      support::WaitUntil([] { return Log().find("Error: Max Open Serial Port Retry Reached") != std::string::npos; }));
  ASSERT_TRUE(clock_->WaitForSleepers(2));
  // Leads from 50 s to 105 s, five seconds short of the minute; the advance after the port is
  // released completes it.
  clock_->Advance(55s);
  ASSERT_TRUE(clock_->WaitForSleepers(2));
  EXPECT_EQ(pack_serial::OpenErrorCount(), 11);  // nothing tried within the minute
  EXPECT_FALSE(pack_serial::PortOK());

  holder.reset();  // the other program lets go of the port
  clock_->Advance(5s);
  ASSERT_TRUE(support::WaitUntil([] { return pack_serial::PortOK(); }));
  EXPECT_EQ(pack_serial::OpenErrorCount(), 0);
  Stop();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(Count(out, "Error: Serial port busy\n"), 11u);
  EXPECT_EQ(Count(out, "Error: Port not opened\n"), 1u);
  for (const auto& n : reports_.Notifs()) {
    EXPECT_NE(n.msg, "UPS Lost Connection<br>");  // a failed open never reports the UPS as lost
  }
}

TEST_F(LinkTest, CableBridgeWritesBareCommandsAt2400Baud) {
  setting::Config().Set("monstats.ups.method", int64_t{1});
  Start();
  ASSERT_TRUE(support::WaitUntil([] { return pack_serial::PortOK(); }));
  EXPECT_EQ(pack_serial::BaudRate(), 2400);
  EXPECT_EQ(micro_.Baud(), 2400);
  EXPECT_EQ(pack_serial::CustomCMD("Q1"), "");
  ASSERT_TRUE(micro_.WaitForCommands(1));
  // The clock has not moved, so the poller has asked nothing yet and the first command is the
  // operator's, without the CMD#UPS# prefix.
  EXPECT_EQ(micro_.CommandTexts()[0], "Q1");
  EXPECT_NE(Log().find("CUSTOM CMD MASUK Q1"), std::string::npos);
}

TEST_F(LinkTest, OperatorCommandsGoBehindThePrefix) {
  Start();
  ASSERT_TRUE(support::WaitUntil([] { return pack_serial::PortOK(); }));
  EXPECT_EQ(pack_serial::CustomCMD("Q1"), "");
  EXPECT_EQ(pack_serial::CustomCMD("T5"), "");  // not a self-test here, still written
  ASSERT_TRUE(micro_.WaitForCommands(2));
  EXPECT_EQ(micro_.CommandTexts(), (std::vector<std::string>{"CMD#UPS#Q1", "CMD#UPS#T5"}));
  EXPECT_EQ(Data().UPSData.TestInProgress, 0);
}

TEST(LinkNotOpen, SendsRefuseWhileThePortIsNotOpen) {
  pack_serial::ResetForTest();
  EXPECT_EQ(pack_serial::SendStringToSerial("CMD#UPS#Q1"), "serialPort Not Open");
  EXPECT_EQ(pack_serial::SendByteToSerial("CMD#SETUP#RESTART"), "serialPort Not Open");
  testing::internal::CaptureStdout();
  // A null port is accepted here and reported twice, in the return value and on stdout, with
  // different wording.
  EXPECT_EQ(pack_serial::sendCommand(nullptr, "x"), "sendCommand error: serialPort not opened");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Error: serialPort not opened\n");
}

}  // namespace
