// Controller host statistics: every few seconds the controller's own health (CPU temperature and load, load
// average, memory, swap, disk, uptime, identity) is measured, formatted as display texts into the "ctl" part of
// the status record, and the backend is told that the controller is alive.
//
// The sources (the thermal zone file, the /proc files and the fixed command lines) sit behind Sources, so tests
// point them at fixture files and put stand-ins for free, df and uptime first on PATH. The kernel files are read in
// place; the four command lines run through `bash -c`, each bounded in run time (Sources::childTimeout) and in the
// output kept, so a hung program cannot stall the monitor.
//
// Threads: Pack_CTL is the monitor's own thread; GetDataOSForMicro and the measurement operations run on it (tests
// call them directly). The controller report runs on one short thread of its own per cycle; at most one is in
// flight. SetSources is called before the monitor starts (tests, unusual boards).
#pragma once

#include <chrono>
#include <cstddef>
#include <stop_token>
#include <string>

namespace pack_micro {

struct Sources {
  std::string thermalZone = "/sys/class/thermal/thermal_zone0/temp";
  std::string loadAvg = "/proc/loadavg";
  std::string procStat = "/proc/stat";
  std::string uptimeCmd = "uptime -p";
  std::string memoryCmd = "free -m | awk '/Mem/ {print $3, $2}'";
  std::string swapCmd = "free -m | awk '/Swap/ {print $3, $2}'";
  std::string diskCmd = "df -h / | awk '/\\// {print $5, $2}'";
  // Each child normally ends within milliseconds; one that hangs (a stuck mount under df, say) is killed with
  // everything it started after this, and its measurement falls back like any other failure.
  std::chrono::milliseconds childTimeout{5'000};
  // Bytes of a child's output or a kernel file kept; everything read here is one short line.
  size_t outputCap = 64 << 10;
  // The system-load sample.
  std::chrono::milliseconds sampleInterval{1'000};
};
void SetSources(const Sources& sources);
Sources GetSources();

// The monitor: a cycle, then a 5-second pause, until `stop` is requested (never, in the agent). Guarded: an
// unexpected failure is printed as "Recovered from panic:" and ends the monitor.
void Pack_CTL(std::stop_token stop = {});

// One cycle: measures, writes the "ctl" fields of the status record and starts the controller report. Returns
// "" (each measurement handles its own failure: an error line, then its zero value).
std::string GetDataOSForMicro(std::stop_token stop = {});

// Waits until the controller report started by the last cycle has ended (tests, and the end of Pack_CTL).
void WaitForControllerReport();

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

// "%.0f" as the display texts use it: a tie goes to the even neighbour; NaN and the infinities read "NaN",
// "+Inf" and "-Inf".
std::string FormatWhole(double v);

}  // namespace pack_micro
