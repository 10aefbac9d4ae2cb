// Controller host statistics: the monitor on the timer, one cycle, the measurements, and the texts of the
// board's tools made from the kernel's figures.
#include "pack_micro/host_stats.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "helpers/any.h"
#include "helpers/clock.h"
#include "helpers/fd.h"
#include "helpers/file_io.h"
#include "helpers/log.h"
#include "helpers/process.h"
#include "helpers/timer.h"
#include "helpers/worker.h"
#include "models/global_var.h"
#include "pack_notif/notifications.h"
#include "setting/config.h"

namespace pack_micro {
namespace {

constexpr std::chrono::seconds kCyclePause{5};
constexpr const char* kNoCPUInfo = "could not find CPU information";

struct PackageState {
  std::mutex mu;
  Sources sources;  // guarded by mu
};

// Never destroyed: a worker may still run when the process ends.
PackageState& pkg() {
  static auto* s = new PackageState();
  return *s;
}

// The rest of a cycle that needs a command (one cycle at a time).
helpers::Worker& cycleWorker() {
  static auto* w = new helpers::Worker("qv-micro", 1);
  return *w;
}

std::string trim(std::string_view s) {
  const char* ws = " \t\n\r\v\f";
  const size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) {
    return "";
  }
  return std::string(s.substr(b, s.find_last_not_of(ws) - b + 1));
}

std::vector<std::string> fields(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i])) != 0) {
      ++i;
    }
    const size_t start = i;
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i])) == 0) {
      ++i;
    }
    if (i > start) {
      out.emplace_back(s.substr(start, i - start));
    }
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

// A small kernel file, whole (up to `cap` bytes). Read in place: no child that could hang.
bool readFile(const std::string& path, size_t cap, std::string& out, std::string& error) {
  error.clear();
  out.clear();
  const helpers::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    error = helpers::PathErrorText("open", path, errno, helpers::ReasonCase::AsSystem);
    return false;
  }
  char buf[4096];
  while (out.size() < cap) {
    const ssize_t n = ::read(fd.get(), buf, std::min(sizeof buf, cap - out.size()));
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      error = helpers::PathErrorText("read", path, errno, helpers::ReasonCase::AsSystem);
      break;
    }
    if (n == 0) {
      break;
    }
    out.append(buf, static_cast<size_t>(n));
  }
  return error.empty();
}

std::string readTrimmed(const std::string& path, size_t cap, std::string& error) {
  std::string content;
  return readFile(path, cap, content, error) ? trim(content) : "";
}

// The counters of the first line of /proc/stat whose first field is "cpu" (up to eight of them).
bool cpuLine(const std::string& path, size_t cap, std::vector<double>& counters, std::string& error) {
  std::string content;
  if (!readFile(path, cap, content, error)) {
    return false;
  }
  std::string_view rest = content;
  while (!rest.empty()) {
    const size_t eol = rest.find('\n');
    const std::string_view line = rest.substr(0, eol);
    rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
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

// One reading of the CPU counters: the sample's busy and idle times and the load since boot.
struct CPUTimes {
  double total = 0;
  double idle = 0;
  double sinceBoot = 0;  // (user + nice + system) / (user + nice + system + idle) * 100
};

// user nice system idle iowait irq softirq steal; waiting for I/O counts as idle in the sample.
bool cpuTimes(const std::string& path, size_t cap, CPUTimes& t, std::string& error) {
  std::vector<double> c;
  if (!cpuLine(path, cap, c, error)) {
    return false;
  }
  t = CPUTimes{};
  for (const double v : c) {
    t.total += v;
  }
  t.idle = c[3] + (c.size() > 4 ? c[4] : 0);
  const double four = c[0] + c[1] + c[2] + c[3];
  t.sinceBoot = (four - c[3]) / four * 100;
  return true;
}

double busyShare(const CPUTimes& a, const CPUTimes& b) {
  const double total = b.total - a.total;
  if (!(total > 0)) {
    return 0;  // no tick passed, or counters that went backwards
  }
  return std::clamp((total - (b.idle - a.idle)) / total * 100, 0.0, 100.0);
}

// ---- the texts of the fixed command lines, from the kernel's figures ----

// "key:   value kB" of /proc/meminfo, in kB.
std::optional<uint64_t> meminfoValue(std::string_view meminfo, std::string_view key) {
  size_t at = 0;
  while (at < meminfo.size()) {
    const size_t eol = std::min(meminfo.find('\n', at), meminfo.size());
    const std::string_view line = meminfo.substr(at, eol - at);
    at = eol + 1;
    if (line.size() <= key.size() || line.substr(0, key.size()) != key || line[key.size()] != ':') {
      continue;
    }
    size_t i = key.size() + 1;
    while (i < line.size() && line[i] == ' ') {
      ++i;
    }
    uint64_t v = 0;
    const auto [end, ec] = std::from_chars(line.data() + i, line.data() + line.size(), v);
    if (ec != std::errc() || end == line.data() + i) {
      return std::nullopt;
    }
    return v;
  }
  return std::nullopt;
}

// "used total" in MiB, as free -m prints them (kB counts divided by 1024, rounded down).
std::string mibPair(uint64_t usedKb, uint64_t totalKb) {
  return std::to_string(usedKb / 1024) + " " + std::to_string(totalKb / 1024);
}

// The human-readable size of df -h: powers of 1024, rounded up, one decimal below 10 ("7.3G", "15G", "1.0T").
// Exact integer arithmetic on the byte count, as the tool does it.
std::optional<std::string> humanSize(uint64_t blocks, uint64_t blockSize) {
  static constexpr char kLetters[] = {'\0', 'K', 'M', 'G', 'T', 'P', 'E', 'Z', 'Y'};
  constexpr unsigned kBase = 1024;
  constexpr int kMaxExponent = 8;
  if (blockSize != 0 && blocks > UINT64_MAX / blockSize) {
    return std::nullopt;
  }
  uint64_t amt = blocks * blockSize;
  unsigned tenths = 0;
  // 0: exact; 1: below half a tenth; 2: exactly half; 3: above half.
  unsigned rounding = 0;
  int exponent = 0;
  std::string fraction;
  if (kBase <= amt) {
    do {
      const unsigned r10 = static_cast<unsigned>(amt % kBase) * 10 + tenths;
      const unsigned r2 = (r10 % kBase) * 2 + (rounding >> 1);
      amt /= kBase;
      tenths = r10 / kBase;
      rounding = r2 < kBase ? (r2 + rounding != 0 ? 1 : 0) : 2 + (kBase < r2 + rounding ? 1 : 0);
      ++exponent;
    } while (kBase <= amt && exponent < kMaxExponent);
    if (amt < 10) {
      if (rounding > 0) {
        ++tenths;
        rounding = 0;
        if (tenths == 10) {
          ++amt;
          tenths = 0;
        }
      }
      if (amt < 10) {
        fraction = "." + std::to_string(tenths);
        tenths = 0;
        rounding = 0;
      }
    }
  }
  if (tenths + rounding > 0) {
    ++amt;
    if (amt == kBase && exponent < kMaxExponent) {
      ++exponent;
      fraction = ".0";
      amt = 1;
    }
  }
  std::string out = std::to_string(amt) + fraction;
  if (kLetters[exponent] != '\0') {
    out += kLetters[exponent];
  }
  return out;
}

// ---- the figures of a cycle ----

enum class Figure { Uptime, Memory, Swap, Disk };

// The figure's text as its command line prints it, made from the kernel's figures; nullopt when they cannot be
// read (the command runs instead).
std::optional<std::string> directText(Figure f, const Sources& src) {
  std::string content;
  std::string error;
  switch (f) {
    case Figure::Uptime: {
      if (!readFile(src.procUptime, src.outputCap, content, error)) {
        return std::nullopt;
      }
      char* end = nullptr;
      const double secs = std::strtod(content.c_str(), &end);
      if (end == content.c_str()) {
        return std::nullopt;
      }
      return UptimeText(secs);
    }
    case Figure::Memory:
    case Figure::Swap:
      if (!readFile(src.procMeminfo, src.outputCap, content, error)) {
        return std::nullopt;
      }
      return f == Figure::Memory ? MemoryFields(content) : SwapFields(content);
    case Figure::Disk: {
      struct statvfs fs {};
      const int rc = src.statFs ? src.statFs(src.diskPath.c_str(), &fs) : ::statvfs(src.diskPath.c_str(), &fs);
      if (rc != 0) {
        return std::nullopt;
      }
      return DiskFields(fs);
    }
  }
  return std::nullopt;
}

const std::string& commandOf(Figure f, const Sources& src) {
  switch (f) {
    case Figure::Uptime:
      return src.uptimeCmd;
    case Figure::Memory:
      return src.memoryCmd;
    case Figure::Swap:
      return src.swapCmd;
    case Figure::Disk:
      break;
  }
  return src.diskCmd;
}

std::string runCommand(const std::string& cmdline, const Sources& src, std::string& error, std::stop_token stop) {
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

// The figure's text: read directly, else from its command (only when `commands`; otherwise nullopt).
std::optional<std::string> figureText(Figure f, const Sources& src, bool commands, std::string& error,
                                      std::stop_token stop) {
  error.clear();
  if (auto text = directText(f, src)) {
    return text;
  }
  if (!commands) {
    return std::nullopt;
  }
  return runCommand(commandOf(f, src), src, error, std::move(stop));
}

// "used total" (the free command lines): used / total * 100 and the total.
double usedShare(const std::string& out, double& total, std::string& error) {
  total = 0;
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

// "use% size" (the df command line): the use percentage and the size in G.
double diskShare(const std::string& out, double& total, std::string& error) {
  total = 0;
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

// Everything one cycle measures, with each measurement's error ("" when it succeeded).
struct Cycle {
  CPUTimes first;
  std::string firstError;
  double sysLoad = 0;
  std::string sysLoadError;
  double cpuLoad = 0;
  std::string cpuLoadError;
  std::string uptime;
  std::string uptimeError;
  double memPct = 0, memTotal = 0;
  std::string memError;
  double swapPct = 0, swapTotal = 0;
  std::string swapError;
  double diskPct = 0, diskTotal = 0;
  std::string diskError;
  std::string temp;
  std::string tempError;
  std::string loadAvg;
  std::string loadAvgError;
};

// The second reading of the CPU counters: the sample's share and the load since boot.
void endSample(Cycle& c, const Sources& src) {
  CPUTimes second;
  std::string error;
  if (!cpuTimes(src.procStat, src.outputCap, second, error)) {
    c.sysLoadError = c.firstError.empty() ? error : c.firstError;
    c.cpuLoadError = error;
    return;
  }
  if (c.firstError.empty()) {
    c.sysLoad = busyShare(c.first, second);
  } else {
    c.sysLoadError = c.firstError;
  }
  c.cpuLoad = second.sinceBoot;
}

std::string temperature(const Sources& src, std::string& error) {
  error.clear();
  std::error_code ec;
  if (!std::filesystem::exists(src.thermalZone, ec)) {
    return "";
  }
  const std::string milli = readTrimmed(src.thermalZone, src.outputCap, error);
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

// Every figure after the CPU sample. Without `commands`, returns false as soon as one needs its command line
// (the caller then measures again where commands may run); with them, always true.
bool measureRest(Cycle& c, const Sources& src, bool commands, const std::stop_token& stop) {
  const auto up = figureText(Figure::Uptime, src, commands, c.uptimeError, stop);
  if (!up) {
    return false;
  }
  c.uptime = *up;
  const auto mem = figureText(Figure::Memory, src, commands, c.memError, stop);
  if (!mem) {
    return false;
  }
  c.memTotal = 0;
  c.memPct = c.memError.empty() ? usedShare(*mem, c.memTotal, c.memError) : 0;
  const auto swap = figureText(Figure::Swap, src, commands, c.swapError, stop);
  if (!swap) {
    return false;
  }
  c.swapTotal = 0;
  c.swapPct = c.swapError.empty() ? usedShare(*swap, c.swapTotal, c.swapError) : 0;
  const auto disk = figureText(Figure::Disk, src, commands, c.diskError, stop);
  if (!disk) {
    return false;
  }
  c.diskTotal = 0;
  c.diskPct = c.diskError.empty() ? diskShare(*disk, c.diskTotal, c.diskError) : 0;
  c.temp = temperature(src, c.tempError);
  c.loadAvg = readTrimmed(src.loadAvg, src.outputCap, c.loadAvgError);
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

std::string percentOf(double pct, double total, const char* unit) {
  return FormatWhole(pct) + " % of " + FormatWhole(total) + unit;
}

// The end of a cycle: the error lines in the order of the measurements, the record, the report.
void finishCycle(const Cycle& c) {
  const std::pair<const char*, const std::string*> errors[] = {
      {"Error getting system load:", &c.sysLoadError},  {"Error getting uptime:", &c.uptimeError},
      {"Error getting memory usage:", &c.memError},     {"Error getting ZRAM usage:", &c.swapError},
      {"Error getting disk usage:", &c.diskError},      {"Error:", &c.tempError},
      {"Error getting load average:", &c.loadAvgError}, {"Error getting CPU load:", &c.cpuLoadError},
  };
  for (const auto& [label, error] : errors) {
    if (!error->empty()) {
      helpers::Println(label, *error);
    }
  }

  const helpers::TimePoint now = helpers::Now();
  models::MainControllerData m;
  m.OS = "linux";
  m.Aarch = "arm64";
  m.SystemLoad = FormatWhole(c.sysLoad) + " %";
  m.UpTime = c.uptime;
  m.MemoryUsage = percentOf(c.memPct, c.memTotal, "M");
  m.ZramUsage = percentOf(c.swapPct, c.swapTotal, "M");
  m.DiskUsage = percentOf(c.diskPct, c.diskTotal, "G");
  m.CPUTemperature = c.temp + " °C";
  m.LoadAverage = c.loadAvg;
  m.CPULoad = FormatWhole(c.cpuLoad) + " %";
  m.Tz = zoneAbbreviation(now);
  m.Dt = models::Time::At(now);
  m.IpAddr = controllerAddress();
  m.M_ID = setting::Config().GetString("local.mac-id");
  m.M_Name = setting::Config().GetString("local.hostname");

  models::State().With([&](models::Shared& s) {
    auto& ctl = s.My_RespAllData.Data.MainCtl;
    // SiteID and BinVer belong to other writers.
    m.SiteID = ctl.SiteID;
    m.BinVer = ctl.BinVer;
    ctl = std::move(m);
  });

  // Tells the backend the controller works: queued for the notification worker, and only while the backend does
  // not have that state yet.
  pack_notif::PostNotif_Ctl(1);
}

// ---- the monitor on the timer ----

struct Monitor {
  std::mutex mu;
  bool running = false;           // guarded by mu
  uint64_t generation = 0;        // guarded by mu: changes at every start and stop
  helpers::Timer::JobId job = 0;  // guarded by mu: the timer job of the current cycle
  std::stop_source stop;          // guarded by mu: ends a command of the current cycle
};

Monitor& monitor() {
  static auto* m = new Monitor();
  return *m;
}

void startCycleLocked(Monitor& m, helpers::TimePoint at);

// The next cycle, if the monitor still runs as the one that started this cycle.
void scheduleNext(uint64_t generation, helpers::TimePoint at) {
  auto& m = monitor();
  std::lock_guard lock(m.mu);
  if (m.running && m.generation == generation) {
    startCycleLocked(m, at);
  }
}

// A cycle on the timer: the first CPU reading, then (one sample interval later) the rest. A cycle whose figures
// need a command line goes on on the cycle worker, which starts the next cycle when it is done.
void startCycleLocked(Monitor& m, helpers::TimePoint at) {
  const uint64_t generation = m.generation;
  const std::stop_token stop = m.stop.get_token();
  auto cycle = std::make_shared<std::optional<Cycle>>();
  m.job = helpers::SharedTimer().Add(
      at, [cycle, generation, stop](helpers::TimePoint) -> std::optional<helpers::TimePoint> {
        const Sources src = GetSources();
        if (!*cycle) {
          cycle->emplace();
          Cycle& c = **cycle;
          cpuTimes(src.procStat, src.outputCap, c.first, c.firstError);
          return helpers::Now() + src.sampleInterval;
        }
        Cycle c = std::move(**cycle);
        cycle->reset();
        endSample(c, src);
        if (measureRest(c, src, false, stop)) {
          finishCycle(c);
          return helpers::Now() + kCyclePause;
        }
        const bool handed = cycleWorker().Post([c, src, generation, stop]() mutable {
          measureRest(c, src, true, stop);
          finishCycle(c);
          scheduleNext(generation, helpers::Now() + kCyclePause);
        });
        if (!handed) {
          return helpers::Now() + kCyclePause;  // the previous cycle's command still runs: try again later
        }
        return std::nullopt;
      });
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

std::optional<std::string> UptimeText(double seconds) {
  // The tool works on the seconds as a whole number of the C int type; beyond it (68 years) its text is garbage.
  if (!(seconds >= 0) || seconds >= static_cast<double>(INT_MAX)) {
    return std::nullopt;
  }
  // Each unit takes what is strictly above it, counted down from the largest; so an uptime of exactly one hour
  // reads "60 minutes", and minutes are left out when exactly 60 seconds remain, as the tool prints them.
  struct Unit {
    int seconds;
    const char* one;
    const char* many;
  };
  static constexpr Unit kUnits[] = {{315360000, "decade", "decades"},
                                    {31536000, "year", "years"},
                                    {604800, "week", "weeks"},
                                    {86400, "day", "days"},
                                    {3600, "hour", "hours"}};
  double rest = seconds;
  std::string out = "up ";
  bool first = true;
  const auto add = [&](int n, const char* one, const char* many) {
    out += (first ? "" : ", ") + std::to_string(n) + " " + (n > 1 ? many : one);
    first = false;
  };
  for (const Unit& u : kUnits) {
    if (rest > u.seconds) {
      const int n = static_cast<int>(rest) / u.seconds;
      rest -= static_cast<double>(n) * u.seconds;
      add(n, u.one, u.many);
    }
  }
  int minutes = 0;
  if (rest > 60) {
    minutes = static_cast<int>(rest) / 60;
    rest -= minutes * 60.0;
  }
  if (minutes != 0 || rest < 60) {
    out += (first ? "" : ", ") + std::to_string(minutes) + (minutes != 1 ? " minutes" : " minute");
  }
  return trim(out);
}

std::optional<std::string> MemoryFields(const std::string& meminfo) {
  const auto total = meminfoValue(meminfo, "MemTotal");
  const auto available = meminfoValue(meminfo, "MemAvailable");
  const auto free = meminfoValue(meminfo, "MemFree");
  // Without the kernel's own estimate of available memory the tool estimates it: leave that to the tool.
  if (!total || !available || *available == 0 || !free) {
    return std::nullopt;
  }
  // An estimate above the total is not believed; the free memory counts instead.
  const uint64_t avail = *available > *total ? *free : *available;
  return mibPair(*total > avail ? *total - avail : 0, *total);
}

std::optional<std::string> SwapFields(const std::string& meminfo) {
  const auto total = meminfoValue(meminfo, "SwapTotal");
  const auto free = meminfoValue(meminfo, "SwapFree");
  if (!total || !free) {
    return std::nullopt;
  }
  return mibPair(*total > *free ? *total - *free : 0, *total);
}

std::optional<std::string> DiskFields(const struct statvfs& fs) {
  const uint64_t blockSize = fs.f_frsize != 0 ? fs.f_frsize : fs.f_bsize;
  const uint64_t blocks = fs.f_blocks;
  const uint64_t bfree = fs.f_bfree;
  const uint64_t bavail = fs.f_bavail;
  // Counts that contradict each other are left to the tool, which has its own ways with them.
  if (bfree > blocks || bavail > blocks) {
    return std::nullopt;
  }
  const auto size = humanSize(blocks, blockSize);
  if (!size) {
    return std::nullopt;
  }
  // The share of the space a user may fill (the reserved blocks left out), rounded up.
  const uint64_t used = blocks - bfree;
  const unsigned __int128 nonRootTotal = static_cast<unsigned __int128>(used) + bavail;
  std::string pct = "-";
  if (nonRootTotal != 0) {
    const unsigned __int128 u100 = static_cast<unsigned __int128>(used) * 100;
    const uint64_t p = static_cast<uint64_t>(u100 / nonRootTotal + (u100 % nonRootTotal != 0 ? 1 : 0));
    pct = std::to_string(p) + "%";
  }
  return pct + " " + *size;
}

std::string executeCommand(const std::string& cmdline, std::string& error, std::stop_token stop) {
  return runCommand(cmdline, GetSources(), error, std::move(stop));
}

double getCPUUsage(std::string& error, std::stop_token stop) {
  const Sources src = GetSources();
  CPUTimes a;
  CPUTimes b;
  error.clear();
  if (!cpuTimes(src.procStat, src.outputCap, a, error)) {
    return 0;
  }
  if (!helpers::SleepFor(src.sampleInterval, stop)) {
    error = "sample interrupted";
    return 0;
  }
  if (!cpuTimes(src.procStat, src.outputCap, b, error)) {
    return 0;
  }
  return busyShare(a, b);
}

std::string getUptime(std::string& error, std::stop_token stop) {
  return figureText(Figure::Uptime, GetSources(), true, error, std::move(stop)).value_or("");
}

double getMemoryUsage(double& total, std::string& error, std::stop_token stop) {
  total = 0;
  const auto out = figureText(Figure::Memory, GetSources(), true, error, std::move(stop));
  return error.empty() ? usedShare(out.value_or(""), total, error) : 0;
}

double getZRAMUsage(double& total, std::string& error, std::stop_token stop) {
  total = 0;
  const auto out = figureText(Figure::Swap, GetSources(), true, error, std::move(stop));
  return error.empty() ? usedShare(out.value_or(""), total, error) : 0;
}

double getDiskUsage(double& total, std::string& error, std::stop_token stop) {
  total = 0;
  const auto out = figureText(Figure::Disk, GetSources(), true, error, std::move(stop));
  return error.empty() ? diskShare(out.value_or(""), total, error) : 0;
}

std::string getCPUTemperature(std::string& error) { return temperature(GetSources(), error); }

std::string getLoadAverage(std::string& error) {
  const Sources src = GetSources();
  return readTrimmed(src.loadAvg, src.outputCap, error);
}

double getCPULoad(std::string& error) {
  const Sources src = GetSources();
  CPUTimes t;
  error.clear();
  return cpuTimes(src.procStat, src.outputCap, t, error) ? t.sinceBoot : 0;
}

std::string GetDataOSForMicro(std::stop_token stop) {
  const Sources src = GetSources();
  Cycle c;
  cpuTimes(src.procStat, src.outputCap, c.first, c.firstError);
  if (c.firstError.empty() && !helpers::SleepFor(src.sampleInterval, stop)) {
    c.firstError = "sample interrupted";
  }
  endSample(c, src);
  measureRest(c, src, true, stop);
  finishCycle(c);
  return "";
}

void StartMonitor() {
  auto& m = monitor();
  std::lock_guard lock(m.mu);
  if (m.running) {
    return;
  }
  m.running = true;
  ++m.generation;
  m.stop = std::stop_source();
  startCycleLocked(m, helpers::Now());
}

void StopMonitor() {
  auto& m = monitor();
  helpers::Timer::JobId job = 0;
  {
    std::lock_guard lock(m.mu);
    m.running = false;
    ++m.generation;
    m.stop.request_stop();
    job = std::exchange(m.job, 0);
  }
  helpers::SharedTimer().Cancel(job);
  cycleWorker().Wait();
}

void Pack_CTL(std::stop_token stop) {
  StartMonitor();
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  cv.wait(lock, stop, [] { return false; });
  lock.unlock();
  StopMonitor();
}

}  // namespace pack_micro
