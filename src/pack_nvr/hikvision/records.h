// The ISAPI answers of a Hikvision (or "gsb") NVR as records, and their decoders. Every decoder checks the root
// name (the user check accepts any root), reads the named elements on their local names, and fails on an integer
// or boolean that does not parse. A record that holds one child where the answer has several (one hdd, one
// NetworkInterface, one NTPServer) reads them all in document order, later values replacing earlier ones field by
// field. Elements not named here are ignored.
// Pure functions; any thread may call them.
#pragma once

#include <cstdint>
#include <pugixml.hpp>
#include <string>
#include <vector>

namespace pack_nvr {

struct HkUserCheck {
  int64_t statusValue = 0;
  std::string statusString;
  bool isDefaultPassword = false;
  bool isRiskPassword = false;
  bool isActivated = false;
};

struct HkDeviceInfo {
  std::string version, xmlns;
  std::string deviceName, deviceID, model, serialNumber, macAddress, firmwareVersion, firmwareReleasedDate,
      encoderVersion, encoderReleasedDate, deviceType;
  int64_t telecontrolID = 0;
};

struct HkHdd {
  std::string version, xmlns;
  int64_t id = 0;
  std::string hddName, hddPath, hddType, status;
  int64_t capacity = 0;
  int64_t freeSpace = 0;
  std::string property;
};

struct HkHddList {
  std::string version, xmlns;
  int64_t size = 0;
  HkHdd hdd;
};

struct HkChannelInfo {
  std::string version, xmlns;
  int64_t id = 0;
  int64_t InsertChanNo = 0;  // EagleEye/StreamFusion/InsertChanNo
};

struct HkChannelInfoList {
  std::string version, xmlns;
  std::vector<HkChannelInfo> channels;  // at most kMaxNvrChannels
  size_t dropped = 0;                   // ChannelInfo elements past the cap, left undecoded
};

struct HkMTU {
  int64_t value = 0;
  int64_t min = 0;
  int64_t max = 0;
};

struct HkNetworkInterface {
  int64_t id = 0;
  // IPAddress
  std::string ipVersion, addressingType, ipAddress, subnetMask, ipv6Address, bitMask;
  std::string defaultGateway, primaryDNS, secondaryDNS;  // each .../ipAddress
  bool DNSEnable = false;
  // Discovery
  bool upnpEnabled = false;
  bool zeroconfEnabled = false;
  // Link
  std::string MACAddress;
  bool autoNegotiation = false;
  int64_t speed = 0;
  std::string duplex;
  HkMTU MTU;
};

struct HkNetworkInterfaceList {
  std::string version, xmlns;
  HkNetworkInterface iface;
};

struct HkTime {
  std::string version, xmlns;
  std::string timeMode, localTime, timeZone;
};

struct HkNTPServer {
  std::string version, xmlns;
  int64_t id = 0;
  std::string addressingFormatType, hostName;
  int64_t portNo = 0;
  int64_t synchronizeInterval = 0;
};

struct HkNTPServerList {
  std::string version, xmlns;
  HkNTPServer server;
};

// Each returns "" or the decoding error.
std::string DecodeUserCheck(const pugi::xml_node& root, HkUserCheck& out);
std::string DecodeDeviceInfo(const pugi::xml_node& root, HkDeviceInfo& out);
std::string DecodeHddList(const pugi::xml_node& root, HkHddList& out);
std::string DecodeChannelInfoList(const pugi::xml_node& root, HkChannelInfoList& out);
std::string DecodeNetworkInterfaceList(const pugi::xml_node& root, HkNetworkInterfaceList& out);
std::string DecodeTime(const pugi::xml_node& root, HkTime& out);
std::string DecodeNTPServerList(const pugi::xml_node& root, HkNTPServerList& out);

}  // namespace pack_nvr
