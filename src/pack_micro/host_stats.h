// Controller host statistics: every few seconds the controller's own health (CPU temperature and load, load
// average, memory, swap, disk, uptime, identity) is measured, formatted as display texts into the "ctl" part of
// the status record, and the backend is told that the controller is alive.
//
// The figures come from the kernel's own files (/proc/stat, /proc/uptime, /proc/meminfo, /proc/loadavg, the
// thermal zone) and statvfs of "/", formatted into exactly the texts the board's `uptime -p`, `free -m` and
// `df -h` print, so no program is started in a normal cycle. Where a figure cannot be read that way (a file
// missing or not in the expected form, a file system that reports impossible counts) that measurement runs its
// fixed command line through `bash -c` instead, bounded in run time (Sources::childTimeout) and in the output kept.
// The sources sit behind Sources, so tests point them at fixture files and put stand-ins first on PATH.
//
// Threads: the monitor is a job of the shared timer thread (helpers::Timer): the first reading of the CPU sample,
// then, one sample interval later, the second reading and every other figure. A cycle that needs a command hands
// its rest to the "qv-micro" worker, and the next cycle is started from there; the controller report is queued for
// the notification worker (pack_notif::PostNotif_Ctl; pack_notif::WaitForPendingNotifications waits for it, and
// a report still waiting there when the next cycle's comes is replaced by it). GetDataOSForMicro and the measurement
// operations run a whole cycle on the caller's thread (tests, benchmarks). SetSources is called before the monitor
// starts.
#pragma once

#include <sys/statvfs.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

namespace pack_micro {

struct Sources {
  std::string thermalZone = "/sys/class/thermal/thermal_zone0/temp";
  std::string loadAvg = "/proc/loadavg";
  std::string procStat = "/proc/stat";
  std::string procUptime = "/proc/uptime";
  std::string procMeminfo = "/proc/meminfo";
  std::string diskPath = "/";
  // How the disk figures are read (nullptr: ::statvfs).
  std::function<int(const char*, struct statvfs*)> statFs;
  // The fallbacks, where a figure cannot be read directly.
  std::string uptimeCmd = "uptime -p";
  std::string memoryCmd = "free -m | awk '/Mem/ {print $3, $2}'";
  std::string swapCmd = "free -m | awk '/Swap/ {print $3, $2}'";
  std::string diskCmd = "df -h / | awk '/\\// {print $5, $2}'";
  // Each child normally ends within milliseconds; one that hangs (a stuck mount under df, say) is killed with
  // everything it started after this, and its measurement falls back like any other failure.
  std::chrono::milliseconds childTimeout{5'000};
  // Bytes of a child's output or a kernel file kept (/proc/stat of a many-core board is the largest).
  size_t outputCap = 64 << 10;
  // The system-load sample.
  std::chrono::milliseconds sampleInterval{1'000};
};
void SetSources(const Sources& sources);
Sources GetSources();

// The monitor on the shared timer: a cycle, then a 5-second pause. StartMonitor returns at once (the agent);
// StopMonitor ends it and waits for a cycle in progress. Pack_CTL runs it until `stop` (tests). An unexpected
// failure is printed as "Recovered from panic:" and ends the monitor.
void StartMonitor();
void StopMonitor();
void Pack_CTL(std::stop_token stop = {});

// One cycle on the caller's thread: measures, writes the "ctl" fields of the status record and starts the
// controller report. Returns "" (each measurement handles its own failure: an error line, then its zero value).
std::string GetDataOSForMicro(std::stop_token stop = {});

// Runs `bash -c cmdline` and returns its standard output with white space trimmed; "" and the run error in
// `error` on failure (a non-zero exit, the time limit, a stop request).
std::string executeCommand(const std::string& cmdline, std::string& error, std::stop_token stop = {});

// The measurements. Each returns its value(s) and sets `error` ("" on success).
// System-wide CPU busy share over Sources::sampleInterval (all CPUs together), in percent.
double getCPUUsage(std::string& error, std::stop_token stop = {});
std::string getUptime(std::string& error, std::stop_token stop = {});
// Used share of memory in percent (used / total * 100; 0/0 is NaN) and the total in MiB.
double getMemoryUsage(double& total, std::string& error, std::stop_token stop = {});
double getZRAMUsage(double& total, std::string& error, std::stop_token stop = {});
// Use percentage and size in G as df prints them.
double getDiskUsage(double& total, std::string& error, std::stop_token stop = {});
// Whole degrees as text ("" when the board has no thermal zone, without error).
std::string getCPUTemperature(std::string& error);
std::string getLoadAverage(std::string& error);
// Busy share since boot from the first "cpu" line of /proc/stat, in percent.
double getCPULoad(std::string& error);

// The texts of the fixed command lines, made from the kernel's figures; nullopt where the figures do not allow
// it (the command then runs).
// `uptime -p` for an uptime in seconds, trimmed ("up 2 weeks, 3 days, 4 hours, 5 minutes").
std::optional<std::string> UptimeText(double seconds);
// `free -m | awk '/Mem/ {print $3, $2}'` and the same for "Swap": "<used> <total>" in MiB from /proc/meminfo.
std::optional<std::string> MemoryFields(const std::string& meminfo);
std::optional<std::string> SwapFields(const std::string& meminfo);
// `df -h / | awk '/\// {print $5, $2}'`: "<use>% <size>" from the file system's counts ("18% 252G").
std::optional<std::string> DiskFields(const struct statvfs& fs);

// "%.0f" as the display texts use it: a tie goes to the even neighbour; NaN and the infinities read "NaN",
// "+Inf" and "-Inf".
std::string FormatWhole(double v);

}  // namespace pack_micro
