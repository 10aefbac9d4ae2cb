// The records every subsystem shares, and the one lock that guards them.
//
// The status record, the run-state, the NVR connection settings and the controller secrets live together in one
// object with one mutex. Writers update a group of related fields inside one With() call; readers take a copy
// (Snapshot) or serialise inside With(), so no reader ever sees a half-written text or list.
// Any thread may call these. Tests call Reset() to start from the state of a fresh process.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>

#include "models/mainctl_model.h"
#include "models/nvr_model.h"
#include "models/sensor_model.h"
#include "models/time.h"
#include "models/ups_model.h"

namespace models {

struct AllData {
  MainControllerData MainCtl;         // "ctl"
  UPSDataInfo UPSData;                // "ups"
  ::models::NVRData NVRData;          // "nvr"
  std::array<SensorItem, 2> Sensors;  // "sensors": always two entries
};

// Envelope of the all_data message.
struct RespAllData {
  std::string Cmd;  // "cmd"
  AllData Data;     // "data"
};

// Run-state: what has been reported (-1 nothing reported, 0 fault, 1 normal). Not serialised.
struct HeadStatus {
  int Ctl = -1;
  int Ups = -1;
  int Nvr = -1;
  int Cctv = -1;
  bool MqttConnected = false;
  bool ReadNvrRunning = false;
  bool UpsHasSendLog = false;
};

// NVR connection settings in memory.
struct NVRSetData {
  std::string Ip;
  std::string BaseURL;
  std::string Tipe;  // "hikvision", "gsb", "huawei", "spc"
  std::string Username;
  std::string Password;
  // The login values of a session (the Huawei cookie and token) are the driver's own, not kept here.
};

// Controller secrets from the backend site record. Asu goes only to sudo's standard input: never logged,
// printed, published or written to config.yml.
struct MainControllerRahasia {
  std::string Asu;
};

// Everything guarded by the status-model lock.
struct Shared {
  RespAllData My_RespAllData;
  HeadStatus My_HeadStatus;
  NVRSetData My_NVRSetData;
  MainControllerRahasia My_CtlSecret;
};

class StatusModel {
 public:
  // Runs f(Shared&) under the lock and returns what f returns. Do not call other packages from inside f.
  template <typename F>
  decltype(auto) With(F&& f) {
    std::lock_guard lock(mu_);
    return std::forward<F>(f)(data_);
  }
  // A copy of everything, taken under the lock.
  Shared Snapshot() {
    std::lock_guard lock(mu_);
    return data_;
  }
  // Back to the state of a fresh process (zero record, run-state as start-up sets it).
  void Reset() {
    std::lock_guard lock(mu_);
    data_ = Shared{};
  }

 private:
  std::mutex mu_;
  Shared data_;  // guarded by mu_
};

// The one status model of the process.
StatusModel& State();

}  // namespace models
