// The Hikvision ISAPI driver (also family "gsb"), see client.h.
#include "pack_nvr/hikvision/client.h"

#include <fmt/format.h>

#include <atomic>
#include <optional>
#include <vector>

#include "encoding/json_writer.h"
#include "helpers/clock.h"
#include "helpers/log.h"
#include "helpers/peer_text.h"
#include "models/global_var.h"
#include "models/record_json.h"
#include "pack_nvr/hikvision/records.h"
#include "pack_nvr/nvr_http.h"
#include "pack_nvr/seams.h"
#include "pack_nvr/state_query.h"
#include "pack_nvr/xml_decode.h"

namespace pack_nvr {
namespace {

// Set by hkGetStorageInfo and read through GlobalNVRHDD. It is shared by all driver objects and
// outlives them, and it is atomic because commands run on several threads at once.
std::atomic<bool> g_nvr_hdd{false};

// An XML namespace name, which SetNTPBody writes on both the list and the server element. It
// identifies the schema and is not fetched.
constexpr const char* kIsapiNamespace = "http://www.isapi.org/ver20/XMLSchema";

// What each ISAPI answer may weigh, by the end of its path (query left out).
constexpr std::pair<std::string_view, size_t> kAnswerCaps[] = {
    {"/Security/userCheck", kRecordAnswerBytes},
    {"/System/deviceInfo", kRecordAnswerBytes},
    {"/ContentMgmt/Storage/hdd/capabilities", kListAnswerBytes},
    {"/AUXInfo/attributes/Channels", kChannelListAnswerBytes},
    {"/System/Network/interfaces", kListAnswerBytes},
    {"/System/time", kRecordAnswerBytes},
    {"/System/time/ntpServers", kListAnswerBytes},
    {"/API/SystemConfig/DateTime/Set", kRecordAnswerBytes},
    {"/ContentMgmt/search", kSearchAnswerBytes},
    {"/dailyDistribution", kListAnswerBytes},
};

size_t answerCap(const std::string& url) {
  // The query must go before the comparison: "/Security/userCheck?format=json" would otherwise
  // match no row. Without a '?' the whole URL is kept.
  const std::string_view path = std::string_view(url).substr(0, url.find('?'));
  for (const auto& [end, cap] : kAnswerCaps) {
    // Compares the end of the path, so "/System/time/ntpServers" does not fall under
    // "/System/time". No row is the ending of another, so their order does not matter.
    if (path.ends_with(end)) {
      return cap;
    }
  }
  return 0;  // the ceiling of the request limits
}

// "YYYY-MM-DDTHH:MM:SS..." as "YYYY-MM-DD HH:MM:SS"; a shorter text keeps what it has.
std::string datetimeOf(const std::string& localTime) {
  const std::string date = localTime.substr(0, 10);
  // The guard also protects the substr below, which throws when its start lies past the end of the
  // text. "2024-03-05T07:08:09+07:00" gives "2024-03-05 07:08:09"; the offset is dropped.
  if (localTime.size() <= 11) {
    return date;
  }
  return date + " " + localTime.substr(11, 8);
}

std::string ntpJSON(const models::NtpConfig& n) {
  encoding::JsonWriter w;
  w.BeginObject();
  w.Field("enable", n.Enable);
  w.Field("server", n.Server);
  w.Field("port", n.Port);
  w.Field("interval", n.Interval);
  w.EndObject();
  return w.Take();
}

}  // namespace

// True when the last storage answer that could be decoded reported a disk status other than "ok";
// false until one has been read.
bool GlobalNVRHDD() { return g_nvr_hdd.load(); }
void ResetHikvisionForTest() { g_nvr_hdd.store(false); }

// The queries and settings of this driver go through here. Only a refused address or a failed
// exchange is an error: an HTTP status other than 401 is not examined, and the body is handed on
// for the caller's decoder to accept or refuse.
Result HikvisionDriver::hkSendRequest(const std::string& url, const std::string& method, const std::string& body) {
  Result out;
  // An address with a user part or a path would send the request, and the credentials, somewhere else.
  if (!IsPlainNvrAddress(settings_.Ip)) {
    out.error = "invalid NVR address";
    helpers::Println("Error creating request:", out.error);
    return out;
  }
  NvrHttpRequest req;
  req.method = method;
  req.url = url;
  req.body = body;
  req.headers.push_back(url.find("xml") != std::string::npos ? "Content-Type: application/xml"
                                                             : "Content-Type: application/json");
  req.digest = true;
  req.username = settings_.Username;
  req.password = settings_.Password;
  // The limit is looked up by path, so a new ISAPI path needs a row in kAnswerCaps or it gets the
  // general ceiling.
  req.maxAnswerBytes = answerCap(url);

  NvrHttpAnswer ans = PerformNvrRequest(req);
  if (!ans.ok()) {
    switch (ans.stage) {
      case NvrFailStage::Create:
        helpers::Println("Error creating request:", helpers::PeerText(ans.error));
        break;
      case NvrFailStage::Read:
        helpers::Println("Error reading response body:", helpers::PeerText(ans.error));
        break;
      default:
        helpers::Println("Error sending request:", helpers::PeerText(ans.error));
    }
    out.error = ans.error;
    return out;
  }
  if (ans.status == 401) {
    // The same request is sent once more after a 401. There is no third attempt: if the second
    // answer is also a 401, its body is returned like any other.
    ans = PerformNvrRequest(req);
    if (!ans.ok()) {
      helpers::Println(
          ans.stage == NvrFailStage::Read ? "Error reading response body after retry:" : "Error retrying request:",
          helpers::PeerText(ans.error));
      out.error = ans.error;
      return out;
    }
  }
  out.body = std::move(ans.body);
  return out;
}

// Prefixes the configured base URL and logs a failure under the caller's label, then still returns
// it, so the caller must check the result.
Result HikvisionDriver::get(const std::string& path, const char* failureLabel) {
  Result r = hkSendRequest(settings_.BaseURL + path, "GET", "");
  if (!r.ok()) {
    QLOG(failureLabel, helpers::PeerText(r.error));
  }
  return r;
}

Result HikvisionDriver::hkLogin() {
  HkUserCheck check;
  Result r =
      DecodedXml(get("/Security/userCheck?format=json", "error :"), &DecodeUserCheck, check, XmlDocuments::Every);
  // An answer that decodes is not yet a login: the status value inside the body must be 200. Other
  // values are turned into an error text below.
  if (!r.ok() || check.statusValue == 200) {
    return r;
  }
  std::string raw = r.body;
  // Line feeds are removed so that the recorder's answer fits into a one-line error text.
  std::erase(raw, '\n');
  return Result{"", fmt::format("\"error_code\": {}, \"error_message\": {}, \"raw_error\": {}", check.statusValue,
                                check.statusString, raw)};
}

// An empty string means the login succeeded.
std::string HikvisionDriver::Login() { return hkLogin().error; }

Result HikvisionDriver::hkGetDeviceInfo() {
  HkDeviceInfo info;
  Result r = DecodedXml(get("/System/deviceInfo", "error :"), &DecodeDeviceInfo, info, XmlDocuments::Every);
  return Recorded(std::move(r), [&](models::NVRData& nvr) {
    nvr.DeviceInfo.Model = info.model;
    nvr.DeviceInfo.Firmware = info.firmwareVersion;
  });
}

Result HikvisionDriver::hkGetStorageInfo() {
  HkHddList list;
  Result r = DecodedXml(get("/ContentMgmt/Storage/hdd/capabilities", "error :"), &DecodeHddList, list);
  // Leaving here keeps the stored disk data and the disk flag from the last good answer.
  if (!r.ok()) {
    return r;
  }
  SetNVRData([&](models::NVRData& nvr) {
    auto& st = nvr.StorageInfo;
    st.Capacity = list.hdd.capacity;
    st.FreeSpace = list.hdd.freeSpace;
    st.DiskStatus = list.hdd.status;
    st.Overwrite = list.hdd.property;
  });
  // Compared exactly, so any other text, an empty status included, raises the flag.
  g_nvr_hdd.store(list.hdd.status != "ok");
  return r;
}

// Besides listing the channels, this stores them in the NVR data and sends a CCTV notification.
// The snapshot, clip and recording-day commands call it too, so they have the same effects.
Result HikvisionDriver::hkGetSystemInfoChannel() {
  HkChannelInfoList list;
  Result r = DecodedXml(get("/AUXInfo/attributes/Channels", "error :"), &DecodeChannelInfoList, list);
  if (!r.ok()) {
    return r;
  }
  if (list.dropped > 0) {
    // Passes the full count the recorder listed: 64 channels kept and 3 dropped give 67.
    LogDroppedChannels(list.channels.size() + list.dropped);
  }
  // Stays without a value when the recorder lists no channels, which keeps "no list" distinct from
  // a filled one; the first channel creates the vector.
  std::optional<std::vector<models::ChannelResult>> cams;
  int64_t online = 0;
  for (const HkChannelInfo& ch : list.channels) {
    if (!cams) {
      cams.emplace();
    }
    // InsertChanNo values of 1, 0 and 2 give Online, Offline, Online and a count of 2.
    const bool isOnline = ch.InsertChanNo != 0;
    online += isOnline ? 1 : 0;
    cams->push_back(models::ChannelResult{ch.id, std::to_string(ch.id), isOnline ? "Online" : "Offline"});
  }
  SetNVRData([&](models::NVRData& nvr) {
    nvr.CamInfo = std::move(cams);
    nvr.CamInfoStatus = online;
  });
  // Also reached with an empty channel list, which therefore reports the CCTV error as well.
  if (online == 0) {
    NotifyCctv(0, "NVR CCTV Error<br>");
  } else {
    NotifyCctv(1, "");
  }
  return r;
}

Result HikvisionDriver::hkGetSystemInfoNetwork() {
  HkNetworkInterfaceList list;
  Result r =
      DecodedXml(get("/System/Network/interfaces", "error :"), &DecodeNetworkInterfaceList, list, XmlDocuments::Every);
  return Recorded(std::move(r), [&](models::NVRData& nvr) {
    auto& n = nvr.NetworkInfo;
    n.IPAddr = list.iface.ipAddress;
    n.Subnet = list.iface.subnetMask;
    n.DNSPrimary = list.iface.primaryDNS;
    n.DNSSecondary = list.iface.secondaryDNS;
  });
}

Result HikvisionDriver::hkGetSystemConfigDateTime() {
  HkTime t;
  Result r = DecodedXml(get("/System/time", "error: Error hkGetSystemConfigDateTime"), &DecodeTime, t);
  return Recorded(std::move(r), [&](models::NVRData& nvr) {
    auto& st = nvr.SystemTime;
    st.Datetime = datetimeOf(t.localTime);
    // A fixed text that describes the date part datetimeOf produces; it is not read from the
    // recorder.
    st.Dateformat = "yyyy-MM-dd";
    st.Timezone = t.timeZone;
  });
}

Result HikvisionDriver::hkGetSystemConfigNTP() {
  HkNTPServerList list;
  if (Result r = DecodedXml(get("/System/time/ntpServers", "error :"), &DecodeNTPServerList, list); !r.ok()) {
    return r;
  }
  const HkNTPServer& srv = list.server;
  models::NtpConfig ntp;
  // Derived, not read: a host name, a port or an interval other than zero counts as enabled. An
  // empty host with port 123 still gives true.
  ntp.Enable = !srv.hostName.empty() || srv.portNo != 0 || srv.synchronizeInterval != 0;
  ntp.Server = srv.hostName;
  ntp.Port = std::to_string(srv.portNo);
  ntp.Interval = std::to_string(srv.synchronizeInterval);
  SetNVRData([&](models::NVRData& nvr) { nvr.NtpConfig = ntp; });
  // Returns JSON built from the decoded values, whereas the storage and channel queries return the
  // recorder's own answer.
  return Result{ntpJSON(ntp), ""};
}

std::string HikvisionDriver::SetDateTimeBody(const api::CommandContext& ctx) {
  // Values come from the operator's command: quoted as JSON texts so none can add or end a member.
  return fmt::format(
      "{{\n\t\"data\": {{\n\t\t\"date\": {},\n\t\t\"time\": {},\n\t\t\"date_format\": {},\n\t\t"
      "\"time_zone\": {}\n\t}}\n}}",
      encoding::Quoted(ctx.SystemDate), encoding::Quoted(ctx.SystemTime), encoding::Quoted(ctx.DateFormat),
      encoding::Quoted(ctx.TimeZone));
}

std::string HikvisionDriver::SetNTPBody(const std::string& host, const std::string& port, int64_t interval) {
  // The host and port come from the operator's command: escaped so neither can add elements.
  return fmt::format(
      "<NTPServerList version=\"1.0\" xmlns=\"{0}\">\n"
      "    <NTPServer version=\"1.0\" xmlns=\"{0}\">\n"
      "        <id>1</id>\n"
      "        <addressingFormatType>hostname</addressingFormatType>\n"
      "        <hostName>{1}</hostName>\n"
      "        <portNo>{2}</portNo>\n"
      "        <synchronizeInterval>{3}</synchronizeInterval>\n"
      "    </NTPServer>\n"
      "</NTPServerList>",
      kIsapiNamespace, XmlEscape(host), XmlEscape(port), interval);
}

// A failure appears in the log and as an empty return value; the error text itself does not reach
// the caller.
std::string HikvisionDriver::hkSetSystemConfigDateTime(const api::CommandContext& ctx) {
  Result r = hkSendRequest(settings_.BaseURL + "/API/SystemConfig/DateTime/Set", "POST", SetDateTimeBody(ctx));
  if (!r.ok()) {
    QLOG("error :", helpers::PeerText(r.error));
  }
  return r.body;
}

std::string HikvisionDriver::hkSetSystemConfigNTP(const std::string& /*enable: not sent*/, const std::string& host,
                                                  const std::string& port, int64_t interval) {
  // The body always describes one server with id 1 and marks its address as a host name, whatever
  // form the host has.
  Result r = hkSendRequest(settings_.BaseURL + "/System/time/ntpServers", "PUT", SetNTPBody(host, port, interval));
  if (!r.ok()) {
    QLOG("error :", helpers::PeerText(r.error));
  }
  return r.body;
}

Result HikvisionDriver::hkGetNVRInfo() {
  using Query = Result (HikvisionDriver::*)();
  static constexpr std::pair<Query, const char*> kQueries[] = {
      {&HikvisionDriver::hkGetDeviceInfo, "error: Error hkGetDeviceInfo"},
      {&HikvisionDriver::hkGetSystemConfigDateTime, "error: Error hkGetSystemConfigDateTime"},
      {&HikvisionDriver::hkGetSystemConfigNTP, "error: Error hkGetSystemConfigNTP"},
      {&HikvisionDriver::hkGetStorageInfo, "error: Error hkGetStorageInfo"},
      {&HikvisionDriver::hkGetSystemInfoNetwork, "error: Error hkGetSystemInfoNetwork"},
      {&HikvisionDriver::hkGetSystemInfoChannel, "error: Error hkGetSystemInfoChannel"},
  };
  for (const auto& [query, label] : kQueries) {
    // The queries run in table order and the first failure ends the command. What earlier queries
    // stored stays in the NVR data, and the CCTV notification below is not sent.
    if (Result r = (this->*query)(); !r.ok()) {
      QLOG(label, helpers::PeerText(r.error));
      return Result{"", r.error};
    }
  }
  models::NVRData nvr;
  // The reply is built from the stored NVR data, not from the query answers. The call also fills
  // the local copy, whose online count decides the notification.
  std::string json = StampedNVRDataJson(&nvr);
  if (nvr.CamInfoStatus == 0) {
    NotifyCctv(0, "NVR CCTV Error<br>");
  } else {
    NotifyCctv(1, "");
  }
  return Result{std::move(json), ""};
}

}  // namespace pack_nvr
