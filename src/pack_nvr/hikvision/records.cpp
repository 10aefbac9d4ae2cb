// Decoders of the Hikvision ISAPI answers (see records.h).
#include "pack_nvr/hikvision/records.h"

#include <string_view>

#include "pack_nvr/driver.h"
#include "pack_nvr/xml_decode.h"

namespace pack_nvr {
namespace {

// Walks the child elements of a node; each reader returns "" or an error, and the first error stops the walk.
template <typename F>
std::string eachElement(const pugi::xml_node& node, F&& f) {
  // Only direct children are visited, in document order. A reader that needs a deeper level, such
  // as the Discovery part of readInterface, starts another walk from inside its callback.
  for (const pugi::xml_node child : node.children()) {
    // Text, comment and other non-element nodes between the elements are passed over, so
    // whitespace in an indented answer does not reach the reader.
    if (child.type() != pugi::node_element) {
      continue;
    }
    // The reader's error goes up unchanged through every nested walk, so one bad value deep in the
    // tree fails the whole decode. Fields set before it keep their new values.
    if (std::string err = f(LocalName(child), child); !err.empty()) {
      return err;
    }
  }
  return "";
}

// The error of the parse is handed straight back, which lets a callback end with this call as its
// result.
std::string readInt(const pugi::xml_node& n, int64_t& out) { return ParseXmlInt(ElementText(n), out); }
std::string readBool(const pugi::xml_node& n, bool& out) { return ParseXmlBool(ElementText(n), out); }
// Text is taken as it stands and cannot fail; the constant "" gives it the same shape as readInt
// and readBool, so callers treat all three alike.
std::string readText(const pugi::xml_node& n, std::string& out) {
  out = ElementText(n);
  return "";
}

// The version and xmlns attributes every ISAPI record carries.
void readHead(const pugi::xml_node& n, std::string& version, std::string& xmlns) {
  // Attributes are matched on their full name, so a prefixed declaration such as xmlns:x is not
  // taken for xmlns. A missing attribute leaves its string as it was.
  for (const pugi::xml_attribute a : n.attributes()) {
    const std::string_view name = a.name();
    if (name == "version") {
      version = a.value();
    } else if (name == "xmlns") {
      xmlns = a.value();
    }
  }
}

// An element holding one ipAddress (DefaultGateway, PrimaryDNS, SecondaryDNS).
std::string readAddressOf(const pugi::xml_node& n, std::string& out) {
  // The address sits one level below the element passed in. When there is no ipAddress child, the
  // walk finds nothing, returns "" and leaves out unchanged.
  return eachElement(
      n, [&](std::string_view name, const pugi::xml_node& c) { return name == "ipAddress" ? readText(c, out) : ""; });
}

// Used for the UPnP and Zeroconf elements, whose flag is a child and not their own text. Without
// an enabled child the flag keeps its value.
std::string readEnabled(const pugi::xml_node& n, bool& out) {
  return eachElement(
      n, [&](std::string_view name, const pugi::xml_node& c) { return name == "enabled" ? readBool(c, out) : ""; });
}

// DecodeHddList calls this on the same record for each disk. With disk 1 giving id 1, status "ok"
// and capacity 1000, and disk 2 giving id 2 and status "error" but no capacity, the record ends as
// id 2, "error", 1000.
std::string readHdd(const pugi::xml_node& n, HkHdd& h) {
  readHead(n, h.version, h.xmlns);
  return eachElement(n, [&](std::string_view name, const pugi::xml_node& c) -> std::string {
    if (name == "id") {
      return readInt(c, h.id);
    }
    if (name == "hddName") {
      return readText(c, h.hddName);
    }
    if (name == "hddPath") {
      return readText(c, h.hddPath);
    }
    if (name == "hddType") {
      return readText(c, h.hddType);
    }
    if (name == "status") {
      return readText(c, h.status);
    }
    if (name == "capacity") {
      return readInt(c, h.capacity);
    }
    if (name == "freeSpace") {
      return readInt(c, h.freeSpace);
    }
    if (name == "property") {
      return readText(c, h.property);
    }
    return "";
  });
}

// Follows EagleEye/StreamFusion/InsertChanNo with one walk for each level. If either level is
// absent, out is not touched and the channel keeps its default of 0.
std::string readInsertChanNo(const pugi::xml_node& eagleEye, int64_t& out) {
  return eachElement(eagleEye, [&](std::string_view name, const pugi::xml_node& fusion) -> std::string {
    if (name != "StreamFusion") {
      return "";
    }
    return eachElement(fusion, [&](std::string_view inner, const pugi::xml_node& c) -> std::string {
      return inner == "InsertChanNo" ? readInt(c, out) : "";
    });
  });
}

// Expects a fresh record, as DecodeChannelInfoList gives it; a reused one would keep the values of
// the previous channel wherever this one lacks an element.
std::string readChannel(const pugi::xml_node& n, HkChannelInfo& ch) {
  readHead(n, ch.version, ch.xmlns);
  return eachElement(n, [&](std::string_view name, const pugi::xml_node& c) -> std::string {
    if (name == "id") {
      return readInt(c, ch.id);
    }
    if (name == "EagleEye") {
      return readInsertChanNo(c, ch.InsertChanNo);
    }
    return "";
  });
}

// Writes into the interface's own flat record. The comparison is case-sensitive: the ipAddress
// child read here is distinct from the IPAddress group that readInterface matches to get here.
std::string readIPAddress(const pugi::xml_node& n, HkNetworkInterface& i) {
  return eachElement(n, [&](std::string_view name, const pugi::xml_node& c) -> std::string {
    if (name == "ipVersion") {
      return readText(c, i.ipVersion);
    }
    if (name == "addressingType") {
      return readText(c, i.addressingType);
    }
    if (name == "ipAddress") {
      return readText(c, i.ipAddress);
    }
    if (name == "subnetMask") {
      return readText(c, i.subnetMask);
    }
    if (name == "ipv6Address") {
      return readText(c, i.ipv6Address);
    }
    if (name == "bitMask") {
      return readText(c, i.bitMask);
    }
    // The gateway and the two DNS entries wrap their address in a further ipAddress element, so
    // readText on them directly would not pick that address.
    if (name == "DefaultGateway") {
      return readAddressOf(c, i.defaultGateway);
    }
    if (name == "PrimaryDNS") {
      return readAddressOf(c, i.primaryDNS);
    }
    if (name == "SecondaryDNS") {
      return readAddressOf(c, i.secondaryDNS);
    }
    if (name == "DNSEnable") {
      return readBool(c, i.DNSEnable);
    }
    return "";
  });
}

// The limits are attributes and the value is the element's text: min="500" max="1500" around 1400
// gives min 500, max 1500, value 1400. The value is not checked against the limits.
std::string readMTU(const pugi::xml_node& n, HkMTU& m) {
  for (const pugi::xml_attribute a : n.attributes()) {
    const std::string_view name = a.name();
    if (name == "min") {
      // A limit that is present must parse, or the interface list as a whole fails to decode; an
      // absent one stays at 0.
      if (std::string err = ParseXmlInt(a.value(), m.min); !err.empty()) {
        return err;
      }
    } else if (name == "max") {
      if (std::string err = ParseXmlInt(a.value(), m.max); !err.empty()) {
        return err;
      }
    }
  }
  return readInt(n, m.value);
}

std::string readLink(const pugi::xml_node& n, HkNetworkInterface& i) {
  return eachElement(n, [&](std::string_view name, const pugi::xml_node& c) -> std::string {
    if (name == "MACAddress") {
      return readText(c, i.MACAddress);
    }
    if (name == "autoNegotiation") {
      return readBool(c, i.autoNegotiation);
    }
    if (name == "speed") {
      return readInt(c, i.speed);
    }
    if (name == "duplex") {
      return readText(c, i.duplex);
    }
    if (name == "MTU") {
      return readMTU(c, i.MTU);
    }
    return "";
  });
}

// The IPAddress, Discovery and Link groups are flattened into one record, so the readers below
// share i and must write to separate fields.
std::string readInterface(const pugi::xml_node& n, HkNetworkInterface& i) {
  return eachElement(n, [&](std::string_view name, const pugi::xml_node& c) -> std::string {
    if (name == "id") {
      return readInt(c, i.id);
    }
    if (name == "IPAddress") {
      return readIPAddress(c, i);
    }
    // Discovery has two switches with the same inner layout, so the element name decides which
    // flag readEnabled fills.
    if (name == "Discovery") {
      return eachElement(c, [&](std::string_view d, const pugi::xml_node& e) -> std::string {
        if (d == "UPnP") {
          return readEnabled(e, i.upnpEnabled);
        }
        if (d == "Zeroconf") {
          return readEnabled(e, i.zeroconfEnabled);
        }
        return "";
      });
    }
    if (name == "Link") {
      return readLink(c, i);
    }
    return "";
  });
}

// The list decoder passes one shared record here for each NTPServer, so an element missing from a
// later server leaves the earlier server's value in place.
std::string readNTPServer(const pugi::xml_node& n, HkNTPServer& s) {
  readHead(n, s.version, s.xmlns);
  return eachElement(n, [&](std::string_view name, const pugi::xml_node& c) -> std::string {
    if (name == "id") {
      return readInt(c, s.id);
    }
    if (name == "addressingFormatType") {
      return readText(c, s.addressingFormatType);
    }
    if (name == "hostName") {
      return readText(c, s.hostName);
    }
    if (name == "portNo") {
      return readInt(c, s.portNo);
    }
    if (name == "synchronizeInterval") {
      return readInt(c, s.synchronizeInterval);
    }
    return "";
  });
}

}  // namespace

// An answer with none of these elements decodes without error and leaves the caller's values as
// they were, so "" from here does not by itself mean that the login was accepted.
std::string DecodeUserCheck(const pugi::xml_node& root, HkUserCheck& out) {
  return eachElement(root, [&](std::string_view name, const pugi::xml_node& c) -> std::string {
    if (name == "statusValue") {
      return readInt(c, out.statusValue);
    }
    if (name == "statusString") {
      return readText(c, out.statusString);
    }
    if (name == "isDefaultPassword") {
      return readBool(c, out.isDefaultPassword);
    }
    if (name == "isRiskPassword") {
      return readBool(c, out.isRiskPassword);
    }
    if (name == "isActivated") {
      return readBool(c, out.isActivated);
    }
    return "";
  });
}

// The root is checked before anything is written, so an answer of another kind leaves out
// unchanged.
std::string DecodeDeviceInfo(const pugi::xml_node& root, HkDeviceInfo& out) {
  if (std::string err = ExpectRoot(root, "DeviceInfo"); !err.empty()) {
    return err;
  }
  readHead(root, out.version, out.xmlns);
  return eachElement(root, [&](std::string_view name, const pugi::xml_node& c) -> std::string {
    if (name == "deviceName") {
      return readText(c, out.deviceName);
    }
    if (name == "deviceID") {
      return readText(c, out.deviceID);
    }
    if (name == "model") {
      return readText(c, out.model);
    }
    if (name == "serialNumber") {
      return readText(c, out.serialNumber);
    }
    if (name == "macAddress") {
      return readText(c, out.macAddress);
    }
    if (name == "firmwareVersion") {
      return readText(c, out.firmwareVersion);
    }
    if (name == "firmwareReleasedDate") {
      return readText(c, out.firmwareReleasedDate);
    }
    if (name == "encoderVersion") {
      return readText(c, out.encoderVersion);
    }
    if (name == "encoderReleasedDate") {
      return readText(c, out.encoderReleasedDate);
    }
    if (name == "deviceType") {
      return readText(c, out.deviceType);
    }
    // The one integer in this record, and so the only element whose content can make this decode
    // fail once the root has matched.
    if (name == "telecontrolID") {
      return readInt(c, out.telecontrolID);
    }
    return "";
  });
}

std::string DecodeHddList(const pugi::xml_node& root, HkHddList& out) {
  if (std::string err = ExpectRoot(root, "hddList"); !err.empty()) {
    return err;
  }
  readHead(root, out.version, out.xmlns);
  // The size is optional and is stored as the device states it; it is not compared with the number
  // of hdd elements that follow.
  if (const pugi::xml_attribute size = root.attribute("size")) {
    if (std::string err = ParseXmlInt(size.value(), out.size); !err.empty()) {
      return err;
    }
  }
  return eachElement(root, [&](std::string_view name, const pugi::xml_node& c) -> std::string {
    return name == "hdd" ? readHdd(c, out.hdd) : "";
  });
}

std::string DecodeChannelInfoList(const pugi::xml_node& root, HkChannelInfoList& out) {
  if (std::string err = ExpectRoot(root, "ChannelInfoList"); !err.empty()) {
    return err;
  }
  readHead(root, out.version, out.xmlns);
  return eachElement(root, [&](std::string_view name, const pugi::xml_node& c) -> std::string {
    if (name != "ChannelInfo") {
      return "";
    }
    // The cap is tested before decoding, so a malformed channel beyond it is counted and cannot
    // fail the answer. With three elements more than the cap, channels holds kMaxNvrChannels
    // records and dropped is 3.
    if (out.channels.size() >= kMaxNvrChannels) {
      ++out.dropped;
      return "";
    }
    // A new record for each element keeps one channel's values from leaking into the next.
    HkChannelInfo ch;
    // A bad channel ends the decode, but the channels already added stay in out, so the caller
    // must look at the error before using the list.
    if (std::string err = readChannel(c, ch); !err.empty()) {
      return err;
    }
    out.channels.push_back(std::move(ch));
    return "";
  });
}

std::string DecodeNetworkInterfaceList(const pugi::xml_node& root, HkNetworkInterfaceList& out) {
  if (std::string err = ExpectRoot(root, "NetworkInterfaceList"); !err.empty()) {
    return err;
  }
  readHead(root, out.version, out.xmlns);
  return eachElement(root, [&](std::string_view name, const pugi::xml_node& c) -> std::string {
    return name == "NetworkInterface" ? readInterface(c, out.iface) : "";
  });
}

std::string DecodeTime(const pugi::xml_node& root, HkTime& out) {
  if (std::string err = ExpectRoot(root, "Time"); !err.empty()) {
    return err;
  }
  readHead(root, out.version, out.xmlns);
  // All three values are kept as text, so a time in an unexpected format passes here and is left
  // for the user of the record to interpret.
  return eachElement(root, [&](std::string_view name, const pugi::xml_node& c) -> std::string {
    if (name == "timeMode") {
      return readText(c, out.timeMode);
    }
    if (name == "localTime") {
      return readText(c, out.localTime);
    }
    if (name == "timeZone") {
      return readText(c, out.timeZone);
    }
    return "";
  });
}

std::string DecodeNTPServerList(const pugi::xml_node& root, HkNTPServerList& out) {
  if (std::string err = ExpectRoot(root, "NTPServerList"); !err.empty()) {
    return err;
  }
  readHead(root, out.version, out.xmlns);
  return eachElement(root, [&](std::string_view name, const pugi::xml_node& c) -> std::string {
    return name == "NTPServer" ? readNTPServer(c, out.server) : "";
  });
}

}  // namespace pack_nvr
