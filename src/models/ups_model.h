// The UPS part of the status record ("ups").
#pragma once

#include <cstdint>
#include <string>

#include "models/time.h"

namespace models {

struct UPSStream {
  std::string InputVoltage;       // "in_volt"
  std::string InputFaultVoltage;  // "in_fault"
  std::string InputFrequency;     // "in_freq"
  std::string OutputVoltage;      // "out_volt"
  std::string OutputCurrent;      // "out_cur"
  std::string BatteryLevel;       // "bat_lvl"
  int64_t BatteryPercentage = 0;  // "bat_percent"
  std::string Temperature;        // "temp"
};

struct UPSDataInfo {
  Time Dt;                     // "dt"
  std::string Q1;              // "q1"
  std::string F;               // "f"
  int64_t CtlReq = 0;          // "req_ctl"
  Time LastUpdateData;         // "req_dt"
  int64_t AlarmGeneral = 0;    // "alarm"
  int64_t LowBat = 0;          // "low_bat"
  int64_t BatteryFail = 0;     // "bat_fail"
  int64_t UtilityFail = 0;     // "util_fail"
  int64_t Bypass = 0;          // "bypass"
  int64_t UPSOn = 0;           // "ups_on"
  int64_t UPSFail = 0;         // "ups_fail"
  int64_t TestInProgress = 0;  // "intest"
  int64_t UPSTurnedOff = 0;    // "turned_off"
  int64_t BeeperOn = 0;        // "beep_on"
  int64_t Overload = 0;        // "overload"
  std::string Model;           // "model"
  UPSStream Stream;            // "stream"
};

}  // namespace models
