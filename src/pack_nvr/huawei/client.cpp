// The Huawei NVR driver (see client.h).
#include "pack_nvr/huawei/client.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "encoding/json_writer.h"
#include "helpers/clock.h"
#include "helpers/file_io.h"
#include "helpers/log.h"
#include "helpers/peer_text.h"
#include "models/global_var.h"
#include "models/record_json.h"
#include "pack_nvr/huawei/records.h"
#include "pack_nvr/nvr_http.h"
#include "pack_nvr/pooled_client.h"
#include "pack_nvr/seams.h"
#include "pack_nvr/state_query.h"

namespace pack_nvr {
namespace {

constexpr const char* kCookieFile = "cookie.txt";
constexpr const char* kTokenFile = "csrftoken.txt";
// A cookie or token larger than this is damage, not a login value.
constexpr size_t kMaxLoginValueBytes = 1024 * 1024;

// The driver's process-wide state.
struct HwState {
  std::mutex mu;
  std::string cookie;     // guarded by mu
  std::string csrfToken;  // guarded by mu
  std::string pinnedKey;  // guarded by mu: the recorder's key as kNvrKeyPinFile held it at the last login
};

HwState& state() {
  static HwState s;
  return s;
}

std::atomic<bool> g_hdd_huawei{false};

// What each answer may weigh, by its path. The picture request carries a whole base64 image and keeps the
// ceiling of the request limits.
constexpr std::pair<std::string_view, size_t> kAnswerCaps[] = {
    {"/Web/Login", kRecordAnswerBytes},
    {"/Login/Heartbeat", kRecordAnswerBytes},
    {"/Login/Range", kRecordAnswerBytes},
    {"/SystemInfo/Base/Get", kRecordAnswerBytes},
    {"/SystemInfo/Channel/Get", kChannelListAnswerBytes},
    {"/StorageConfig/Disk/Get", kListAnswerBytes},
    {"/SystemInfo/Network/Get", kRecordAnswerBytes},
    {"/SystemConfig/DateTime/Get", kRecordAnswerBytes},
    {"/SystemConfig/DateTime/Set", kRecordAnswerBytes},
    {"/SystemConfig/NTP/Get", kRecordAnswerBytes},
    {"/SystemConfig/NTP/Set", kRecordAnswerBytes},
    {"/Playback/SearchMonth/Get", kListAnswerBytes},
};

size_t answerCap(const std::string& url) {
  const std::string_view path = std::string_view(url).substr(0, url.find('?'));
  for (const auto& [end, cap] : kAnswerCaps) {
    if (path.ends_with(end)) {
      return cap;
    }
  }
  return 0;  // the ceiling of the request limits (the picture request)
}

// The client shared by every request but the login.
PooledNvrClient& sharedClient() {
  static PooledNvrClient client(/*verifyPeer=*/false);
  return client;
}

std::string statusText(long status) {
  static const std::pair<long, const char*> kTexts[] = {
      {200, "OK"},
      {204, "No Content"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {500, "Internal Server Error"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
  };
  for (const auto& [code, text] : kTexts) {
    if (code == status) {
      return fmt::format("{} {}", code, text);
    }
  }
  return std::to_string(status);
}

// "Name: value"; line breaks and NULs are dropped so a value from the NVR can never add a header of its own.
// An empty value is still sent (curl's "Name;" form).
std::string headerLine(const char* name, const std::string& value) {
  std::string v;
  v.reserve(value.size());
  for (const char c : value) {
    if (c != '\r' && c != '\n' && c != '\0') {
      v += c;
    }
  }
  if (v.empty()) {
    return fmt::format("{};", name);
  }
  return fmt::format("{}: {}", name, v);
}

// Replaces `path` with `content`, readable and writable by the owner only; a link planted under the name is
// replaced, not followed.
std::string writeOwnerOnly(const std::string& path, const std::string& content) {
  return helpers::ReplaceFile(path, content, helpers::FileMode::OwnerOnly(), false, helpers::ReasonCase::AsSystem);
}

std::string readCapped(const std::string& path, std::string& out) {
  return helpers::ReadFileCapped(path, kMaxLoginValueBytes, out, helpers::ReasonCase::AsSystem);
}

// The pin file: the recorder address on the first line, its key ("sha256//...") on the second.
struct KeyPin {
  std::string address;
  std::string key;
};

std::optional<KeyPin> readKeyPin() {
  struct stat st {};
  if (::lstat(kNvrKeyPinFile, &st) != 0 && errno == ENOENT) {
    return std::nullopt;  // nothing pinned yet
  }
  std::string text;
  if (std::string err = readCapped(kNvrKeyPinFile, text); !err.empty()) {
    QLOG("NVR key pin unreadable, the recorder is pinned anew:", err);
    return std::nullopt;
  }
  const size_t nl = text.find('\n');
  KeyPin pin{text.substr(0, nl), nl == std::string::npos ? "" : text.substr(nl + 1)};
  while (!pin.key.empty() && (pin.key.back() == '\n' || pin.key.back() == '\r')) {
    pin.key.pop_back();
  }
  if (pin.address.empty() || pin.key.rfind("sha256//", 0) != 0 || pin.key.find('\n') != std::string::npos) {
    QLOG("NVR key pin unreadable, the recorder is pinned anew:", helpers::PeerText(text));
    return std::nullopt;
  }
  return pin;
}

bool notSuccess(const std::string& result, const char* label) {
  if (result == "success") {
    return false;
  }
  if (*label == '\0') {
    QLOG("API request was not successful.");
  } else {
    QLOG("API request was not successful.", label);
  }
  return true;
}

// Sends a query without body and decodes its answer into `rec` (see Decoded); a failed request and an answer that
// does not decode are each logged here.
template <typename Rec>
Result fetch(HuaweiDriver& d, const std::string& url, std::string (*decode)(std::string_view, Rec&), Rec& rec) {
  Result r = d.hwSendRequest(url, "POST", "");
  if (!r.ok()) {
    QLOG("error :", helpers::PeerText(r.error));
  }
  return Decoded(std::move(r), decode, rec,
                 [](const std::string& err) { QLOG("Error decoding JSON response:", helpers::PeerText(err)); });
}

// The decimal integer of a channel name's digits; "" or the conversion error.
std::string channelNumber(const std::string& digits, int64_t& out) {
  const char* end = digits.data() + digits.size();
  const auto [ptr, ec] = std::from_chars(digits.data(), end, out);
  if (ec == std::errc::result_out_of_range) {
    return fmt::format("strconv.Atoi: parsing \"{}\": value out of range", digits);
  }
  if (ec != std::errc() || ptr != end || digits.empty()) {
    return fmt::format("strconv.Atoi: parsing \"{}\": invalid syntax", digits);
  }
  return "";
}

}  // namespace

bool GlobalNVRHDDHuawei() { return g_hdd_huawei.load(); }

void ResetHuaweiForTest() {
  {
    HwState& s = state();
    std::lock_guard lock(s.mu);
    s.cookie.clear();
    s.csrfToken.clear();
    s.pinnedKey.clear();
  }
  g_hdd_huawei.store(false);
  sharedClient().CloseIdle();
}

std::string extractNumericPart(const std::string& s) {
  size_t b = 0;
  while (b < s.size() && (s[b] < '0' || s[b] > '9')) {
    ++b;
  }
  size_t e = b;
  while (e < s.size() && s[e] >= '0' && s[e] <= '9') {
    ++e;
  }
  return s.substr(b, e - b);
}

std::string HuaweiDriver::hwLogin() {
  // An address with a user part or a path would send the login, and the credentials, somewhere else.
  if (!IsPlainNvrAddress(settings_.Ip)) {
    const std::string err = "invalid NVR address";
    QLOG("Error login to NVR", err);
    return err;
  }
  NvrHttpRequest req;
  req.method = "POST";
  req.url = settings_.BaseURL + "/Web/Login";
  req.headers.push_back("Content-Type: application/json");
  req.digest = true;
  req.username = settings_.Username;
  req.password = settings_.Password;
  req.maxAnswerBytes = answerCap(req.url);
  const std::string pin = loadKeyPin();
  if (pin.empty()) {
    req.readPublicKey = true;  // to be pinned once this login succeeds
  } else {
    req.pinnedPublicKey = pin;
  }
  // A fresh client (PerformNvrRequest builds one per call); the body of the answer is not looked at.
  const NvrHttpAnswer ans = PerformNvrRequest(req);
  if (ans.keyRefused) {
    QLOG(
        fmt::format("NVR certificate refused: the recorder at {} shows a public key other than the one pinned at its "
                    "first login (remove {} to accept a new certificate)",
                    helpers::PeerText(settings_.Ip), kNvrKeyPinFile));
    const std::string err = "the recorder's certificate key is not the pinned one";
    QLOG("Error login to NVR", err);
    return err;
  }
  if (!ans.ok()) {
    QLOG("Error login to NVR", helpers::PeerText(ans.error));
    return ans.error;
  }
  if (ans.status != 200) {
    QLOG("Error while login to NVR: ", statusText(ans.status));
    return "";
  }
  std::optional<std::string> lastCookie;
  std::string token;
  for (const auto& [name, value] : ans.headers) {
    if (strcasecmp(name.c_str(), "Set-Cookie") == 0) {
      lastCookie = value;  // each one replaces the one before: the last stays
    } else if (strcasecmp(name.c_str(), "X-csrftoken") == 0) {
      token = value;
    }
  }
  if (!lastCookie) {
    QLOG("Error while login to NVR: ", "No cookies found");
    return "";
  }
  helpers::Println("Cookies found:");

  // The files and the values they are read back into change as one step.
  HwState& s = state();
  std::lock_guard lock(s.mu);
  for (const auto& [file, value] : {std::pair{kCookieFile, *lastCookie}, std::pair{kTokenFile, token}}) {
    if (std::string err = writeOwnerOnly(file, value); !err.empty()) {
      QLOG("Error write cookie", err);
      return err;
    }
  }
  if (std::string err = readCapped(kCookieFile, s.cookie); !err.empty()) {
    QLOG("Error read cookie", err);
    return err;
  }
  if (std::string err = readCapped(kTokenFile, s.csrfToken); !err.empty()) {
    QLOG("Error read cookie", err);
    return err;
  }
  // Trust on first use: the key of the first recorder that logs us in is the only one accepted from now on.
  if (s.pinnedKey.empty() && !ans.publicKey.empty()) {
    if (std::string err = writeOwnerOnly(kNvrKeyPinFile, settings_.Ip + "\n" + ans.publicKey + "\n"); !err.empty()) {
      QLOG("Error write NVR key pin", err);
    } else {
      s.pinnedKey = ans.publicKey;
      QLOG("NVR certificate key pinned for", helpers::PeerText(settings_.Ip), ans.publicKey);
    }
  }
  return "";
}

std::string HuaweiDriver::loadKeyPin() {
  HwState& s = state();
  std::lock_guard lock(s.mu);
  std::optional<KeyPin> pin = readKeyPin();
  if (pin && pin->address != settings_.Ip) {
    // Another recorder (the configured address changed): the old one's key says nothing about it.
    QLOG(fmt::format("NVR address changed from {} to {}: the key pinned for the old recorder is cleared",
                     helpers::PeerText(pin->address), helpers::PeerText(settings_.Ip)));
    if (::unlink(kNvrKeyPinFile) != 0 && errno != ENOENT) {
      QLOG("Error remove NVR key pin", std::strerror(errno));
    }
    pin.reset();
  }
  s.pinnedKey = pin ? pin->key : "";
  return s.pinnedKey;
}

std::string HuaweiDriver::HeartBeatBody() { return "{\n\t\"data\": {\n\t\t\"keep_alive\": true\n\t}\n}"; }

void HuaweiDriver::hwHeartBeat() {
  const Result r = hwSendRequest(settings_.BaseURL + "/Login/Heartbeat", "POST", HeartBeatBody());
  if (!r.ok()) {
    QLOG("error :", helpers::PeerText(r.error));
  }
  helpers::Println(helpers::PeerText(r.body));
}

std::string HuaweiDriver::Login() {
  std::string err = hwLogin();
  if (err.empty()) {
    hwHeartBeat();
  }
  return err;
}

Result HuaweiDriver::hwSendRequest(const std::string& url, const std::string& method, const std::string& body) {
  if (!IsPlainNvrAddress(settings_.Ip)) {
    return Result{"", "invalid NVR address"};
  }
  NvrHttpRequest req;
  req.method = method;
  req.url = url;
  req.body = body;
  {
    HwState& s = state();
    std::lock_guard lock(s.mu);
    req.headers.push_back(headerLine("Cookie", s.cookie));
    req.headers.push_back(headerLine("X-csrftoken", s.csrfToken));
    req.pinnedPublicKey = s.pinnedKey;
  }
  req.headers.push_back("Content-Type:");  // none: curl would otherwise announce a form
  req.maxAnswerBytes = answerCap(url);
  NvrHttpAnswer ans = sharedClient().Perform(req);
  if (!ans.ok()) {
    return Result{"", ans.error};
  }
  return Result{std::move(ans.body), ""};
}

Result HuaweiDriver::getDeviceInfo() {
  HuaweiFetchInfo rec;
  Result r = fetch(*this, settings_.BaseURL + "/Login/Range", &DecodeHuaweiFetchInfo, rec);
  if (r.ok() && notSuccess(rec.result, "unknown error on getDeviceInfo")) {
    return Result{};
  }
  return r;
}

Result HuaweiDriver::hwGetSystemBaseInfo() {
  HwBaseInfoData rec;
  Result r = fetch(*this, settings_.BaseURL + "/SystemInfo/Base/Get", &DecodeHwBaseInfo, rec);
  if (r.ok() && notSuccess(rec.result, "")) {
    return Result{};
  }
  return Recorded(std::move(r), [&](models::NVRData& nvr) {
    nvr.DeviceInfo.Model = rec.device_name;
    nvr.DeviceInfo.Firmware = rec.software_version;
  });
}

Result HuaweiDriver::hwGetSystemInfoChannel() {
  HwChannelData rec;
  Result r = fetch(*this, settings_.BaseURL + "/SystemInfo/Channel/Get", &DecodeHwChannelData, rec);
  if (!r.ok()) {
    return r;
  }
  helpers::Println("hwChannelData", helpers::PeerText(DescribeHwChannelData(rec)));
  if (notSuccess(rec.result, "unknown error on hwGetCH")) {
    return Result{};
  }
  if (rec.dropped > 0) {
    LogDroppedChannels(rec.channel_info.size() + rec.dropped);
  }
  std::vector<models::ChannelResult> cams;
  cams.reserve(rec.channel_info.size());
  bool anyOnline = false;
  for (const auto& [name, ch] : rec.channel_info) {
    int64_t id = 0;
    if (std::string err = channelNumber(extractNumericPart(name), id); !err.empty()) {
      helpers::Println("Error converting channel ID to integer:", helpers::PeerText(err));
      return Result{"", err};
    }
    const bool online = ch.state == "Online";
    anyOnline = anyOnline || online;
    cams.push_back(models::ChannelResult{id, name, online ? "Online" : "Offline"});
  }
  const auto count = static_cast<int64_t>(cams.size());
  SetNVRData([&](models::NVRData& nvr) {
    if (!cams.empty()) {
      nvr.CamInfo = std::move(cams);
    }
    nvr.CamInfoStatus = count;
  });
  if (anyOnline) {
    NotifyCctv(1, "");
  } else {
    NotifyCctv(0, "NVR CCTV Error<br>");
  }
  return r;
}

Result HuaweiDriver::hwGetStorageInfo() {
  HwGetStorageInfoData rec;
  Result r = fetch(*this, settings_.BaseURL + "/StorageConfig/Disk/Get", &DecodeHwStorageInfo, rec);
  if (!r.ok()) {
    return r;
  }
  if (notSuccess(rec.result, "unknown error on hwGetStorageInfo")) {
    return Result{};
  }
  if (rec.disk_info.empty()) {
    helpers::Println("No Disk Info available.");
    return r;
  }
  const HwDisk& disk = rec.disk_info.front();
  SetNVRData([&](models::NVRData& nvr) {
    auto& st = nvr.StorageInfo;
    st.Capacity = disk.total_size;
    st.FreeSpace = disk.free_size;
    st.DiskStatus = disk.status;
    st.Overwrite = rec.over_write;
  });
  g_hdd_huawei.store(disk.status != "Normal");
  return r;
}

Result HuaweiDriver::hwGetSystemInfoNetwork() {
  HwNetworkData rec;
  Result r = fetch(*this, settings_.BaseURL + "/SystemInfo/Network/Get", &DecodeHwNetwork, rec);
  if (r.ok() && notSuccess(rec.result, "unknown error on hwGetSystemInfoNetwork")) {
    return Result{};
  }
  return Recorded(std::move(r), [&](models::NVRData& nvr) {
    auto& n = nvr.NetworkInfo;
    n.IPAddr = rec.wan.ip_address;
    n.Subnet = rec.wan.subnet_mask;
    n.DNSPrimary = rec.wan.dns1;
    n.DNSSecondary = rec.wan.dns2;
  });
}

Result HuaweiDriver::hwGetSystemConfigDateTime() {
  HwSystemTimeData rec;
  Result r = fetch(*this, settings_.BaseURL + "/SystemConfig/DateTime/Get", &DecodeHwSystemTime, rec);
  // This query has no result check: the NVR's time answer is used as it comes.
  return Recorded(std::move(r), [&](models::NVRData& nvr) {
    auto& t = nvr.SystemTime;
    t.Datetime = rec.date + " " + rec.time;
    t.Dateformat = rec.date_format;
    t.Timezone = rec.time_zone;
  });
}

Result HuaweiDriver::hwGetSystemConfigNTP() {
  HwSystemConfigNtp rec;
  Result r = fetch(*this, settings_.BaseURL + "/SystemConfig/NTP/Get", &DecodeHwNtp, rec);
  if (r.ok() && notSuccess(rec.result, "unknown error on hwGetSystemConfigNTP")) {
    return Result{};
  }
  return Recorded(std::move(r), [&](models::NVRData& nvr) {
    auto& n = nvr.NtpConfig;
    n.Enable = rec.ntp_enable;
    n.Server = rec.custom_server;
    n.Port = "";
    n.Interval = "";
  });
}

std::string HuaweiDriver::SetDateTimeBody(const api::CommandContext& ctx) {
  // Values come from the operator's command: quoted as JSON texts so none can add or end a member.
  return fmt::format(
      "{{\n\t\"data\": {{\n\t\t\"date\": {},\n\t\t\"time\": {},\n\t\t\"date_format\": {},\n\t\t\"time_zone\": "
      "{}\n\t}}\n}}",
      encoding::Quoted(ctx.SystemDate), encoding::Quoted(ctx.SystemTime), encoding::Quoted(ctx.DateFormat),
      encoding::Quoted(ctx.TimeZone));
}

std::string HuaweiDriver::SetNTPBody(const api::CommandContext& ctx) {
  return fmt::format("{{\n\t\"data\": {{\n\t\t\"ntp_enable\": true,\n\t\t\"custom_server\": {}\n\t}}\n}}",
                     encoding::Quoted(ctx.CustomServer));
}

Result HuaweiDriver::hwSetSystemConfigDateTime(const api::CommandContext& ctx) {
  Result r = hwSendRequest(settings_.BaseURL + "/SystemConfig/DateTime/Set", "POST", SetDateTimeBody(ctx));
  if (!r.ok()) {
    QLOG("error :", helpers::PeerText(r.error));
    return r;
  }
  helpers::Println(helpers::PeerText(r.body));
  return r;
}

std::string HuaweiDriver::hwSetSystemConfigNTP(const api::CommandContext& ctx) {
  Result r = hwSendRequest(settings_.BaseURL + "/SystemConfig/NTP/Set", "POST", SetNTPBody(ctx));
  if (!r.ok()) {
    QLOG("error :", helpers::PeerText(r.error));
  }
  return r.body;
}

Result HuaweiDriver::hwGetNVRInfo() {
  using Query = Result (HuaweiDriver::*)();
  static constexpr std::pair<Query, const char*> kQueries[] = {
      {&HuaweiDriver::hwGetSystemInfoChannel, "Error get channel info"},
      {&HuaweiDriver::hwGetStorageInfo, "Error get storage info"},
      {&HuaweiDriver::hwGetSystemInfoNetwork, "Error get network info"},
      {&HuaweiDriver::hwGetSystemConfigDateTime, "Error get system time"},
      {&HuaweiDriver::hwGetSystemConfigNTP, "Error get ntp"},
      {&HuaweiDriver::hwGetSystemBaseInfo, "Error get system base info"},
  };
  for (const auto& [query, label] : kQueries) {
    if (Result r = (this->*query)(); !r.ok()) {
      QLOG(label, helpers::PeerText(r.error));
      return Result{"", r.error};
    }
  }
  return Result{StampedNVRDataJson(), ""};
}

}  // namespace pack_nvr
