// Decoders of the SPC NVR's XML answers (see records.h).
#include "pack_nvr/spc/records.h"

#include <fmt/format.h>

#include <cctype>
#include <functional>
#include <utility>

#include "pack_nvr/driver.h"
#include "pack_nvr/xml_decode.h"

namespace pack_nvr {
namespace {

// One element a record reads: its local name and how its content is read.
struct Field {
  std::string_view name;
  std::function<std::string(const pugi::xml_node&)> read;
};
using Fields = std::vector<Field>;

// Reads the child elements of `node` in document order; the first failure stops the walk.
std::string readFields(const pugi::xml_node& node, const Fields& fields) {
  for (const pugi::xml_node& child : node.children()) {
    if (child.type() != pugi::node_element) {
      continue;
    }
    const std::string_view name = LocalName(child);
    for (const Field& f : fields) {
      if (f.name == name) {
        if (std::string err = f.read(child); !err.empty()) {
          return err;
        }
      }
    }
  }
  return "";
}

Field text(std::string_view name, std::string& out) {
  return {name, [&out](const pugi::xml_node& n) {
            out = ElementText(n);
            return std::string();
          }};
}

Field integer(std::string_view name, int64_t& out) {
  return {name, [&out](const pugi::xml_node& n) { return ParseXmlInt(ElementText(n), out); }};
}

Field boolean(std::string_view name, bool& out) {
  return {name, [&out](const pugi::xml_node& n) { return ParseXmlBool(ElementText(n), out); }};
}

Field rfc3339(std::string_view name, std::string& out) {
  return {name, [&out](const pugi::xml_node& n) {
            std::string t = ElementText(n);
            if (!IsRFC3339(t)) {
              return fmt::format("parsing time \"{}\" as RFC 3339: cannot parse", t);
            }
            out = std::move(t);
            return std::string();
          }};
}

Field node(std::string_view name, Fields children) {
  return {name, [children = std::move(children)](const pugi::xml_node& n) { return readFields(n, children); }};
}

Field value(std::string_view name, SpcValue& out) {
  return node(name, {text("value", out.value), text("supported", out.supported)});
}

// envelope/body/{error, content/<path...>/<fields>}
std::string readEnvelope(const pugi::xml_node& root, int64_t& error, Fields content) {
  if (std::string err = ExpectRoot(root, "envelope"); !err.empty()) {
    return err;
  }
  return readFields(root, {node("body", {integer("error", error), node("content", std::move(content))})});
}

bool digits(std::string_view s, size_t at, size_t n) {
  if (at + n > s.size()) {
    return false;
  }
  for (size_t i = at; i < at + n; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool IsRFC3339(std::string_view s) {
  // YYYY-MM-DDTHH:MM:SS
  if (!digits(s, 0, 4) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2) || s[7] != '-' || !digits(s, 8, 2) ||
      s[10] != 'T' || !digits(s, 11, 2) || s[13] != ':' || !digits(s, 14, 2) || s[16] != ':' || !digits(s, 17, 2)) {
    return false;
  }
  const auto num = [&](size_t at) { return (s[at] - '0') * 10 + (s[at + 1] - '0'); };
  const int month = num(5);
  const int day = num(8);
  if (month < 1 || month > 12 || day < 1 || day > 31 || num(11) > 23 || num(14) > 59 || num(17) > 59) {
    return false;
  }
  size_t i = 19;
  if (s[i] == '.') {
    ++i;
    const size_t start = i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) {
      ++i;
    }
    if (i == start) {
      return false;
    }
  }
  if (i < s.size() && s[i] == 'Z') {
    return i + 1 == s.size();
  }
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    return i + 6 == s.size() && digits(s, i + 1, 2) && s[i + 3] == ':' && digits(s, i + 4, 2) && num(i + 1) <= 23 &&
           num(i + 4) <= 59;
  }
  return false;
}

std::string DecodeSpcHddBase(const pugi::xml_node& root, SpcHddBase& out) {
  SpcHddData& d = out.data;
  Fields data = {boolean("exist", d.exist),    integer("diskid", d.diskid), text("status", d.status),
                 text("name", d.name),         text("attr", d.attr),        text("type", d.type),
                 integer("total", d.total),    integer("free", d.free),     boolean("group", d.group),
                 integer("groupid", d.groupid)};
  Fields base = {text("mode", out.mode),
                 integer("groupmax", out.groupmax),
                 node("datalist", {node("data", std::move(data))}),
                 integer("totalsum", out.totalsum),
                 integer("freesum", out.freesum),
                 integer("totalrecdays", out.totalrecdays),
                 integer("freerecdays", out.freerecdays),
                 boolean("sleep", out.sleep),
                 text("full", out.full),
                 text("fulloption", out.fulloption),
                 integer("autodelete", out.autodelete)};
  return readEnvelope(root, out.error, {node("hdd", {node("base", std::move(base))})});
}

std::string DecodeSpcChannelType(const pugi::xml_node& root, SpcChannelType& out) {
  Field channel{"channel", [&out](const pugi::xml_node& n) {
                  if (out.channels.size() >= kMaxNvrChannels) {
                    ++out.dropped;
                    return std::string();
                  }
                  SpcChannel ch;
                  std::string err =
                      readFields(n, {integer("id", ch.id), text("type", ch.type), integer("resolution", ch.resolution),
                                     integer("protocol", ch.protocol)});
                  if (err.empty()) {
                    out.channels.push_back(std::move(ch));
                  }
                  return err;
                }};
  return readEnvelope(root, out.error, {node("channelmanagement", {node("channeltype", {std::move(channel)})})});
}

std::string DecodeSpcNetworkBase(const pugi::xml_node& root, SpcNetworkBase& out) {
  SpcLan& l = out.lan;
  Fields lan = {text("name", l.name),           value("nctype", l.nctype), boolean("dhcp", l.dhcp),
                text("ipaddress", l.ipaddress), text("mac", l.mac),        text("subnetmask", l.subnetmask),
                text("gateway", l.gateway)};
  Fields base = {node("lanlist", {node("lan", std::move(lan))}),
                 text("dns", out.dns),
                 text("secondarydns", out.secondarydns),
                 boolean("innerip", out.innerip),
                 boolean("hsdownload", out.hsdownload),
                 boolean("transfermode", out.transfermode),
                 value("transferpolicy", out.transferpolicy),
                 integer("maxusers", out.maxusers),
                 integer("mediaport", out.mediaport),
                 integer("httpport", out.httpport),
                 integer("handsetport", out.handsetport),
                 integer("httpsport", out.httpsport),
                 integer("rtspport", out.rtspport),
                 text("rtspurl", out.rtspurl),
                 node("ability", {integer("support_multi_eth", out.support_multi_eth),
                                  integer("support_innerip", out.support_innerip),
                                  integer("support_dhcp", out.support_dhcp), integer("valid", out.valid)})};
  return readEnvelope(root, out.error, {node("network", {node("base", std::move(base))})});
}

std::string DecodeSpcSystemInfo(const pugi::xml_node& root, SpcSystemInfo& out) {
  Fields info = {text("type", out.type),
                 text("mac", out.mac),
                 integer("channelnum", out.channelnum),
                 integer("analognum", out.analognum),
                 integer("digitalnum", out.digitalnum),
                 text("audioport", out.audioport),
                 text("alarmport", out.alarmport),
                 text("version", out.version),
                 rfc3339("releasedate", out.releasedate),
                 text("model", out.model)};
  return readEnvelope(root, out.error, {node("system", {node("info", std::move(info))})});
}

std::string DecodeSpcSystemGeneral(const pugi::xml_node& root, SpcSystemGeneral& out) {
  const auto point = [](std::string_view name, SpcDstPoint& p) {
    return node(name, {text("year", p.year), text("month", p.month), text("day", p.day), text("week", p.week),
                       text("hour", p.hour), text("minute", p.minute)});
  };
  Fields general = {value("language", out.language),
                    value("datesplit", out.datesplit),
                    value("dateformat", out.dateformat),
                    value("timeformat", out.timeformat),
                    value("videostandard", out.videostandard),
                    text("timezone", out.timezone),
                    text("datetime", out.datetime),
                    node("dstset", {boolean("enabled", out.dst_enabled), value("type", out.dst_type),
                                    point("start", out.dst_start), point("end", out.dst_end)}),
                    text("autologout", out.autologout),
                    boolean("startupwizard", out.startupwizard),
                    text("deviceid", out.deviceid),
                    text("hostname", out.hostname),
                    text("smartdisplay", out.smartdisplay),
                    text("smarttracking", out.smarttracking),
                    node("ability", {text("support_hostname", out.support_hostname)})};
  return readEnvelope(root, out.error, {node("system", {node("general", std::move(general))})});
}

std::string DecodeSpcNtp(const pugi::xml_node& root, SpcNtp& out) {
  Fields ntp = {boolean("enable", out.enable),
                text("server", out.server),
                text("serveroption", out.serveroption),
                text("ip", out.ip),
                integer("port", out.port),
                integer("updatetime", out.updatetime)};
  return readEnvelope(root, out.error, {node("network", {node("ntp", std::move(ntp))})});
}

}  // namespace pack_nvr
