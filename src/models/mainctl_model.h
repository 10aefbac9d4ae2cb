// The controller part of the status record ("ctl").
#pragma once

#include <string>

#include "models/time.h"

namespace models {

struct MainControllerData {
  std::string CPUTemperature;  // "cpu_temp"
  std::string CPULoad;         // "cpu_load"
  std::string LoadAverage;     // "cpu_avg"
  std::string SystemLoad;      // "sys_load"
  std::string UpTime;          // "uptime"
  std::string MemoryUsage;     // "memory"
  std::string ZramUsage;       // "zram"
  std::string DiskUsage;       // "disk"
  std::string IpAddr;          // "ip"
  std::string Tz;              // "tz"
  Time Dt;                     // "dt": moment of the last statistics update; unset before the first cycle
  std::string M_ID;            // "mid"
  std::string M_Name;          // "name"
  double SiteID = 0;           // "siteid"
  std::string OS;              // "os"
  std::string Aarch;           // "aarch"
  std::string BinVer;          // "verbin"
};

}  // namespace models
