// The SPC NVR driver (see client.h).
#include "pack_nvr/spc/client.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "encoding/json_value.h"
#include "encoding/json_writer.h"
#include "helpers/clock.h"
#include "helpers/log.h"
#include "helpers/peer_text.h"
#include "models/global_var.h"
#include "models/record_json.h"
#include "pack_nvr/nvr_http.h"
#include "pack_nvr/pooled_client.h"
#include "pack_nvr/seams.h"
#include "pack_nvr/spc/records.h"
#include "pack_nvr/state_query.h"
#include "pack_nvr/xml_decode.h"

namespace pack_nvr {
namespace {

// The driver's process-wide state; a command holds `mu` from its login to its end.
struct SpcState {
  std::mutex mu;
  SpcLoginData login;      // guarded by mu
  std::string spcCommand;  // guarded by mu
};

SpcState& state() {
  static SpcState s;
  return s;
}

// What each answer may weigh, by the command word of its request.
constexpr std::pair<std::string_view, size_t> kAnswerCaps[] = {
    {"get.hdd.base", kListAnswerBytes},         {"get.channelmanagement.channeltype", kChannelListAnswerBytes},
    {"get.network.base", kListAnswerBytes},     {"get.system.info", kRecordAnswerBytes},
    {"get.system.general", kRecordAnswerBytes}, {"get.network.ntp", kRecordAnswerBytes},
    {"set.network.ntp", kRecordAnswerBytes},
};

size_t answerCap(std::string_view command) {
  for (const auto& [word, cap] : kAnswerCaps) {
    if (word == command) {
      return cap;
    }
  }
  return 0;  // the ceiling of the request limits
}

void printRequestError(const NvrHttpAnswer& ans) {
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
}

}  // namespace

std::string DecodeSpcLogin(const std::string& body, SpcLoginData& out) {
  out = SpcLoginData{};
  nlohmann::json doc;
  if (std::string err = encoding::ParseJSON(body, doc); !err.empty()) {
    return err;
  }
  if (doc.is_null()) {
    return "";
  }
  if (!doc.is_object()) {
    return fmt::format("cannot decode {} into the credential object", encoding::JSONKindName(doc));
  }
  for (const auto& [key, field] :
       {std::pair{"username", &out.username}, std::pair{"password", &out.password}, std::pair{"nc", &out.nc}}) {
    const auto it = doc.find(key);
    if (it == doc.end() || it->is_null()) {
      continue;
    }
    if (!it->is_string()) {
      const std::string err = fmt::format("cannot decode {} into text member \"{}\"", encoding::JSONKindName(*it), key);
      out = SpcLoginData{};
      return err;
    }
    *field = it->get<std::string>();
  }
  return "";
}

namespace {

std::string channelListJSON(const std::optional<std::vector<models::ChannelResult>>& cams) {
  encoding::JsonWriter w;
  if (!cams) {
    w.Null();
    return w.Take();
  }
  w.BeginArray();
  for (const auto& ch : *cams) {
    w.BeginObject();
    w.Field("id", ch.ChannelId);
    w.Field("channel", ch.Channel);
    w.Field("status", ch.Status);
    w.EndObject();
  }
  w.EndArray();
  return w.Take();
}

}  // namespace

void ResetSpcForTest() {
  SpcState& s = state();
  std::lock_guard lock(s.mu);
  s.login = SpcLoginData{};
  s.spcCommand.clear();
}

SpcLoginData SpcLoginValuesForTest() {
  SpcState& s = state();
  std::lock_guard lock(s.mu);
  return s.login;
}

void SpcDriver::hold() {
  if (!lock_.owns_lock()) {
    lock_ = std::unique_lock(state().mu);
  }
}

void SpcDriver::EndRequests() {
  if (lock_.owns_lock()) {
    lock_.unlock();
  }
}

std::string SpcDriver::CredentialBody(const std::string& username, const std::string& password) {
  return fmt::format("{{\n\t\"username\": {},\n\t\"password\": {}\n}}", encoding::Quoted(username),
                     encoding::Quoted(password));
}

std::string SpcDriver::Envelope(const SpcLoginData& login, const std::string& command, const std::string& content) {
  return fmt::format(
      "\n\t\t\t<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
      "\t\t\t<envelope>\n"
      "\t\t\t\t<header>\n"
      "\t\t\t\t\t<security>usernametoken</security>\n"
      "\t\t\t\t\t<username>{}</username>\n"
      "\t\t\t\t\t<password>{}</password>\n"
      "\t\t\t\t\t<nc>{}</nc>\n"
      "\t\t\t\t</header>\n"
      "\t\t\t\t<body>\n"
      "\t\t\t\t\t<command>{}</command>\n"
      "\t\t\t\t\t{}\n"
      "\t\t\t\t</body>\n"
      "\t\t\t</envelope>",
      XmlEscape(login.username), XmlEscape(login.password), XmlEscape(login.nc), XmlEscape(command),
      content.empty() ? std::string("<content></content>") : content);
}

std::string SpcDriver::NTPContent(const api::CommandContext& ctx) {
  // Values come from the operator's command: escaped so none can add or close an element.
  return fmt::format(
      "<content>\n"
      "\t\t\t\t\t\t<network>\n"
      "\t\t\t\t\t\t\t<ntp>\n"
      "\t\t\t\t\t\t\t\t<enable>{}</enable>\n"
      "\t\t\t\t\t\t\t\t<server>{}</server>\n"
      "\t\t\t\t\t\t\t\t<port>{}</port>\n"
      "\t\t\t\t\t\t\t\t<updatetime>{}</updatetime>\n"
      "\t\t\t\t\t\t\t</ntp>\n"
      "\t\t\t\t\t\t</network>\n"
      "\t\t\t\t\t</content>",
      XmlEscape(ctx.IsNTPEnabled), XmlEscape(ctx.CustomServer), XmlEscape(ctx.NTPPort), XmlEscape(ctx.NTPInterval));
}

Result SpcDriver::spcLogin() {
  hold();
  NvrHttpRequest req;
  req.method = "POST";
  req.url = settings_.LoginURL + "/generate-pwd";
  req.headers.push_back("Content-Type: application/json");
  req.body = CredentialBody(settings_.Username, settings_.Password);
  req.maxAnswerBytes = kRecordAnswerBytes;
  PooledNvrClient client(/*verifyPeer=*/true);  // a fresh client; the credential service is not the NVR
  const NvrHttpAnswer ans = client.Perform(req);
  SpcState& s = state();
  if (!ans.ok()) {
    helpers::Println(helpers::PeerText(ans.error));
    return Result{"", ans.error};
  }
  // The answer carries the password and nc: it is never printed or logged.
  if (std::string err = DecodeSpcLogin(ans.body, s.login); !err.empty()) {
    helpers::Println(helpers::PeerText(err));
    return Result{"", err};
  }
  return Result{ans.body, ""};
}

std::string SpcDriver::Login() { return spcLogin().error; }

Result SpcDriver::spcSendRequest(const std::string& url, const std::string& method, const std::string& content) {
  hold();
  const SpcState& s = state();
  NvrHttpRequest req;
  req.method = method;
  req.url = url;
  req.headers.push_back("Content-Type: application/xml");
  const bool complete =
      !s.login.username.empty() && !s.login.password.empty() && !s.login.nc.empty() && !s.spcCommand.empty();
  if (complete) {
    // An address with a user part or a path would send the credentials somewhere else.
    if (!IsPlainNvrAddress(settings_.Ip)) {
      const std::string err = "invalid NVR address";
      helpers::Println("Error creating request:", err);
      return Result{"", err};
    }
    req.url = settings_.BaseURL;
    req.body = Envelope(s.login, s.spcCommand, content);
    req.maxAnswerBytes = answerCap(s.spcCommand);
  }
  NvrHttpAnswer ans = PerformNvrRequest(req);
  if (!ans.ok()) {
    printRequestError(ans);
    return Result{"", ans.error};
  }
  return Result{std::move(ans.body), ""};
}

Result SpcDriver::query(const char* command, const std::string& content) {
  hold();
  state().spcCommand = command;
  Result r = spcSendRequest("", "POST", content);
  if (!r.ok()) {
    QLOG("error :", helpers::PeerText(r.error));
  }
  return r;
}

Result SpcDriver::spcGetStorageInfo() {
  SpcHddBase rec;
  Result r = DecodedXml(query("get.hdd.base", ""), &DecodeSpcHddBase, rec);
  return Recorded(std::move(r), [&](models::NVRData& nvr) {
    auto& st = nvr.StorageInfo;
    st.Capacity = rec.data.total;
    st.FreeSpace = rec.data.free;
    st.DiskStatus = rec.data.status;
    st.Overwrite = rec.full;
  });
}

Result SpcDriver::spcGetSystemInfoChannel() {
  SpcChannelType rec;
  if (Result r = DecodedXml(query("get.channelmanagement.channeltype", ""), &DecodeSpcChannelType, rec); !r.ok()) {
    return r;
  }
  if (rec.dropped > 0) {
    LogDroppedChannels(rec.channels.size() + rec.dropped);
  }
  std::optional<std::vector<models::ChannelResult>> cams;
  for (const SpcChannel& ch : rec.channels) {
    if (!cams) {
      cams.emplace();
    }
    cams->push_back(
        models::ChannelResult{ch.id, fmt::format("channel {}", ch.id), ch.type.empty() ? "Offline" : "Online"});
  }
  std::string list = channelListJSON(cams);
  SetNVRData([&](models::NVRData& nvr) { nvr.CamInfo = std::move(cams); });
  return Result{std::move(list), ""};
}

Result SpcDriver::spcGetSystemInfoNetwork() {
  SpcNetworkBase rec;
  Result r = DecodedXml(query("get.network.base", ""), &DecodeSpcNetworkBase, rec);
  return Recorded(std::move(r), [&](models::NVRData& nvr) {
    auto& n = nvr.NetworkInfo;
    n.IPAddr = rec.lan.ipaddress;
    n.Subnet = rec.lan.subnetmask;
    n.DNSPrimary = rec.dns;
    n.DNSSecondary = rec.secondarydns;
  });
}

Result SpcDriver::spcGetDeviceInfo() {
  // First a check that the answer is a well-formed envelope at all ...
  SpcNtp check;
  Result r = DecodedXml(query("get.system.info", ""), &DecodeSpcNtp, check);
  if (!r.ok()) {
    return r;
  }
  // ... then the information block: what was read before a bad element still counts, and a fault in it is only
  // printed.
  SpcSystemInfo info;
  static_cast<void>(DecodedXml(r, &DecodeSpcSystemInfo, info, XmlDocuments::Every));
  return Recorded(std::move(r), [&](models::NVRData& nvr) {
    nvr.DeviceInfo.Model = info.type;
    nvr.DeviceInfo.Firmware = info.version;
  });
}

Result SpcDriver::spcGetSystemConfigDateTime() {
  SpcSystemGeneral rec;
  Result r = DecodedXml(query("get.system.general", ""), &DecodeSpcSystemGeneral, rec);
  return Recorded(std::move(r), [&](models::NVRData& nvr) {
    auto& t = nvr.SystemTime;
    t.Datetime = rec.datetime;
    t.Dateformat = rec.dateformat.value;
    t.Timezone = rec.timezone;
  });
}

Result SpcDriver::spcGetSystemConfigNTP() {
  SpcNtp rec;
  Result r = DecodedXml(query("get.network.ntp", ""), &DecodeSpcNtp, rec);
  return Recorded(std::move(r), [&](models::NVRData& nvr) {
    auto& n = nvr.NtpConfig;
    n.Enable = rec.enable;
    n.Server = rec.server;
    n.Port = std::to_string(rec.port);
  });
}

std::string SpcDriver::spcSetSystemConfigNTP(const api::CommandContext& ctx) {
  if (Result r = query("set.network.ntp", NTPContent(ctx)); !r.ok()) {
    return r.error;  // logged by query
  }
  if (Result r = spcGetSystemConfigNTP(); !r.ok()) {
    QLOG("error :", helpers::PeerText(r.error));
    return r.error;
  }
  return "";
}

Result SpcDriver::spcGetNVRInfo() {
  using Query = Result (SpcDriver::*)();
  static constexpr std::pair<Query, const char*> kQueries[] = {
      {&SpcDriver::spcGetSystemConfigNTP, "error: Error get ntp config:"},
      {&SpcDriver::spcGetStorageInfo, "error: Error get storage info:"},
      {&SpcDriver::spcGetSystemConfigDateTime, "error: Error get system time:"},
      {&SpcDriver::spcGetDeviceInfo, "error: Error get device info:"},
      {&SpcDriver::spcGetSystemInfoNetwork, "error: Error get network info:"},
      {&SpcDriver::spcGetSystemInfoChannel, "error: Error get channel info:"},
  };
  for (const auto& [q, label] : kQueries) {
    if (Result r = (this->*q)(); !r.ok()) {
      QLOG(label, helpers::PeerText(r.error));
      return Result{"", r.error};
    }
  }
  return Result{StampedNVRDataJson(), ""};
}

}  // namespace pack_nvr
