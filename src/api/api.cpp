// The common request procedure, the JSON and GET endpoints of the backend, and the site lookup.
#include "api/api.h"

#include <cctype>
#include <nlohmann/json.hpp>
#include <string_view>

#include "api/http_client.h"
#include "api/internal.h"
#include "helpers/clock.h"
#include "helpers/log.h"
#include "helpers/peer_text.h"
#include "models/global_var.h"
#include "models/site_record.h"
#include "setting/config.h"

namespace api {

// Takes the MQTT connection flag in the shared state as the sign that the backend can be reached.
// The functions that ask it first return kNoInternet without building a request when the flag is
// down.
bool linkUp() {
  return models::State().With([](models::Shared& s) { return s.My_HeadStatus.MqttConnected; });
}

// Keeps ASCII letters, digits and - . _ ~ and writes every other byte as % with two uppercase hex
// digits, so an id stays one path segment: "a/b" becomes "a%2Fb", because '/' is 0x2F and gives
// kHex[2] and kHex[15].
std::string escapePathSegment(const std::string& s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // The bytes are read as unsigned char: a negative char would be outside what isalnum accepts,
  // and c >> 4 would not be an index from 0 to 15.
  for (const unsigned char c : s) {
    if (std::isalnum(c) != 0 || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0f]);
    }
  }
  return out;
}

// Runs one request and turns its outcome into a Result: the body on success, otherwise an empty
// body with the error text. The HTTP status is only recorded here, not judged; out.stage alone
// decides. The error goes back unprocessed, so callers pass it through PeerText before logging it.
Result exchange(const HttpRequest& req, bool logFailures) {
  HttpOutcome out = performRequest(req);
  // Recorded for successes and failures alike, and before the returns below, which move the body
  // or the error out of `out`.
  models::Site().BackendExchange(req.post ? "POST" : "GET", req.url, out.status, helpers::PeerText(out.error),
                                 helpers::Now());
  if (out.stage == FailStage::None) {
    return Result{std::move(out.body), ""};
  }
  if (logFailures) {
    switch (out.stage) {
      case FailStage::Create:
        QLOG("Error creating request:", helpers::PeerText(out.error));
        break;
      case FailStage::Send:
        QLOG("Error sending request:", helpers::PeerText(out.error));
        break;
      case FailStage::Read:
        QLOG("Error reading response:", helpers::PeerText(out.error));
        break;
      case FailStage::WriteField:
        QLOG("Error writing field:", helpers::PeerText(out.error));
        break;
      case FailStage::CreateFormFile:
        QLOG("Error creating form file:", helpers::PeerText(out.error));
        break;
      case FailStage::CopyFile:
        QLOG("Error copying file:", helpers::PeerText(out.error));
        break;
      case FailStage::None:
        break;
    }
  }
  return Result{"", std::move(out.error)};
}

namespace {

bool isPlainHttp(const std::string& base) {
  static constexpr std::string_view kScheme = "http://";
  if (base.size() < kScheme.size()) {
    return false;
  }
  for (size_t i = 0; i < kScheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(base[i])) != kScheme[i]) {
      return false;
    }
  }
  return true;
}

}  // namespace

// Joins the two texts with nothing between them, so the endpoint has to bring its own leading
// slash.
std::string GetApiUrl(const std::string& endpoint) {
  return setting::Config().GetString("monstats.api.url") + endpoint;
}

bool WarnIfPlainHttpBackend() {
  if (!isPlainHttp(setting::Config().GetString("monstats.api.url"))) {
    return false;
  }
  // The address itself is not logged: it may carry credentials.
  QLOG(
      "Warning: the backend address (monstats.api.url) uses plain http: what the backend sends, site secrets "
      "included, travels unencrypted; redirects are followed to https only");
  return true;
}

namespace {

Result getRequest(const std::string& url, bool logFailures) {
  HttpRequest req;
  req.url = url;
  return exchange(req, logFailures);
}

// The endpoint must end in a slash, since the escaped mid is appended directly. Without a link or
// with an empty mid nothing is sent or recorded, and the caller gets kNoInternet in both cases.
Result postJson(const std::string& endpoint, const std::string& mid, const std::string& body) {
  const std::string url = GetApiUrl(endpoint + escapePathSegment(mid));
  if (!linkUp() || mid.empty()) {
    return Result{"", kNoInternet};
  }
  HttpRequest req;
  req.post = true;
  req.url = url;
  req.contentType = "application/json";
  req.body = body;
  return exchange(req, true);
}

// The JSON reader's message without the "last read" excerpt, which could quote a credential of a cut-off answer.
std::string jsonErrorText(const nlohmann::json::exception& e) {
  std::string text = e.what();
  const size_t cut = text.find("; last read");
  if (cut != std::string::npos) {
    text.erase(cut);
  }
  return text;
}

// A missing member, a null and a number all give "", so a caller cannot tell them from a text that
// is really empty.
std::string memberText(const nlohmann::json& obj, const char* key) {
  const auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) {
    return "";
  }
  return it->get<std::string>();
}

std::string lowerAscii(std::string s) {
  for (char& c : s) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return s;
}

}  // namespace

Result GetSitesByMID(const std::string& mid) {
  const std::string url = GetApiUrl("/api/v1/sites/mid/" + escapePathSegment(mid));
  if (!linkUp() || mid.empty()) {
    return Result{"", kNoInternet};
  }
  return getRequest(url, true);
}

Result FetchDataFromURL() {
  if (!linkUp()) {
    return Result{"", kNoInternet};
  }
  return getRequest(GetApiUrl("/api/v1/schedule/config"), false);
}

// Does not ask linkUp, so the request is tried even while MQTT is down. A failure is returned but
// not logged by exchange.
Result GetLogsCheck(const std::string& mid) {
  return getRequest(GetApiUrl("/api/v1/history/sites/logs/check/" + escapePathSegment(mid)), false);
}

Result GetLogsCheckExcludeToday(const std::string& mid) {
  return getRequest(GetApiUrl("/api/v1/history/sites/logs/check_exclude_today/" + escapePathSegment(mid)), false);
}

Result UpdateStatusMicro(const std::string& mid, const std::string& body) {
  return postJson("/api/v1/sites/info_notif/micro/mid/", mid, body);
}

Result UpdateStatusCctv(const std::string& mid, const std::string& body) {
  return postJson("/api/v1/sites/info_notif/cctv/mid/", mid, body);
}

Result UpdateStatusNvrOnly(const std::string& mid, const std::string& body) {
  return postJson("/api/v1/sites/info_notif/nvr/mid/", mid, body);
}

Result UpdateStatusNotif(const std::string& mid, const std::string& body) {
  return postJson("/api/v1/sites/info_notif/ups/mid/", mid, body);
}

// Has three outcomes: an error text when the answer is not a JSON object, "" with out.found false
// when there is no usable record, and "" with out.found true. A caller has to check both. `out` is
// reset first, so nothing of an earlier answer survives a failure.
std::string DecodeSiteAnswer(const std::string& body, SiteRecord& out) {
  out = SiteRecord{};
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception& e) {
    return jsonErrorText(e);
  }
  if (!doc.is_object()) {
    return "site answer is not a JSON object";
  }
  const auto data = doc.find("data");
  // A first record that is not an object is as unusable as no record at all: nothing changes.
  if (data == doc.end() || !data->is_array() || data->empty() || !data->front().is_object()) {
    return "";
  }
  const nlohmann::json& site = data->front();
  out.found = true;
  if (const auto id = site.find("id"); id != site.end() && id->is_number()) {
    out.id = id->get<double>();
  }
  out.asu = memberText(site, "asu");
  out.nvrIp = memberText(site, "creds_nvr_ip");
  out.nvrUsername = memberText(site, "creds_nvr_username");
  out.nvrPassword = memberText(site, "creds_nvr_password");
  out.nvrLoginUrl = memberText(site, "creds_nvr_url_login");
  if (const auto nvr = site.find("nvr"); nvr != site.end() && nvr->is_object()) {
    // Set whenever "nvr" is an object, even to "" when the brand is missing; it stays unset only
    // without that object. The lower case makes "Hikvision" and "hikvision" one setting value.
    out.nvrTipe = lowerAscii(memberText(*nvr, "brand_nama"));
  }
  if (const auto ups = site.find("ups"); ups != site.end() && ups->is_object()) {
    out.upsModel = memberText(*ups, "brand_nama");
  }
  return "";
}

// Fetches, decodes and only then stores, so a failed request or an unusable answer leaves the
// shared state and the configuration as they were. Returns "" on success.
std::string InitApiGetData() {
  auto& cfg = setting::Config();
  const Result r = GetSitesByMID(cfg.GetString("local.mac-id"));
  if (!r.ok()) {
    QLOG("error :", helpers::PeerText(r.error));
    return r.error;
  }

  SiteRecord site;
  if (const std::string err = DecodeSiteAnswer(r.body, site); !err.empty()) {
    QLOG("Error:", helpers::PeerText(err));
    return err;
  }
  if (!site.found) {
    helpers::Println("Data array not found or empty");
    return "Data array not found or empty";
  }

  models::State().With([&](models::Shared& s) {
    s.My_CtlSecret.Asu = site.asu;
    s.My_RespAllData.Data.MainCtl.SiteID = site.id;
  });

  // These are set unconditionally: a credential absent from the record arrives as "" and replaces
  // the earlier value.
  cfg.Set("monstats.site-id", site.id);
  cfg.Set("monstats.nvr.ip", site.nvrIp);
  cfg.Set("monstats.nvr.username", site.nvrUsername);
  cfg.Set("monstats.nvr.password", site.nvrPassword);
  cfg.Set("monstats.nvr.login-url", site.nvrLoginUrl);
  cfg.Set("monstats.nvr.base-url", site.nvrLoginUrl);

  // Unlike the credentials, the recorder type and the UPS model keep their earlier setting when
  // the answer lacks their object.
  if (site.nvrTipe) {
    cfg.Set("monstats.nvr.tipe", *site.nvrTipe);
  } else {
    helpers::Println("nvr object not found or not a map");
  }
  if (site.upsModel) {
    cfg.Set("monstats.ups.model", *site.upsModel);
  } else {
    helpers::Println("ups object not found or not a map");
  }

  // Comes after the last Set, so one write-back covers all the values above.
  cfg.WriteBack();
  return "";
}

}  // namespace api
