// Host statistics against fixture files and recording stand-ins for free, df and uptime: the display texts and
// their fallbacks, the error lines, the system-load sample, the bounded children, the monitor loop and the
// controller report to the backend.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "helpers/log.h"
#include "models/global_var.h"
#include "pack_micro/micro_fung.h"
#include "setting/config.h"
#include "support/fake_backend.h"
#include "support/fake_clock.h"
#include "support/stand_ins.h"
#include "support/temp_dir.h"

namespace {

std::string Fixture(const std::string& name) {
  return support::ReadFile(std::string(QUORVEX_SOURCE_DIR) + "/tests/support/fixtures/micro/" + name);
}

models::MainControllerData Ctl() {
  return models::State().With([](models::Shared& s) { return s.My_RespAllData.Data.MainCtl; });
}

class MicroTest : public support::WorkDirTest {
 protected:
  void SetUp() override {
    saved_ = pack_micro::GetSources();
    Healthy();
  }
  void TearDown() override {
    pack_micro::WaitForControllerReport();
    pack_micro::SetSources(saved_);
  }

  // A healthy board: every source answers and every measurement succeeds.
  void Healthy() {
    setting::Config().Reset();
    models::State().Reset();
    pack_micro::Sources src;
    src.thermalZone = (workdir_ / "temp").string();
    src.loadAvg = (workdir_ / "loadavg").string();
    src.procStat = (workdir_ / "stat").string();
    src.sampleInterval = std::chrono::milliseconds(0);
    pack_micro::SetSources(src);
    Use("temp", "temp_45678.txt");
    Use("loadavg", "loadavg.txt");
    Use("stat", "proc_stat_example.txt");
    Free("free_m.txt");
    Df("df_h_15g.txt");
    standIns_.Add("uptime", {.stdout_text = Fixture("uptime_p.txt")});
  }

  void Use(const std::string& file, const std::string& fixture) {
    support::WriteFile(workdir_ / file, Fixture(fixture));
  }
  void Free(const std::string& fixture) { standIns_.Add("free", {.stdout_text = Fixture(fixture)}); }
  void Df(const std::string& fixture) { standIns_.Add("df", {.stdout_text = Fixture(fixture)}); }

  // One cycle; returns what it printed.
  std::string Cycle() {
    testing::internal::CaptureStdout();
    EXPECT_EQ(pack_micro::GetDataOSForMicro(), "");
    return testing::internal::GetCapturedStdout();
  }

  support::StandIns standIns_;
  pack_micro::Sources saved_;
};

TEST(FormatWholeTest, RoundsHalfToEvenAndSpellsSpecialValues) {
  const struct {
    double v;
    const char* want;
  } cases[] = {
      {0.5, "0"},
      {1.5, "2"},
      {2.5, "2"},
      {25.767, "26"},
      {-0.4, "-0"},
      {100, "100"},
      {std::nan(""), "NaN"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pack_micro::FormatWhole(c.v), c.want) << c.v;
  }
}

// Each row changes one source from the healthy board of SetUp and names the field it shows in and the line the
// cycle prints ("" for none: a healthy cycle prints nothing at all).
TEST_F(MicroTest, DisplayTextsAndFallbacks) {
  using Field = std::string models::MainControllerData::*;
  struct Case {
    const char* name;
    std::function<void()> arrange;
    Field field;
    const char* want;
    const char* printed;
  };
  const std::vector<Case> cases = {
      {"temperature truncated to whole degrees", [] {}, &models::MainControllerData::CPUTemperature, "45 °C", ""},
      {"no thermal zone: empty and silent", [this] { std::filesystem::remove(workdir_ / "temp"); },
       &models::MainControllerData::CPUTemperature, " °C", ""},
      {"temperature of two characters", [this] { Use("temp", "temp_two_chars.txt"); },
       &models::MainControllerData::CPUTemperature, " °C", "Error: unexpected temperature \"45\"\n"},
      {"temperature as text", [this] { Use("temp", "temp_text.txt"); }, &models::MainControllerData::CPUTemperature,
       " °C", "Error: unexpected temperature \"N/A degrees\"\n"},
      {"negative temperature", [this] { Use("temp", "temp_negative.txt"); },
       &models::MainControllerData::CPUTemperature, "-5 °C", ""},
      {"less than one degree below zero", [this] { Use("temp", "temp_below_one_negative.txt"); },
       &models::MainControllerData::CPUTemperature, "0 °C", ""},
      {"memory 512 of 1987", [] {}, &models::MainControllerData::MemoryUsage, "26 % of 1987M", ""},
      {"swap 10 of 993", [] {}, &models::MainControllerData::ZramUsage, "1 % of 993M", ""},
      {"no swap is 0/0", [this] { Free("free_m_noswap.txt"); }, &models::MainControllerData::ZramUsage, "NaN % of 0M",
       ""},
      {"free without its Mem line", [this] { Free("free_m_header_only.txt"); },
       &models::MainControllerData::MemoryUsage, "0 % of 0M", "Error getting memory usage: unexpected output \"\"\n"},
      {"free without its Swap line", [this] { Free("free_m_header_only.txt"); }, &models::MainControllerData::ZramUsage,
       "0 % of 0M", "Error getting ZRAM usage: unexpected output \"\"\n"},
      {"free printing non-numbers", [this] { Free("free_m_garbage.txt"); }, &models::MainControllerData::MemoryUsage,
       "0 % of 0M", "Error getting memory usage: strconv.ParseFloat: parsing \"?\": invalid syntax\n"},
      {"free with one number for swap", [this] { Free("free_m_garbage.txt"); }, &models::MainControllerData::ZramUsage,
       "0 % of 0M", "Error getting ZRAM usage: unexpected output \"993\"\n"},
      {"disk 15G at 23%", [] {}, &models::MainControllerData::DiskUsage, "23 % of 15G", ""},
      {"disk with a fractional size", [this] { Df("df_h_7_3g.txt"); }, &models::MainControllerData::DiskUsage,
       "73 % of 7G", ""},
      {"disk size in M", [this] { Df("df_h_916m.txt"); }, &models::MainControllerData::DiskUsage, "0 % of 0G",
       "Error getting disk usage: strconv.ParseFloat: parsing \"916M\": invalid syntax\n"},
      {"disk size in T", [this] { Df("df_h_1_8t.txt"); }, &models::MainControllerData::DiskUsage, "0 % of 0G",
       "Error getting disk usage: strconv.ParseFloat: parsing \"1.8T\": invalid syntax\n"},
      {"CPU load since boot", [] {}, &models::MainControllerData::CPULoad, "20 %", ""},
      {"no cpu line", [this] { Use("stat", "proc_stat_no_cpu_line.txt"); }, &models::MainControllerData::CPULoad, "0 %",
       "Error getting CPU load: could not find CPU information\n"},
      {"no cpu line for the sample either", [this] { Use("stat", "proc_stat_no_cpu_line.txt"); },
       &models::MainControllerData::SystemLoad, "0 %", "Error getting system load: could not find CPU information\n"},
      {"counters beyond 64 bits", [this] { Use("stat", "proc_stat_huge.txt"); }, &models::MainControllerData::CPULoad,
       "40 %", ""},
      {"a counter that is no number", [this] { Use("stat", "proc_stat_bad_field.txt"); },
       &models::MainControllerData::CPULoad, "0 %",
       "Error getting CPU load: strconv.ParseFloat: parsing \"zero\": invalid syntax\n"},
      {"uptime as printed", [] {}, &models::MainControllerData::UpTime, "up 3 days, 4 hours, 12 minutes", ""},
      {"uptime failing", [this] { standIns_.Add("uptime", {.exit_code = 1}); }, &models::MainControllerData::UpTime, "",
       "Error getting uptime: exit status 1\n"},
      {"load average unchanged", [] {}, &models::MainControllerData::LoadAverage, "0.35 0.42 0.40 1/213 12345", ""},
      {"load average unreadable", [this] { std::filesystem::remove(workdir_ / "loadavg"); },
       &models::MainControllerData::LoadAverage, "", "Error getting load average: open "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Healthy();
    c.arrange();
    const std::string printed = Cycle();
    EXPECT_EQ(Ctl().*c.field, c.want);
    if (*c.printed == '\0') {
      EXPECT_EQ(printed, "");
    } else {
      EXPECT_NE(printed.find(c.printed), std::string::npos) << printed;
    }
  }
}

TEST_F(MicroTest, CycleWritesIdentityAndKeepsOtherWritersFields) {
  setting::Config().Set("local.mac-id", std::string("0a1b2c3d4e"));
  setting::Config().Set("local.hostname", std::string("atm-0042"));
  models::State().With([](models::Shared& s) {
    s.My_RespAllData.Data.MainCtl.SiteID = 123;
    s.My_RespAllData.Data.MainCtl.BinVer = "1.0.0";
  });
  Cycle();
  const auto c = Ctl();
  EXPECT_EQ(c.OS, "linux");
  EXPECT_EQ(c.Aarch, "arm64");
  EXPECT_EQ(c.M_ID, "0a1b2c3d4e");
  EXPECT_EQ(c.M_Name, "atm-0042");
  EXPECT_EQ(c.SiteID, 123);
  EXPECT_EQ(c.BinVer, "1.0.0");
  EXPECT_EQ(c.SystemLoad, "0 %");  // no tick between the two readings of an unchanged file
  EXPECT_FALSE(c.Tz.empty());
  EXPECT_FALSE(c.Dt.IsZero());

  // The fixed command lines reach the programs with their own arguments.
  ASSERT_EQ(standIns_.Calls("free").size(), 2u);
  EXPECT_EQ(standIns_.Calls("free")[0].args, std::vector<std::string>{"-m"});
  EXPECT_EQ(standIns_.Calls("df")[0].args, (std::vector<std::string>{"-h", "/"}));
  EXPECT_EQ(standIns_.Calls("uptime")[0].args, std::vector<std::string>{"-p"});
}

TEST_F(MicroTest, ControllerAddressFallsBackToTheLearntAddress) {
  const struct {
    const char* ip;
    const char* learnt;
    const char* want;
  } cases[] = {
      {"10.0.0.7", "192.168.1.20", "10.0.0.7"},
      {nullptr, "192.168.1.20", "192.168.1.20"},
      {nullptr, nullptr, ""},
  };
  for (const auto& c : cases) {
    setting::Config().Reset();
    if (c.ip != nullptr) {
      setting::Config().Set("local.ip", std::string(c.ip));
    }
    if (c.learnt != nullptr) {
      setting::Config().Set("local.ip-address", std::string(c.learnt));
    }
    Cycle();
    EXPECT_EQ(Ctl().IpAddr, c.want);
  }
}

TEST_F(MicroTest, HungChildIsKilledAndTheCycleGoesOn) {
  auto src = pack_micro::GetSources();
  src.childTimeout = std::chrono::seconds(3);
  pack_micro::SetSources(src);
  standIns_.Add("uptime", {.stdout_text = "up 1 day", .sleep_seconds = 60});
  standIns_.Add("df", {.stdout_text = Fixture("df_h_15g.txt"), .sleep_seconds = 60});
  const std::string printed = Cycle();
  EXPECT_NE(printed.find("Error getting uptime: signal: killed (time limit exceeded)\n"), std::string::npos);
  EXPECT_NE(printed.find("Error getting disk usage: signal: killed (time limit exceeded)\n"), std::string::npos);
  const auto c = Ctl();
  EXPECT_EQ(c.UpTime, "");
  EXPECT_EQ(c.DiskUsage, "0 % of 0G");
  EXPECT_EQ(c.MemoryUsage, "26 % of 1987M");  // the other measurements are still taken
}

TEST_F(MicroTest, StopEndsTheMonitorDuringAHungChild) {
  auto src = pack_micro::GetSources();
  src.childTimeout = std::chrono::minutes(10);
  pack_micro::SetSources(src);
  standIns_.Add("uptime", {.sleep_seconds = 600});
  testing::internal::CaptureStdout();
  std::jthread monitor([](std::stop_token stop) { pack_micro::Pack_CTL(stop); });
  ASSERT_TRUE(standIns_.WaitForCalls("uptime", 1));
  monitor.request_stop();
  monitor.join();  // returns only because the child was killed
  EXPECT_NE(testing::internal::GetCapturedStdout().find("Error getting uptime: signal: killed (stopped)\n"),
            std::string::npos);
}

TEST_F(MicroTest, ExecuteCommandTrimsAndReportsFailures) {
  std::string err;
  EXPECT_EQ(pack_micro::executeCommand("printf '  a b \\n\\n'", err), "a b");
  EXPECT_EQ(err, "");
  EXPECT_EQ(pack_micro::executeCommand("echo partial; exit 3", err), "");
  EXPECT_EQ(err, "exit status 3");
}

TEST_F(MicroTest, SystemLoadIsSampledOverTheInterval) {
  support::ScopedFakeClock clock(support::LocalTime(2024, 5, 2, 16, 50));
  auto src = pack_micro::GetSources();
  src.sampleInterval = std::chrono::seconds(1);
  pack_micro::SetSources(src);
  // user nice system idle iowait ...: 250 ticks pass, 150 of them idle or waiting for I/O.
  support::WriteFile(workdir_ / "stat", "cpu  100 0 100 800 50 0 0 0 0 0\n");
  double load = -1;
  std::string err = "unset";
  std::thread sampler([&] { load = pack_micro::getCPUUsage(err); });
  ASSERT_TRUE(clock->WaitForSleepers(1));
  support::WriteFile(workdir_ / "stat", "cpu  160 0 140 900 100 0 0 0 0 0\n");
  clock->Advance(std::chrono::seconds(1));
  sampler.join();
  EXPECT_EQ(err, "");
  EXPECT_DOUBLE_EQ(load, 40);

  // Counters that went backwards (a replaced file, a reset) give 0, not a negative share.
  std::thread again([&] { load = pack_micro::getCPUUsage(err); });
  ASSERT_TRUE(clock->WaitForSleepers(1));
  support::WriteFile(workdir_ / "stat", "cpu  1 0 1 8 0 0 0 0 0 0\n");
  clock->Advance(std::chrono::seconds(1));
  again.join();
  EXPECT_EQ(load, 0);
}

TEST_F(MicroTest, MonitorCyclesEveryFiveSecondsUntilStopped) {
  support::ScopedFakeClock clock(support::LocalTime(2024, 5, 2, 16, 50));
  testing::internal::CaptureStdout();
  std::jthread monitor([](std::stop_token stop) { pack_micro::Pack_CTL(stop); });
  for (size_t cycle = 1; cycle <= 3; ++cycle) {
    ASSERT_TRUE(standIns_.WaitForCalls("uptime", cycle));
    ASSERT_TRUE(clock->WaitForSleepers(1));  // the pause after the cycle
    EXPECT_EQ(standIns_.Calls("uptime").size(), cycle);
    if (cycle < 3) {
      clock->Advance(std::chrono::seconds(5));
    }
  }
  // A stop request ends the pause at once.
  monitor.request_stop();
  monitor.join();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(Ctl().CPUTemperature, "45 °C");
}

TEST_F(MicroTest, EachCycleReportsTheControllerToTheBackend) {
  support::FakeBackend backend;
  backend.On("POST", "*", support::FakeReply::Json(R"({"success":true})"));
  setting::Config().Set("monstats.api.url", backend.BaseUrl());
  setting::Config().Set("local.mac-id", std::string("0a1b2c3d4e"));
  models::State().With([](models::Shared& s) { s.My_HeadStatus.MqttConnected = true; });

  Cycle();
  pack_micro::WaitForControllerReport();
  ASSERT_EQ(backend.Requests().size(), 1u);
  EXPECT_EQ(backend.Requests()[0].path, "/api/v1/sites/info_notif/micro/mid/0a1b2c3d4e");
  const auto body = nlohmann::json::parse(backend.Requests()[0].body);
  EXPECT_EQ(body["status_microcontroller"], 1);
  EXPECT_EQ(models::State().With([](models::Shared& s) { return s.My_HeadStatus.Ctl; }), 1);

  // Once accepted, the same state is not sent again.
  Cycle();
  pack_micro::WaitForControllerReport();
  EXPECT_EQ(backend.Requests().size(), 1u);
}

}  // namespace
