// The SPC NVR's XML answers as records, and their decoders. Every answer is an `envelope` whose `body` holds
// `content` and an integer `error`. Elements are read in document order; integers and booleans must parse (an
// empty element reads as 0 or false), a repeated element that is not a list overwrites what the earlier one set,
// and elements not listed here are ignored. Each decoder is handed a fresh record, so nothing of an earlier answer
// shows through a later one.
// Pure functions; any thread may call them.
#pragma once

#include <cstdint>
#include <pugixml.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace pack_nvr {

struct SpcValue {  // an element with `value` and `supported`
  std::string value, supported;
};

// get.hdd.base
struct SpcHddData {
  bool exist = false;
  int64_t diskid = 0;
  std::string status, name, attr, type;
  int64_t total = 0, free = 0;
  bool group = false;
  int64_t groupid = 0;
};
struct SpcHddBase {
  int64_t error = 0;
  std::string mode;
  int64_t groupmax = 0;
  SpcHddData data;  // datalist/data
  int64_t totalsum = 0, freesum = 0, totalrecdays = 0, freerecdays = 0;
  bool sleep = false;
  std::string full, fulloption;
  int64_t autodelete = 0;
};

// get.channelmanagement.channeltype
struct SpcChannel {
  int64_t id = 0;
  std::string type;
  int64_t resolution = 0, protocol = 0;
};
struct SpcChannelType {
  int64_t error = 0;
  std::vector<SpcChannel> channels;  // at most kMaxNvrChannels
  size_t dropped = 0;                // channel elements past the cap, left undecoded
};

// get.network.base
struct SpcLan {
  std::string name;
  SpcValue nctype;
  bool dhcp = false;
  std::string ipaddress, mac, subnetmask, gateway;
};
struct SpcNetworkBase {
  int64_t error = 0;
  SpcLan lan;  // lanlist/lan
  std::string dns, secondarydns;
  bool innerip = false, hsdownload = false, transfermode = false;
  SpcValue transferpolicy;
  int64_t maxusers = 0, mediaport = 0, httpport = 0, handsetport = 0, httpsport = 0, rtspport = 0;
  std::string rtspurl;
  int64_t support_multi_eth = 0, support_innerip = 0, support_dhcp = 0, valid = 0;  // ability
};

// get.system.info
struct SpcSystemInfo {
  int64_t error = 0;
  std::string type, mac;
  int64_t channelnum = 0, analognum = 0, digitalnum = 0;
  std::string audioport, alarmport, version;
  std::string releasedate;  // RFC 3339, checked
  std::string model;
};

// get.system.general
struct SpcDstPoint {
  std::string year, month, day, week, hour, minute;
};
struct SpcSystemGeneral {
  int64_t error = 0;
  SpcValue language, datesplit, dateformat, timeformat, videostandard;
  std::string timezone, datetime;
  bool dst_enabled = false;
  SpcValue dst_type;
  SpcDstPoint dst_start, dst_end;
  std::string autologout;
  bool startupwizard = false;
  std::string deviceid, hostname, smartdisplay, smarttracking, support_hostname;
};

// get.network.ntp
struct SpcNtp {
  int64_t error = 0;
  bool enable = false;
  std::string server, serveroption, ip;
  int64_t port = 0, updatetime = 0;
};

// Root decoders for DecodeXMLDocument / ParseXML: "" or the error. A failure can leave the fields read before it.
std::string DecodeSpcHddBase(const pugi::xml_node& root, SpcHddBase& out);
std::string DecodeSpcChannelType(const pugi::xml_node& root, SpcChannelType& out);
std::string DecodeSpcNetworkBase(const pugi::xml_node& root, SpcNetworkBase& out);
std::string DecodeSpcSystemInfo(const pugi::xml_node& root, SpcSystemInfo& out);
std::string DecodeSpcSystemGeneral(const pugi::xml_node& root, SpcSystemGeneral& out);
std::string DecodeSpcNtp(const pugi::xml_node& root, SpcNtp& out);

// True when `s` is an RFC 3339 time (2024-05-06T10:20:30Z, with optional fraction and a numeric offset).
bool IsRFC3339(std::string_view s);

}  // namespace pack_nvr
