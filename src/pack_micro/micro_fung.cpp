// Controller host statistics: the monitor loop, one cycle, the measurements and their display texts.
#include "pack_micro/micro_fung.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "encoding/json_writer.h"
#include "helpers/any.h"
#include "helpers/clock.h"
#include "helpers/log.h"
#include "helpers/process.h"
#include "models/global_var.h"
#include "pack_notif/notif_fung.h"
#include "setting/config.h"

namespace pack_micro {
namespace {

constexpr std::chrono::seconds kCyclePause{5};
constexpr const char* kNoCPUInfo = "could not find CPU information";

struct PackageState {
  std::mutex mu;
  Sources sources;  // guarded by mu
  // The controller report of the last cycle; guarded by mu. `reportBusy` is set under mu and cleared by the
  // report thread itself when it ends.
  std::thread report;
  bool reportBusy = false;
};

// Never destroyed: a report thread may still be running when the process ends.
PackageState& pkg() {
  static auto* s = new PackageState();
  return *s;
}

std::string trim(const std::string& s) {
  const char* ws = " \t\n\r\v\f";
  const size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) {
    return "";
  }
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

std::vector<std::string> fields(const std::string& s) {
  std::istringstream in(s);
  std::vector<std::string> out;
  for (std::string f; in >> f;) {
    out.push_back(f);
  }
  return out;
}

// A decimal number as the display texts read it; the error texts name the number like the parsers of the
// other tools on the board do.
bool parseNumber(const std::string& s, double& out, std::string& error) {
  const std::string head = "strconv.ParseFloat: parsing \"" + s + "\": ";
  if (s.empty() || std::isspace(static_cast<unsigned char>(s.front())) != 0) {
    error = head + "invalid syntax";
    return false;
  }
  errno = 0;
  char* end = nullptr;
  const double v = std::strtod(s.c_str(), &end);
  if (end != s.c_str() + s.size()) {
    error = head + "invalid syntax";
    return false;
  }
  if (errno == ERANGE && std::isinf(v)) {
    error = head + "value out of range";
    return false;
  }
  out = v;
  return true;
}

std::string unexpected(const std::string& what, const std::string& output) {
  return "unexpected " + what + " \"" + output + "\"";
}

// "used total" from one of the free command lines.
double usedShare(const std::string& cmdline, double& total, std::string& error, std::stop_token stop) {
  total = 0;
  const std::string out = executeCommand(cmdline, error, std::move(stop));
  if (!error.empty()) {
    return 0;
  }
  const auto f = fields(out);
  double used = 0;
  double all = 0;
  if (f.size() < 2) {
    error = unexpected("output", out);
    return 0;
  }
  if (!parseNumber(f[0], used, error) || !parseNumber(f[1], all, error)) {
    return 0;
  }
  total = all;
  return used / all * 100;
}

// The trimmed content of a small kernel file. Read in place rather than through `cat`: the same text, two process
// starts fewer per cycle, and no child that could hang.
std::string readTrimmed(const std::string& path, std::string& error) {
  error.clear();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = "open " + path + ": " + std::strerror(errno);
    return "";
  }
  const size_t cap = GetSources().outputCap;
  std::string out;
  char buf[4096];
  while (out.size() < cap) {
    const ssize_t n = ::read(fd, buf, std::min(sizeof buf, cap - out.size()));
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      error = "read " + path + ": " + std::strerror(errno);
      break;
    }
    if (n == 0) {
      break;
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return error.empty() ? trim(out) : "";
}

// The counters of the first line of /proc/stat whose first field is "cpu".
bool cpuLine(const std::string& path, std::vector<double>& counters, std::string& error) {
  std::ifstream in(path);
  if (!in) {
    error = "open " + path + ": " + std::strerror(errno);
    return false;
  }
  for (std::string line; std::getline(in, line);) {
    const auto f = fields(line);
    if (f.empty() || f[0] != "cpu") {
      continue;
    }
    if (f.size() < 5) {
      break;
    }
    counters.clear();
    for (size_t i = 1; i < f.size() && i <= 8; ++i) {
      double v = 0;
      if (!parseNumber(f[i], v, error)) {
        return false;
      }
      counters.push_back(v);
    }
    return true;
  }
  error = kNoCPUInfo;
  return false;
}

struct CPUTimes {
  double total = 0;
  double idle = 0;
};

// user nice system idle iowait irq softirq steal; waiting for I/O counts as idle.
bool cpuTimes(const std::string& path, CPUTimes& t, std::string& error) {
  std::vector<double> c;
  if (!cpuLine(path, c, error)) {
    return false;
  }
  t = CPUTimes{};
  for (const double v : c) {
    t.total += v;
  }
  t.idle = c[3] + (c.size() > 4 ? c[4] : 0);
  return true;
}

// The time zone abbreviation of the local zone at `t`.
std::string zoneAbbreviation(helpers::TimePoint t) {
  const std::time_t tt = helpers::SysClock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  return tm.tm_zone != nullptr ? tm.tm_zone : "";
}

// The controller address: the operator's `local.ip` when set, otherwise the address learnt at start.
std::string controllerAddress() {
  std::string ip = setting::Config().GetString("local.ip");
  if (ip.empty()) {
    ip = setting::Config().GetString("local.ip-address");
  }
  return ip;
}

// Tells the backend the controller works, from a short thread of its own. While the previous report is still in
// flight (a slow backend), this cycle's is skipped: the state is the same, and the next cycle reports again. Once
// the backend has the state no thread is started at all: the report would send nothing.
void startControllerReport() {
  if (!pack_notif::CtlNotifDue(1)) {
    return;
  }
  auto& s = pkg();
  std::lock_guard lock(s.mu);
  if (s.reportBusy) {
    return;
  }
  if (s.report.joinable()) {
    s.report.join();
  }
  s.reportBusy = true;
  s.report = std::thread([] {
    helpers::RecoverFromPanic([] { pack_notif::SendNotif_Ctl(1); });
    std::lock_guard done(pkg().mu);
    pkg().reportBusy = false;
  });
}

std::string percentOf(double pct, double total, const char* unit) {
  return FormatWhole(pct) + " % of " + FormatWhole(total) + unit;
}

}  // namespace

void SetSources(const Sources& sources) {
  std::lock_guard lock(pkg().mu);
  pkg().sources = sources;
}

Sources GetSources() {
  std::lock_guard lock(pkg().mu);
  return pkg().sources;
}

std::string FormatWhole(double v) {
  if (std::isnan(v)) {
    return "NaN";
  }
  if (std::isinf(v)) {
    return v > 0 ? "+Inf" : "-Inf";
  }
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.0f", v);
  return buf;
}

std::string executeCommand(const std::string& cmdline, std::string& error, std::stop_token stop) {
  const Sources src = GetSources();
  helpers::ProcessOptions o;
  o.argv = {"bash", "-c", cmdline};
  o.err = helpers::ProcessOptions::Output::kDiscard;
  o.timeout = src.childTimeout;
  o.output_cap = src.outputCap;
  o.stop = std::move(stop);
  const helpers::ProcessResult r = helpers::RunProcess(o);
  if (!r.ok()) {
    error = r.ErrorText();
    return "";
  }
  error.clear();
  return trim(r.out);
}

double getCPUUsage(std::string& error, std::stop_token stop) {
  const Sources src = GetSources();
  CPUTimes a;
  CPUTimes b;
  error.clear();
  if (!cpuTimes(src.procStat, a, error)) {
    return 0;
  }
  if (!helpers::SleepFor(src.sampleInterval, stop)) {
    error = "sample interrupted";
    return 0;
  }
  if (!cpuTimes(src.procStat, b, error)) {
    return 0;
  }
  const double total = b.total - a.total;
  if (!(total > 0)) {
    return 0;  // no tick passed, or counters that went backwards
  }
  const double busy = (total - (b.idle - a.idle)) / total * 100;
  return std::clamp(busy, 0.0, 100.0);
}

std::string getUptime(std::string& error, std::stop_token stop) {
  return executeCommand(GetSources().uptimeCmd, error, std::move(stop));
}

double getMemoryUsage(double& total, std::string& error, std::stop_token stop) {
  return usedShare(GetSources().memoryCmd, total, error, std::move(stop));
}

double getZRAMUsage(double& total, std::string& error, std::stop_token stop) {
  return usedShare(GetSources().swapCmd, total, error, std::move(stop));
}

double getDiskUsage(double& total, std::string& error, std::stop_token stop) {
  total = 0;
  const std::string out = executeCommand(GetSources().diskCmd, error, std::move(stop));
  if (!error.empty()) {
    return 0;
  }
  auto f = fields(out);
  if (f.size() < 2) {
    error = unexpected("output", out);
    return 0;
  }
  if (f[0].ends_with('%')) {
    f[0].pop_back();
  }
  if (f[1].ends_with('G')) {
    f[1].pop_back();
  }
  double pct = 0;
  double size = 0;
  if (!parseNumber(f[0], pct, error) || !parseNumber(f[1], size, error)) {
    return 0;
  }
  total = size;
  return pct;
}

std::string getCPUTemperature(std::string& error) {
  error.clear();
  const std::string path = GetSources().thermalZone;
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) {
    return "";
  }
  const std::string milli = readTrimmed(path, error);
  if (!error.empty()) {
    return "";
  }
  // Millidegrees: whole degrees are the text without its last three digits (truncated, not rounded).
  const bool negative = !milli.empty() && milli.front() == '-';
  const std::string digits = negative ? milli.substr(1) : milli;
  if (milli.size() < 3 || digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) {
    error = unexpected("temperature", milli);
    return "";
  }
  std::string whole = milli.substr(0, milli.size() - 3);
  // Below one degree (either side of zero) nothing is left of the digits.
  if (whole.empty() || whole == "-") {
    whole = "0";
  }
  return whole;
}

std::string getLoadAverage(std::string& error) { return readTrimmed(GetSources().loadAvg, error); }

double getCPULoad(std::string& error) {
  error.clear();
  std::vector<double> c;
  if (!cpuLine(GetSources().procStat, c, error)) {
    return 0;
  }
  const double total = c[0] + c[1] + c[2] + c[3];
  return (total - c[3]) / total * 100;
}

std::string GetDataOSForMicro(std::stop_token stop) {
  std::string err;

  const double sysLoad = getCPUUsage(err, stop);
  if (!err.empty()) {
    helpers::Println("Error getting system load:", err);
  }
  const std::string uptime = getUptime(err, stop);
  if (!err.empty()) {
    helpers::Println("Error getting uptime:", err);
  }
  double memTotal = 0;
  const double memPct = getMemoryUsage(memTotal, err, stop);
  if (!err.empty()) {
    helpers::Println("Error getting memory usage:", err);
  }
  double swapTotal = 0;
  const double swapPct = getZRAMUsage(swapTotal, err, stop);
  if (!err.empty()) {
    helpers::Println("Error getting ZRAM usage:", err);
  }
  double diskTotal = 0;
  const double diskPct = getDiskUsage(diskTotal, err, stop);
  if (!err.empty()) {
    helpers::Println("Error getting disk usage:", err);
  }
  const std::string temp = getCPUTemperature(err);
  if (!err.empty()) {
    helpers::Println("Error:", err);
  }
  const std::string loadAvg = getLoadAverage(err);
  if (!err.empty()) {
    helpers::Println("Error getting load average:", err);
  }
  const double cpuLoad = getCPULoad(err);
  if (!err.empty()) {
    helpers::Println("Error getting CPU load:", err);
  }

  const helpers::TimePoint now = helpers::Now();
  models::MainControllerData c;
  c.OS = "linux";
  c.Aarch = "arm64";
  c.SystemLoad = FormatWhole(sysLoad) + " %";
  c.UpTime = uptime;
  c.MemoryUsage = percentOf(memPct, memTotal, "M");
  c.ZramUsage = percentOf(swapPct, swapTotal, "M");
  c.DiskUsage = percentOf(diskPct, diskTotal, "G");
  c.CPUTemperature = temp + " °C";
  c.LoadAverage = loadAvg;
  c.CPULoad = FormatWhole(cpuLoad) + " %";
  c.Tz = zoneAbbreviation(now);
  c.Dt = models::Time::At(now);
  c.IpAddr = controllerAddress();
  c.M_ID = setting::Config().GetString("local.mac-id");
  c.M_Name = setting::Config().GetString("local.hostname");

  models::State().With([&](models::Shared& s) {
    auto& m = s.My_RespAllData.Data.MainCtl;
    // SiteID and BinVer belong to other writers.
    c.SiteID = m.SiteID;
    c.BinVer = m.BinVer;
    m = std::move(c);
  });

  startControllerReport();
  return "";
}

void WaitForControllerReport() {
  // Joined outside the lock: the report thread takes it to mark its end.
  std::thread last;
  {
    std::lock_guard lock(pkg().mu);
    last = std::move(pkg().report);
  }
  if (last.joinable()) {
    last.join();
  }
}

void Pack_CTL(std::stop_token stop) {
  helpers::RecoverFromPanic([&] {
    while (!stop.stop_requested()) {
      const std::string err = GetDataOSForMicro(stop);
      if (!err.empty()) {
        QLOG("Error getting data OS:", err);
      }
      if (!helpers::SleepFor(kCyclePause, stop)) {
        break;
      }
    }
  });
  WaitForControllerReport();
}

}  // namespace pack_micro
