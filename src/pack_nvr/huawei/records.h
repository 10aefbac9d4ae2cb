// The Huawei NVR's JSON answers as records, and their decoders. Every answer is an object with a text `result`
// and an object `data`. Decoding follows one rule set: a member of the wrong JSON type (a number where a text is
// expected, a list where an object is, a fraction or an out-of-range number for an integer) fails the whole
// answer; a missing member or a null leaves the field empty; members not listed here are ignored. Each decoder
// fills a fresh record, so nothing of an earlier answer can show through a later one.
// Pure functions; any thread may call them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pack_nvr {

struct HwLengthRule {
  std::string type;
  int64_t min_len = 0;
  int64_t max_len = 0;
};

// /Login/Range
struct HuaweiFetchInfo {
  std::string result;
  HwLengthRule username;
  HwLengthRule password;
  bool first_login_flag = false;
  std::string site_version;
  std::vector<std::string> lang_strs;
  std::string default_lang;
};

// /SystemInfo/Base/Get
struct HwBaseInfoData {
  std::string result;
  std::string device_name, device_type, hardware_version, software_version, build_time, video_format, hdd_volume,
      ip_address, web, mac_address, network_state, public_cloud_state, channel_num;
};

struct HwChannel {
  std::string alias, camera_type, state, mainstream, substream, mobile_stream, motion_detection, privacy_zone;
};

// /SystemInfo/Channel/Get: `channel_info` maps channel names to channels.
struct HwChannelData {
  std::string result;
  std::vector<std::pair<std::string, HwChannel>> channel_info;  // at most kMaxNvrChannels
  size_t dropped = 0;                                           // members past the cap, left undecoded
};

struct HwDisk {
  int64_t id = 0;
  std::string model, serial_no, firmware, device_type, active, status;
  int64_t total_size = 0, free_size = 0, total_time = 0, free_time = 0;
  bool format_enable = false, delete_enable = false;
};

// /StorageConfig/Disk/Get
struct HwGetStorageInfoData {
  std::string result;
  std::vector<HwDisk> disk_info;
  std::string over_write;
  std::string hdd_format_type;
};

// /SystemInfo/Network/Get
struct HwNetworkData {
  std::string result;
  struct {
    std::string dhcp, ip_address, subnet_mask, gateway, mac_address, dns1, dns2;
  } wan;
  struct {
    std::string ip_address, subnet_mask;
  } lan;
  struct {
    std::string web, https;
  } port;
  struct {
    std::string total_bandwidth, used_bandwidth;
  } bandwidth;
};

// /SystemConfig/DateTime/Get
struct HwSystemTimeData {
  std::string result;
  std::string date, time, date_format, time_zone;
};

// /SystemConfig/NTP/Get
struct HwSystemConfigNtp {
  std::string result;
  bool ntp_enable = false;
  std::string custom_server;
};

// Each returns "" or the decoding error.
std::string DecodeHuaweiFetchInfo(std::string_view body, HuaweiFetchInfo& out);
std::string DecodeHwBaseInfo(std::string_view body, HwBaseInfoData& out);
std::string DecodeHwChannelData(std::string_view body, HwChannelData& out);
std::string DecodeHwStorageInfo(std::string_view body, HwGetStorageInfoData& out);
std::string DecodeHwNetwork(std::string_view body, HwNetworkData& out);
std::string DecodeHwSystemTime(std::string_view body, HwSystemTimeData& out);
std::string DecodeHwNtp(std::string_view body, HwSystemConfigNtp& out);

// The channel record in a plain readable form (field names and values), for the channel query's printout.
std::string DescribeHwChannelData(const HwChannelData& d);

}  // namespace pack_nvr
