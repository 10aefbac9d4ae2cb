// Host statistics: the texts made from the kernel's figures against what uptime, free and df print (tables taken
// from the tools, and the real tools on this machine), the display texts and their fallbacks on fixture files
// and recording stand-ins, the error lines, the system-load sample, the bounded children, the monitor on the
// timer thread (no child per cycle) and the controller report to the backend.
#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "helpers/log.h"
#include "helpers/timer.h"
#include "models/global_var.h"
#include "pack_micro/host_stats.h"
#include "pack_notif/notifications.h"
#include "setting/config.h"
#include "support/fake_backend.h"
#include "support/fake_clock.h"
#include "support/stand_ins.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

std::string Fixture(const std::string& name) {
  return support::ReadFile(std::string(QUORVEX_SOURCE_DIR) + "/tests/support/fixtures/micro/" + name);
}

models::MainControllerData Ctl() {
  return models::State().With([](models::Shared& s) { return s.My_RespAllData.Data.MainCtl; });
}

struct statvfs Fs(uint64_t blocks, uint64_t bfree, uint64_t bavail, unsigned long blockSize = 4096) {
  struct statvfs fs {};
  fs.f_bsize = blockSize;
  fs.f_frsize = blockSize;
  fs.f_blocks = blocks;
  fs.f_bfree = bfree;
  fs.f_bavail = bavail;
  return fs;
}

// ---- the texts of the tools, from the kernel's figures ----

// Rows taken from `uptime -p` (procps-ng 4.0.2) with the given /proc/uptime; its odd cases included: each unit
// takes only what is strictly above it, so exactly one hour reads "60 minutes" and exactly 60 remaining seconds
// leave the minutes out.
TEST(ToolTextsTest, UptimeAsTheToolPrintsIt) {
  const struct {
    double seconds;
    const char* want;
  } cases[] = {
      {0.5, "up 0 minutes"},
      {59.9, "up 0 minutes"},
      {60, "up"},
      {61, "up 1 minute"},
      {120, "up 2 minutes"},
      {3600, "up 60 minutes"},
      {3601, "up 1 hour, 0 minutes"},
      {3660, "up 1 hour"},
      {3661, "up 1 hour, 1 minute"},
      {7200, "up 2 hours, 0 minutes"},
      {86400, "up 24 hours, 0 minutes"},
      {90000, "up 1 day, 60 minutes"},
      {274335.42, "up 3 days, 4 hours, 12 minutes"},
      {605000, "up 1 week, 3 minutes"},
      {691200, "up 1 week, 24 hours, 0 minutes"},
      {1483507.13, "up 2 weeks, 3 days, 4 hours, 5 minutes"},
      {31536000, "up 52 weeks, 24 hours, 0 minutes"},
      {31536060, "up 1 year"},
      {41000000.5, "up 1 year, 15 weeks, 4 days, 12 hours, 53 minutes"},
      {630720000, "up 2 decades, 0 minutes"},
      {2147483646, "up 6 decades, 8 years, 5 weeks, 3 hours, 14 minutes"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pack_micro::UptimeText(c.seconds), c.want) << c.seconds;
  }
  // Beyond what the tool can count, and nonsense: the tool itself is asked.
  EXPECT_EQ(pack_micro::UptimeText(3e9), std::nullopt);
  EXPECT_EQ(pack_micro::UptimeText(-1), std::nullopt);
  EXPECT_EQ(pack_micro::UptimeText(std::nan("")), std::nullopt);
}

// Rows taken from `free -m | awk ...` with the given /proc/meminfo.
TEST(ToolTextsTest, MemoryAndSwapAsFreePrintsThem) {
  const auto info = [](uint64_t total, uint64_t free, uint64_t avail, uint64_t swapTotal, uint64_t swapFree) {
    return "MemTotal: " + std::to_string(total) + " kB\nMemFree: " + std::to_string(free) +
           " kB\nMemAvailable: " + std::to_string(avail) + " kB\nSwapTotal: " + std::to_string(swapTotal) +
           " kB\nSwapFree: " + std::to_string(swapFree) + " kB\n";
  };
  const struct {
    std::string meminfo;
    std::optional<std::string> mem;
    std::optional<std::string> swap;
  } cases[] = {
      {Fixture("meminfo_board.txt"), "512 1987", "10 993"},
      {Fixture("meminfo_noswap.txt"), "1550 3925", "0 0"},
      {info(2035711, 1000000, 1510000, 1049599, 524288), "513 1987", "512 1024"},  // kB rounded down
      {info(2035712, 1000000, 1510001, 1048576, 1048577), "513 1988", "0 1024"},   // more free than total
      {info(10240, 1024, 20480, 0, 0), "9 10", "0 0"},  // an estimate above the total: the free memory counts
      {info(1000, 100, 2000, 0, 0), "0 0", "0 0"},
      // Without the kernel's estimate the tool estimates it: the command is asked.
      {Fixture("meminfo_no_available.txt"), std::nullopt, "10 993"},
      {info(2034688, 863232, 0, 0, 0), std::nullopt, "0 0"},
      {"garbage\n", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pack_micro::MemoryFields(c.meminfo), c.mem) << c.meminfo;
    EXPECT_EQ(pack_micro::SwapFields(c.meminfo), c.swap) << c.meminfo;
  }
}

// Rows taken from `df -h . | awk ...` on file systems of those counts (tmpfs and ext4 with reserved blocks).
TEST(ToolTextsTest, DiskAsDfPrintsIt) {
  const struct {
    struct statvfs fs;
    std::optional<std::string> want;
  } cases[] = {
      {Fs(3817472, 2990000, 2800000), "23% 15G"},
      {Fs(3817472, 190000, 0), "100% 15G"},  // full for users, root's reserve left
      {Fs(1910000, 522000, 522000), "73% 7.3G"},
      {Fs(234400, 90000, 80000), "65% 916M"},
      {Fs(483183820, 176000000, 170000000), "65% 1.8T"},
      {Fs(2621440, 2570238, 2570238), "2% 10G"},
      {Fs(2595000, 2595000, 2595000), "0% 9.9G"},
      {Fs(262118, 262118, 262118), "0% 1.0G"},  // 1023.9M rounds up to the next unit
      {Fs(56037, 26725, 22139, 1024), "57% 55M"},
      {Fs(0, 0, 0), "- 0"},
      {Fs(100, 200, 50), std::nullopt},  // more free than there is: the tool is asked
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pack_micro::DiskFields(c.fs), c.want) << c.fs.f_blocks << " " << c.fs.f_bfree << " " << c.fs.f_bavail;
  }
}

// On this machine: the texts made from the kernel's figures are the real tools' output. Memory and the minute
// may change between two readings, so the tool's text must equal ours from just before or just after it.
TEST(ToolTextsTest, TheRealToolsOnThisMachineAgree) {
  pack_micro::SetSources(pack_micro::Sources{});
  const pack_micro::Sources real;
  struct Case {
    const char* name;
    std::function<std::optional<std::string>()> ours;
    std::string command;
  };
  const auto meminfo = [&] { return support::ReadFile(real.procMeminfo); };
  const std::vector<Case> cases = {
      {"uptime", [&] { return pack_micro::UptimeText(std::stod(support::ReadFile(real.procUptime))); }, real.uptimeCmd},
      {"memory", [&] { return pack_micro::MemoryFields(meminfo()); }, real.memoryCmd},
      {"swap", [&] { return pack_micro::SwapFields(meminfo()); }, real.swapCmd},
      {"disk",
       [&]() -> std::optional<std::string> {
         struct statvfs fs {};
         return ::statvfs("/", &fs) == 0 ? pack_micro::DiskFields(fs) : std::nullopt;
       },
       real.diskCmd},
  };
  for (const auto& c : cases) {
    bool agreed = false;
    std::string last;
    for (int attempt = 0; attempt < 10 && !agreed; ++attempt) {
      const auto before = c.ours();
      std::string error;
      const std::string tool = pack_micro::executeCommand(c.command, error);
      const auto after = c.ours();
      ASSERT_EQ(error, "") << c.name;
      ASSERT_TRUE(before && after) << c.name;
      agreed = tool == *before || tool == *after;
      last = "tool: \"" + tool + "\", ours: \"" + *before + "\" / \"" + *after + "\"";
    }
    EXPECT_TRUE(agreed) << c.name << ": " << last;
  }
}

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

// ---- cycles on a board of fixture files ----

class MicroTest : public support::WorkDirTest {
 protected:
  void SetUp() override {
    saved_ = pack_micro::GetSources();
    Healthy();
  }
  void TearDown() override {
    pack_micro::StopMonitor();
    pack_notif::WaitForPendingNotifications();
    pack_micro::SetSources(saved_);
  }

  // A healthy board: every figure is read from the kernel's files (here: fixtures), and the tools' stand-ins
  // would answer too if they were asked.
  void Healthy() {
    setting::Config().Reset();
    models::State().Reset();
    pack_micro::Sources src;
    src.thermalZone = (workdir_ / "temp").string();
    src.loadAvg = (workdir_ / "loadavg").string();
    src.procStat = (workdir_ / "stat").string();
    src.procUptime = (workdir_ / "uptime").string();
    src.procMeminfo = (workdir_ / "meminfo").string();
    src.sampleInterval = std::chrono::milliseconds(0);
    disk_ = Fs(3817472, 2990000, 2800000);
    diskOk_ = true;
    src.statFs = [this](const char*, struct statvfs* out) {
      *out = disk_;
      return diskOk_ ? 0 : -1;
    };
    pack_micro::SetSources(src);
    Use("temp", "temp_45678.txt");
    Use("loadavg", "loadavg.txt");
    Use("stat", "proc_stat_example.txt");
    Use("uptime", "uptime_3_days.txt");
    Use("meminfo", "meminfo_board.txt");
    Free("free_m.txt");
    Df("df_h_15g.txt");
    standIns_.Add("uptime", {.stdout_text = Fixture("uptime_p.txt")});
  }
  // The kernel's figures cannot be read: every figure comes from its command line.
  void CommandsOnly() {
    std::filesystem::remove(workdir_ / "uptime");
    std::filesystem::remove(workdir_ / "meminfo");
    diskOk_ = false;
  }

  void Use(const std::string& file, const std::string& fixture) {
    support::WriteFile(workdir_ / file, Fixture(fixture));
  }
  void Free(const std::string& fixture) { standIns_.Add("free", {.stdout_text = Fixture(fixture)}); }
  void Df(const std::string& fixture) { standIns_.Add("df", {.stdout_text = Fixture(fixture)}); }
  size_t ToolCalls() {
    return standIns_.Calls("uptime").size() + standIns_.Calls("free").size() + standIns_.Calls("df").size();
  }

  // One cycle; returns what it printed.
  std::string Cycle() {
    testing::internal::CaptureStdout();
    EXPECT_EQ(pack_micro::GetDataOSForMicro(), "");
    return testing::internal::GetCapturedStdout();
  }

  support::StandIns standIns_;
  pack_micro::Sources saved_;
  struct statvfs disk_ {};
  bool diskOk_ = true;
};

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
      // From the kernel's figures.
      {"memory 512 of 1987", [] {}, &models::MainControllerData::MemoryUsage, "26 % of 1987M", ""},
      {"zram 10 of 993", [] {}, &models::MainControllerData::ZramUsage, "1 % of 993M", ""},
      {"no swap is 0/0", [this] { Use("meminfo", "meminfo_noswap.txt"); }, &models::MainControllerData::ZramUsage,
       "NaN % of 0M", ""},
      {"disk 15G at 23%", [] {}, &models::MainControllerData::DiskUsage, "23 % of 15G", ""},
      {"a full disk", [this] { disk_ = Fs(3817472, 190000, 0); }, &models::MainControllerData::DiskUsage,
       "100 % of 15G", ""},
      {"disk with a fractional size", [this] { disk_ = Fs(1910000, 522000, 522000); },
       &models::MainControllerData::DiskUsage, "73 % of 7G", ""},
      {"disk size in M", [this] { disk_ = Fs(234400, 90000, 80000); }, &models::MainControllerData::DiskUsage,
       "0 % of 0G", "Error getting disk usage: strconv.ParseFloat: parsing \"916M\": invalid syntax\n"},
      {"uptime in days", [] {}, &models::MainControllerData::UpTime, "up 3 days, 4 hours, 12 minutes", ""},
      {"uptime in weeks", [this] { Use("uptime", "uptime_2_weeks.txt"); }, &models::MainControllerData::UpTime,
       "up 2 weeks, 3 days, 4 hours, 5 minutes", ""},
      // From the command lines, where the kernel's figures cannot be read.
      {"free: memory", [this] { CommandsOnly(); }, &models::MainControllerData::MemoryUsage, "26 % of 1987M", ""},
      {"free: memory without the kernel's estimate", [this] { Use("meminfo", "meminfo_no_available.txt"); },
       &models::MainControllerData::MemoryUsage, "26 % of 1987M", ""},
      {"free: no swap", [this] { CommandsOnly(), Free("free_m_noswap.txt"); }, &models::MainControllerData::ZramUsage,
       "NaN % of 0M", ""},
      {"free without its Mem line", [this] { CommandsOnly(), Free("free_m_header_only.txt"); },
       &models::MainControllerData::MemoryUsage, "0 % of 0M", "Error getting memory usage: unexpected output \"\"\n"},
      {"free without its Swap line", [this] { CommandsOnly(), Free("free_m_header_only.txt"); },
       &models::MainControllerData::ZramUsage, "0 % of 0M", "Error getting ZRAM usage: unexpected output \"\"\n"},
      {"free printing non-numbers", [this] { CommandsOnly(), Free("free_m_garbage.txt"); },
       &models::MainControllerData::MemoryUsage, "0 % of 0M",
       "Error getting memory usage: strconv.ParseFloat: parsing \"?\": invalid syntax\n"},
      {"free with one number for swap", [this] { CommandsOnly(), Free("free_m_garbage.txt"); },
       &models::MainControllerData::ZramUsage, "0 % of 0M", "Error getting ZRAM usage: unexpected output \"993\"\n"},
      {"df: 15G", [this] { CommandsOnly(); }, &models::MainControllerData::DiskUsage, "23 % of 15G", ""},
      {"df: size in T", [this] { CommandsOnly(), Df("df_h_1_8t.txt"); }, &models::MainControllerData::DiskUsage,
       "0 % of 0G", "Error getting disk usage: strconv.ParseFloat: parsing \"1.8T\": invalid syntax\n"},
      {"uptime -p", [this] { CommandsOnly(); }, &models::MainControllerData::UpTime, "up 3 days, 4 hours, 12 minutes",
       ""},
      {"uptime -p failing", [this] { CommandsOnly(), standIns_.Add("uptime", {.exit_code = 1}); },
       &models::MainControllerData::UpTime, "", "Error getting uptime: exit status 1\n"},
      // The CPU and the load average.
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

TEST_F(MicroTest, AHealthyCycleStartsNoProgramAndTheFallbacksKeepTheirArguments) {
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
  EXPECT_EQ(ToolCalls(), 0u);

  // Where the kernel's figures cannot be read, the fixed command lines reach the programs with their arguments.
  CommandsOnly();
  Cycle();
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
  CommandsOnly();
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
  std::filesystem::remove(workdir_ / "uptime");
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

// The monitor on the timer: the two CPU readings one sample interval apart, then a cycle every 5 s after the
// previous one ended, with no program started and no thread of its own.
TEST_F(MicroTest, TheMonitorCyclesOnTheTimerEveryFiveSecondsWithoutPrograms) {
  const auto start = support::LocalTime(2024, 5, 2, 16, 50);
  support::ScopedFakeClock clock(start);
  auto src = pack_micro::GetSources();
  src.sampleInterval = std::chrono::seconds(1);
  pack_micro::SetSources(src);
  support::WriteFile(workdir_ / "stat", "cpu  100 0 100 800 50 0 0 0 0 0\n");
  testing::internal::CaptureStdout();
  pack_micro::StartMonitor();
  for (int cycle = 0; cycle < 3; ++cycle) {
    const auto first = start + cycle * 6s;  // 1 s of sample, then the 5-second pause
    ASSERT_TRUE(clock->WaitForSleepers(1));
    ASSERT_EQ(clock->Sleepers(), 1u);
    support::WriteFile(workdir_ / "stat", "cpu  160 0 140 900 100 0 0 0 0 0\n");
    clock->AdvanceTo(first + 1s);
    ASSERT_TRUE(clock->WaitForSleepers(1));
    EXPECT_EQ(Ctl().Dt.tp, first + 1s);
    EXPECT_EQ(Ctl().SystemLoad, "40 %");
    support::WriteFile(workdir_ / "stat", "cpu  100 0 100 800 50 0 0 0 0 0\n");
    clock->AdvanceTo(first + 6s);
  }
  pack_micro::StopMonitor();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(ToolCalls(), 0u);
  EXPECT_EQ(Ctl().CPUTemperature, "45 °C");
}

// A figure that needs its command line moves the rest of the cycle off the timer: the timer goes on with its other
// jobs while the command runs, and the next cycle follows the command's.
TEST_F(MicroTest, ACycleThatNeedsACommandLeavesTheTimerFree) {
  const auto start = support::LocalTime(2024, 5, 2, 16, 50);
  support::ScopedFakeClock clock(start);
  CommandsOnly();
  standIns_.Add("uptime", {.stdout_text = "up 9 days", .sleep_seconds = 3});
  testing::internal::CaptureStdout();
  pack_micro::StartMonitor();
  ASSERT_TRUE(standIns_.WaitForCalls("uptime", 1));
  std::atomic<bool> fired{false};
  helpers::SharedTimer().Once(start + 1s, [&] { fired = true; });
  clock->Advance(1s);
  for (int i = 0; i < 400 && !fired; ++i) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(fired);
  EXPECT_EQ(Ctl().UpTime, "");  // the uptime stand-in still sleeps
  for (int i = 0; i < 2000 && Ctl().UpTime.empty(); ++i) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(Ctl().UpTime, "up 9 days");
  ASSERT_TRUE(clock->WaitForSleepers(1));  // the next cycle, 5 s after this one ended
  clock->Advance(5s);
  EXPECT_TRUE(standIns_.WaitForCalls("uptime", 2));
  pack_micro::StopMonitor();
  testing::internal::GetCapturedStdout();
}

TEST_F(MicroTest, EachCycleReportsTheControllerToTheBackend) {
  support::FakeBackend backend;
  backend.On("POST", "*", support::FakeReply::Json(R"({"success":true})"));
  setting::Config().Set("monstats.api.url", backend.BaseUrl());
  setting::Config().Set("local.mac-id", std::string("0a1b2c3d4e"));
  models::State().With([](models::Shared& s) { s.My_HeadStatus.MqttConnected = true; });

  Cycle();
  pack_notif::WaitForPendingNotifications();
  ASSERT_EQ(backend.Requests().size(), 1u);
  EXPECT_EQ(backend.Requests()[0].path, "/api/v1/sites/info_notif/micro/mid/0a1b2c3d4e");
  const auto body = nlohmann::json::parse(backend.Requests()[0].body);
  EXPECT_EQ(body["status_microcontroller"], 1);
  EXPECT_EQ(models::State().With([](models::Shared& s) { return s.My_HeadStatus.Ctl; }), 1);

  // Once accepted, the same state is not sent again.
  Cycle();
  pack_notif::WaitForPendingNotifications();
  EXPECT_EQ(backend.Requests().size(), 1u);
}

}  // namespace
