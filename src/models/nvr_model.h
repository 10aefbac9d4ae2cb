// The NVR part of the status record ("nvr").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "models/time.h"

namespace models {

struct DeviceInfo {
  std::string Model;     // "model"
  std::string Firmware;  // "firmware"
};

struct NvrNetworkInfo {
  std::string IPAddr;        // "ip"
  std::string Subnet;        // "subnet"
  std::string DNSPrimary;    // "dns1"
  std::string DNSSecondary;  // "dns2"
};

struct StorageInfo {
  int64_t Capacity = 0;    // "capacity"
  int64_t FreeSpace = 0;   // "free"
  std::string DiskStatus;  // "status"
  std::string Overwrite;   // "overwrite"
};

struct SystemTime {
  std::string Datetime;    // "dt"
  std::string Dateformat;  // "df"
  std::string Timezone;    // "tz"
};

struct NtpConfig {
  bool Enable = false;   // "enable"
  std::string Server;    // "server"
  std::string Port;      // "port"
  std::string Interval;  // "interval"
};

struct ChannelResult {
  int64_t ChannelId = 0;  // "id"
  std::string Channel;    // "channel"
  std::string Status;     // "status": "Online" / "Offline"
};

struct NVRData {
  Time Dt;                                        // "dt"
  // Members named like their types, hence the qualified type names.
  ::models::DeviceInfo DeviceInfo;                     // "device"
  ::models::NvrNetworkInfo NetworkInfo;                // "network"
  ::models::StorageInfo StorageInfo;                   // "storage"
  ::models::SystemTime SystemTime;                     // "systime"
  ::models::NtpConfig NtpConfig;                       // "ntp"
  std::optional<std::vector<ChannelResult>> CamInfo;  // "cam"; an absent list is written as null
  int64_t CamInfoStatus = 0;                           // "cam_status"
};

}  // namespace models
