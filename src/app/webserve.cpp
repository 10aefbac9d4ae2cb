// The web console: routes, the Host check, the access check, login with first-time setup, the settings page and
// its form.
#include "app/webserve.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <kainjow/mustache.hpp>
#include <stdexcept>
#include <stop_token>
#include <thread>

#include "app/seams.h"
#include "app/site_charts.h"
#include "app/site_page.h"
#include "app/web_auth.h"
#include "app/web_form.h"
#include "helpers/any.h"
#include "helpers/clock.h"
#include "helpers/date_text.h"
#include "helpers/file_io.h"
#include "helpers/log.h"
#include "helpers/peer_text.h"
#include "setting/config.h"

namespace app {

namespace {

constexpr std::string_view kDeniedExpiry = "2021-12-31 23:59:59";
constexpr auto kGrantLength = std::chrono::minutes(30);
constexpr std::string_view kPageTitle = "Quorvex Monitoring System";
// Far above what the settings form can hold (23 values of at most 1 KB, percent-encoded), far below what
// would hurt the board.
constexpr size_t kMaxBody = 256 * 1024;

// The grant token: only the newest is valid. Guarded by mu.
struct GrantState {
  std::mutex mu;
  std::string token;
};
GrantState& Grant() {
  static GrantState g;
  return g;
}

// The settings form: field name, configuration key, page value, and the name used in messages.
struct FormField {
  std::string_view field;
  std::string_view key;
  std::string_view pageValue;
  std::string_view label;
};

constexpr std::array<FormField, 23> kFormFields{{
    {"local_hostname", "local.hostname", "stLocalHostname", "Hostname"},
    {"local_ip", "local.ip-address", "stLocalIpAddr", "IP Address"},
    {"local_public_ip", "local.ip-public", "stLocalIpPublic", "Public IP Address"},
    {"local_mac_id", "local.mac-id", "stLocalMacId", "MAC ID"},
    {"login_username", "login.username", "stLoginUsername", "Login Username"},
    {"login_password", "login.password", "stLoginPassword", "Login Password"},
    {"controller", "monstats.controller", "stCtrDevice", "Controller"},
    {"nvr_ip", "monstats.nvr.ip", "stNvrIpAddr", "NVR IP Address"},
    {"nvr_username", "monstats.nvr.username", "stNvrUsername", "NVR Username"},
    {"nvr_password", "monstats.nvr.password", "stNvrPassword", "NVR Password"},
    {"nvr_type", "monstats.nvr.tipe", "stNvrType", "NVR Type"},
    {"login_url", "monstats.nvr.login-url", "stNvrLoginUrl", "Login URL (Only SPC)"},
    {"ups_interval", "monstats.ups.interval", "stUpsInterval", "UPS Interval"},
    {"ups_type", "monstats.ups.tipe", "stUpsType", "UPS Type"},
    {"api_url", "monstats.api.url", "stApiUrl", "API File URL"},
    {"mqtt_server", "mqtt.server", "stMqttServer", "MQTT Server"},
    {"mqtt_port", "mqtt.port", "stMqttPort", "MQTT Port"},
    {"mqtt_username", "mqtt.username", "stMqttUsername", "MQTT Username"},
    {"mqtt_password", "mqtt.password", "stMqttPassword", "MQTT Password"},
    {"mqtt_root_topic", "mqtt.topic.root", "stMqttTopicRoot", "Root Topic"},
    {"mqtt_cmd_topic", "mqtt.topic.cmd", "stMqttTopicCmd", "CMD Topic"},
    {"mqtt_pub_topic", "mqtt.topic.pub", "stMqttTopicPub", "PUB Topic"},
    {"mqtt_sub_topic", "mqtt.topic.sub", "stMqttTopicSub", "SUB Topic"},
}};

bool IsPasswordField(std::string_view field) {
  return field == "login_password" || field == "nvr_password" || field == "mqtt_password";
}

// Reads "YYYY-MM-DD HH:MM:SS" as local time, strictly: exactly that layout, every field in its range.
bool ParseLocal(const std::string& text, helpers::TimePoint& out, std::string& error) {
  helpers::DateText d;
  switch (helpers::ReadDateText(text, helpers::DateLayout::Plain, d)) {
    case helpers::DateFault::None:
      out = helpers::LocalTimeOf(d);
      return true;
    case helpers::DateFault::Shape:
      error = "parsing time \"" + text + "\": not in the form YYYY-MM-DD HH:MM:SS";
      return false;
    default:
      error = "parsing time \"" + text + "\": value out of range";
      return false;
  }
}

std::string GrantCookie(const std::string& token) {
  return std::string(kGrantCookie) + "=" + token + "; Path=/; HttpOnly; SameSite=Strict";
}

std::string ClearedGrantCookie() {
  return std::string(kGrantCookie) + "=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict";
}

bool RequestHasGrantToken(const httplib::Request& req) {
  const size_t n = req.get_header_value_count("Cookie");
  for (size_t i = 0; i < n; ++i) {
    const std::string header = req.get_header_value("Cookie", i);
    size_t from = 0;
    while (auto value = web::CookieValue(header, kGrantCookie, &from)) {
      if (IsCurrentGrantToken(*value)) {
        return true;
      }
    }
  }
  return false;
}

void Redirect(httplib::Response& res, const std::string& location) {
  res.status = 302;
  res.set_header("Location", location);
}

bool IsUrlEncodedForm(const httplib::Request& req) {
  std::string type = req.get_header_value("Content-Type");
  std::transform(type.begin(), type.end(), type.begin(), [](unsigned char c) { return std::tolower(c); });
  const std::string_view t = type;
  return t.substr(0, t.find(';')).find("application/x-www-form-urlencoded") != std::string_view::npos;
}

// Reads and drops a body that is not used, so that closing the connection does not reset it under the answer
// and a kept-alive connection stays in step. A body over kMaxBody is not read: the connection is then closed.
void DrainBody(const httplib::Request& req, const httplib::ContentReader& reader, httplib::Response& res) {
  size_t total = 0;
  const auto drop = [&total](const char*, size_t len) {
    total += len;
    return total <= kMaxBody;
  };
  const bool ok = req.is_multipart_form_data() ? reader([](const httplib::MultipartFormData&) { return true; }, drop)
                                               : reader(drop);
  if (!ok) {
    res.set_header("Connection", "close");
  }
}

// Reads a URL-encoded form body of at most kMaxBody bytes into `form`. A body in another encoding is dropped and
// reads as a form without fields. False, with the answer set, when the body is too large or cannot be read.
bool ReadForm(const httplib::Request& req, const httplib::ContentReader& reader, httplib::Response& res,
              std::map<std::string, std::string>& form) {
  if (!IsUrlEncodedForm(req)) {
    DrainBody(req, reader, res);
    res.status = 200;  // a failed drain may have set one; the handler answers
    return true;
  }
  std::string body;
  bool too_large = false;
  const bool ok = reader([&](const char* data, size_t len) {
    if (body.size() + len > kMaxBody) {
      too_large = true;
      return false;
    }
    body.append(data, len);
    return true;
  });
  if (!ok || too_large) {
    res.status = 413;
    res.set_header("Connection", "close");
    return false;
  }
  form = web::ParseForm(body);
  return true;
}

std::string_view ContentTypeOf(std::string_view path) {
  if (path.ends_with(".css")) {
    return "text/css; charset=utf-8";
  }
  if (path.ends_with(".woff2")) {
    return "font/woff2";
  }
  if (path.ends_with(".woff")) {
    return "font/woff";
  }
  return "application/octet-stream";
}

// An answer of the site page's data: never cached, never sniffed into another type.
void SiteData(httplib::Response& res, std::string body, const char* type) {
  res.set_header("Cache-Control", "no-store");
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_content(std::move(body), type);
}

// The width the page asks its charts to be drawn for ("" or not a number: the default).
int ChartWidth(const std::string& text) {
  int width = kDefaultChartWidth;
  if (std::from_chars(text.data(), text.data() + text.size(), width).ec != std::errc()) {
    return kDefaultChartWidth;
  }
  return std::clamp(width, kMinChartWidth, kMaxChartWidth);
}

// A data request without the grant: the page's script sends the browser to the login page itself.
void RefuseWithoutGrant(httplib::Response& res) {
  res.headers.erase("Location");
  res.status = 401;
  res.set_content("{\"error\":\"login required\"}", "application/json; charset=utf-8");
}

// ---- Host check ----

// An address literal as 16 bytes (IPv4 as IPv4-mapped IPv6); the zone of a scoped IPv6 address is ignored.
std::optional<in6_addr> ParseAddress(std::string_view text) {
  const std::string t(text.substr(0, text.find('%')));
  in6_addr a{};
  if (in_addr v4{}; ::inet_pton(AF_INET, t.c_str(), &v4) == 1) {
    a.s6_addr[10] = 0xff;
    a.s6_addr[11] = 0xff;
    std::memcpy(&a.s6_addr[12], &v4, 4);
    return a;
  }
  if (::inet_pton(AF_INET6, t.c_str(), &a) == 1) {
    return a;
  }
  return std::nullopt;
}

bool IsLoopback(const in6_addr& a) {
  return IN6_IS_ADDR_LOOPBACK(&a) || (IN6_IS_ADDR_V4MAPPED(&a) && a.s6_addr[12] == 127);
}

// The machine's own interface addresses, read again when an address is asked for that is not among them (an
// interface may have come up or taken a new lease since), at most every few seconds.
class OwnAddresses {
 public:
  bool Contains(const in6_addr& a) {
    std::lock_guard lock(mu_);
    if (Has(a)) {
      return true;
    }
    const auto now = std::chrono::steady_clock::now();
    if (read_ && now - readAt_ < std::chrono::seconds(5)) {
      return false;
    }
    read_ = true;
    readAt_ = now;
    addresses_.clear();
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) == 0) {
      for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
        if (i->ifa_addr == nullptr) {
          continue;
        }
        in6_addr x{};
        if (i->ifa_addr->sa_family == AF_INET) {
          x.s6_addr[10] = 0xff;
          x.s6_addr[11] = 0xff;
          std::memcpy(&x.s6_addr[12], &reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr, 4);
        } else if (i->ifa_addr->sa_family == AF_INET6) {
          x = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr;
        } else {
          continue;
        }
        addresses_.push_back(x);
      }
      ::freeifaddrs(list);
    }
    return Has(a);
  }

 private:
  bool Has(const in6_addr& a) const {
    return std::any_of(addresses_.begin(), addresses_.end(),
                       [&](const in6_addr& x) { return std::memcmp(&x, &a, sizeof a) == 0; });
  }
  std::mutex mu_;
  std::vector<in6_addr> addresses_;                 // guarded by mu_
  bool read_ = false;                               // guarded by mu_
  std::chrono::steady_clock::time_point readAt_{};  // guarded by mu_
};

std::string LowerCase(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// Whether `host` (as HostOf gives it) names this machine: localhost, a loopback address, an address of one of its
// interfaces or one the settings name (local.ip-address, local.ip-public: the board may be reached through a
// forwarded port), or its host name (the system's or local.hostname).
bool IsOwnHost(const std::string& host, OwnAddresses& own) {
  if (host == "localhost") {
    return true;
  }
  auto& config = setting::Config();
  if (const auto a = ParseAddress(host)) {
    if (IsLoopback(*a) || own.Contains(*a)) {
      return true;
    }
    for (const char* key : {"local.ip-address", "local.ip-public"}) {
      const auto configured = ParseAddress(config.GetString(key));
      if (configured && std::memcmp(&*configured, &*a, sizeof *a) == 0) {
        return true;
      }
    }
    return false;
  }
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) == 0 && name[0] != '\0' && LowerCase(name) == host) {
    return true;
  }
  const std::string configured = LowerCase(config.GetString("local.hostname"));
  return !configured.empty() && configured == host;
}

// One log line per period about something a client can repeat at will, with the count since the last line.
class QuietLog {
 public:
  void Write(std::string_view what, const std::string& detail) {
    std::lock_guard lock(mu_);
    ++count_;
    const auto now = std::chrono::steady_clock::now();
    if (logged_ && now - last_ < std::chrono::seconds(60)) {
      return;
    }
    QLOGF("web console: {} ({} since the last such line), the last: {}", what, count_, detail);
    logged_ = true;
    last_ = now;
    count_ = 0;
  }

 private:
  std::mutex mu_;
  size_t count_ = 0;                            // guarded by mu_
  bool logged_ = false;                         // guarded by mu_
  std::chrono::steady_clock::time_point last_;  // guarded by mu_
};

// ---- Setup code file ----

// Writes the setup code owner-only into the working folder: the file never holds a partial code and never exists
// with wider rights. Returns "" or the error.
std::string WriteSetupCodeFile(const std::string& code) {
  return helpers::ReplaceFile(std::string(kSetupCodeFile), code + "\n", helpers::FileMode::OwnerOnly(), false,
                              helpers::ReasonCase::AsSystem);
}

void RemoveSetupCodeFile() {
  if (::unlink(std::string(kSetupCodeFile).c_str()) != 0 && errno != ENOENT) {
    QLOG("web console: cannot remove", std::string(kSetupCodeFile) + ":", std::strerror(errno));
  }
}

}  // namespace

// ---- Template set ----

// Only the text is kept: a parsed kainjow template holds a node of about 180 bytes per word of its text (over half a
// megabyte for the two pages), resident for good, while the console renders a page a few times a day. Each render
// parses its own copy, which also makes renders independent of each other.
struct TemplateSet::Entry {
  std::string text;
};

std::string TemplateSet::Add(const std::string& name, std::string_view text) {
  std::string body(text);
  if (const kainjow::mustache::mustache parsed(body); !parsed.is_valid()) {
    return "template: " + name + ": " + parsed.error_message();
  }
  entries_[name] = std::make_shared<Entry>(Entry{std::move(body)});
  return {};
}

bool TemplateSet::Has(const std::string& name) const { return entries_.contains(name); }

std::string TemplateSet::Render(const std::string& name, const std::map<std::string, std::string>& values,
                                std::string* error) const {
  const auto it = entries_.find(name);
  if (it == entries_.end()) {
    if (error != nullptr) {
      *error = "template: no template \"" + name + "\"";
    }
    return {};
  }
  kainjow::mustache::data data;
  for (const auto& [k, v] : values) {
    data.set(k, v);
  }
  kainjow::mustache::mustache tmpl(it->second->text);
  std::string out = tmpl.render(data);
  if (!tmpl.is_valid()) {
    if (error != nullptr) {
      *error = "template: " + name + ": " + tmpl.error_message();
    }
    return {};
  }
  return out;
}

std::pair<std::shared_ptr<const TemplateSet>, std::string> loadTemplateFrom(std::span<const AssetEntry> assets) {
  auto set = std::make_shared<TemplateSet>();
  for (const auto& entry : assets) {
    if (entry.isDir || !entry.path.ends_with(".tmpl")) {
      continue;
    }
    QLOGF("nama template: {}", entry.path);
    std::string error = set->Add(std::string(entry.path), entry.content);
    if (!error.empty()) {
      return {nullptr, std::move(error)};
    }
  }
  return {std::move(set), {}};
}

std::pair<std::shared_ptr<const TemplateSet>, std::string> loadTemplate() { return loadTemplateFrom(Assets()); }

// ---- Console grant ----

bool isAccessExpired() {
  helpers::TimePoint expiry;
  std::string error;
  if (!ParseLocal(setting::Config().GetString("access.expired_at"), expiry, error)) {
    helpers::Println("Error parsing expStr:", error);
    return true;
  }
  return helpers::Now() > expiry;
}

std::string writeConfigAuthorized() {
  auto& config = setting::Config();
  config.Set("access.login", std::string("granted"));
  config.Set("access.expired_at", helpers::FormatLocal(helpers::Now() + kGrantLength, "%Y-%m-%d %H:%M:%S"));
  config.WriteBack();
  std::string token = web::NewGrantToken();
  std::lock_guard lock(Grant().mu);
  Grant().token = token;
  return token;
}

void writeConfigUnauthorized() {
  auto& config = setting::Config();
  if (config.GetString("access.login") != "denied" || config.GetString("access.expired_at") != kDeniedExpiry) {
    config.Set("access.login", std::string("denied"));
    config.Set("access.expired_at", std::string(kDeniedExpiry));
    config.WriteBack();
  }
  ResetGrantToken();
}

bool IsCurrentGrantToken(std::string_view token) {
  std::string current;
  {
    std::lock_guard lock(Grant().mu);
    current = Grant().token;
  }
  return !current.empty() && web::SameSecret(current, token);
}

void ResetGrantToken() {
  std::lock_guard lock(Grant().mu);
  Grant().token.clear();
}

// ---- The console ----

class WebConsole {
 public:
  WebConsole(web::ConsoleServer& router, std::shared_ptr<const TemplateSet> templates, std::string templatePrefix,
             WebOptions options)
      : router_(router),
        templates_(std::move(templates)),
        templatePrefix_(std::move(templatePrefix)),
        options_(options),
        hasher_(options.hashSlots) {
    if (!templates_) {
      throw std::runtime_error("web console: no template set installed");
    }
  }

  void setupRoutes();
  void RequestStop() { stop_.request_stop(); }

 private:
  bool hostCheck(const httplib::Request& req, httplib::Response& res);
  bool authMiddleware(const httplib::Request& req, httplib::Response& res);
  void loginPageHandler(const httplib::Request& req, httplib::Response& res);
  void loginHandler(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader);
  void logoutHandler(const httplib::Request& req, httplib::Response& res);
  void indexHandler(const httplib::Request& req, httplib::Response& res);
  void configHandler(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader);
  void staticHandler(const httplib::Request& req, httplib::Response& res);

  void setupLogin(const httplib::Request& req, httplib::Response& res, const std::map<std::string, std::string>& form);
  // Holds a setup code while no account exists, and none otherwise (the file follows).
  void syncSetupCode();
  void renderLogin(httplib::Response& res, int status, const std::string& notice);
  void renderSettings(httplib::Response& res, int status, const std::string& formError);
  void render(httplib::Response& res, int status, const std::string& name,
              const std::map<std::string, std::string>& values);
  void pause();

  web::ConsoleServer& router_;
  const std::shared_ptr<const TemplateSet> templates_;
  const std::string templatePrefix_;
  const WebOptions options_;
  web::PasswordHasher hasher_;
  web::LoginThrottle throttle_;
  std::stop_source stop_;
  OwnAddresses ownAddresses_;
  QuietLog refusedHosts_;
  SitePage site_;
  // Setup: one at a time, and the code it asks for ("" outside setup mode).
  std::mutex setupMu_;
  std::string setupCode_;  // guarded by setupMu_
};

namespace {

bool InSetupMode() {
  auto& config = setting::Config();
  return config.GetString("login.username").empty() || config.GetString("login.password").empty();
}

}  // namespace

void WebConsole::setupRoutes() {
  // Writes to a browser that went away must not end the process.
  ::signal(SIGPIPE, SIG_IGN);
  syncSetupCode();
  router_.set_payload_max_length(kMaxBody);
  router_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    return hostCheck(req, res) ? httplib::Server::HandlerResponse::Unhandled
                               : httplib::Server::HandlerResponse::Handled;
  });
  router_.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr ep) {
    QLOG("web console:", helpers::PeerText(helpers::PanicText(ep)));
    res.status = 500;
    res.set_content("Internal Server Error", "text/plain; charset=utf-8");
  });

  router_.Get("/login", [this](const auto& req, auto& res) { loginPageHandler(req, res); });
  router_.Post("/login", [this](const auto& req, auto& res, const auto& reader) { loginHandler(req, res, reader); });
  router_.Get("/logout", [this](const auto& req, auto& res) { logoutHandler(req, res); });
  router_.Get("/", [this](const auto& req, auto& res) {
    if (authMiddleware(req, res)) {
      indexHandler(req, res);
    }
  });
  router_.Post("/", [this](const auto& req, auto& res, const auto& reader) {
    if (authMiddleware(req, res)) {
      configHandler(req, res, reader);
      return;
    }
    DrainBody(req, reader, res);
    res.status = 302;  // the redirect to /login stands even when the body was too large to drain
  });
  router_.Get("/assets/.+", [this](const auto& req, auto& res) { staticHandler(req, res); });
  // The technician's site page, behind the same grant; its data answer 401 instead of a redirect to the login page.
  router_.Get("/site", [this](const auto& req, auto& res) {
    if (authMiddleware(req, res)) {
      render(res, 200, "site.tmpl", {{"title", std::string(kPageTitle)}});
    }
  });
  router_.Get("/site.json", [this](const auto& req, auto& res) {
    if (authMiddleware(req, res)) {
      SiteData(res, site_.Json(), "application/json; charset=utf-8");
    } else {
      RefuseWithoutGrant(res);
    }
  });
  router_.Get("/site/charts.svg", [this](const auto& req, auto& res) {
    if (authMiddleware(req, res)) {
      SiteData(res, site_.ChartsSvg(ChartWidth(req.get_param_value("width"))), "image/svg+xml");
    } else {
      RefuseWithoutGrant(res);
    }
  });
}

bool WebConsole::hostCheck(const httplib::Request& req, httplib::Response& res) {
  const std::string header = req.get_header_value("Host");
  const auto host = web::HostOf(header);
  if (host && IsOwnHost(*host, ownAddresses_)) {
    return true;
  }
  refusedHosts_.Write("refused requests for a host that is not this machine",
                      "Host " + helpers::PeerText(header) + " from " + helpers::PeerText(req.remote_addr));
  res.status = 403;
  res.set_header("Connection", "close");
  res.set_content("This console answers only to the addresses and the host name of its own machine.\n",
                  "text/plain; charset=utf-8");
  return false;
}

bool WebConsole::authMiddleware(const httplib::Request& req, httplib::Response& res) {
  if (setting::Config().GetString("access.login") != "granted" || isAccessExpired()) {
    writeConfigUnauthorized();
    Redirect(res, "/login");
    return false;
  }
  if (!RequestHasGrantToken(req)) {
    Redirect(res, "/login");
    return false;
  }
  return true;
}

void WebConsole::loginPageHandler(const httplib::Request& req, httplib::Response& res) {
  syncSetupCode();
  std::string notice;
  if (const auto locked = throttle_.LockedFor(web::ClientKey(req.remote_addr)); locked.count() > 0) {
    notice = "Too many failed logins. Try again in " + std::to_string(locked.count()) + " seconds.";
  }
  renderLogin(res, 200, notice);
}

void WebConsole::loginHandler(const httplib::Request& req, httplib::Response& res,
                              const httplib::ContentReader& reader) {
  std::map<std::string, std::string> form;
  if (!ReadForm(req, reader, res, form)) {
    return;
  }
  const std::string& user = form["login_username"];
  const std::string& password = form["login_password"];

  auto& config = setting::Config();
  const std::string stored_user = config.GetString("login.username");
  const std::string stored_password = config.GetString("login.password");
  if (stored_user.empty() || stored_password.empty()) {
    setupLogin(req, res, form);
    return;
  }

  {
    // Checked one at a time per client, each attempt counted before its password is checked.
    auto attempt = throttle_.Begin(web::ClientKey(req.remote_addr));
    if (!attempt.allowed()) {
      Redirect(res, "/login");
      return;
    }
    // The password is checked even for a wrong user name, so the answer time does not tell which one was wrong.
    const bool password_ok = hasher_.Verify(stored_password, password);
    if (user != stored_user || !password_ok) {
      Redirect(res, "/login");
      return;
    }
    attempt.Succeeded();
  }
  if (!web::IsPasswordHash(stored_password)) {
    // A plain password left by an earlier setup becomes a hash now that it is known to be right.
    if (std::string hash = hasher_.Hash(password); !hash.empty()) {
      config.Set("login.password", hash);
    }
  }
  const std::string token = writeConfigAuthorized();
  pause();
  res.set_header("Set-Cookie", GrantCookie(token));
  Redirect(res, "/");
}

// First-time setup: only with the setup code, which only the board's owner can read (journal, owner-only file), and
// never with an empty user name or password, which would leave setup open.
void WebConsole::setupLogin(const httplib::Request& req, httplib::Response& res,
                            const std::map<std::string, std::string>& form) {
  const auto field = [&form](const char* name) {
    const auto it = form.find(name);
    return it == form.end() ? std::string() : it->second;
  };
  const std::string user = field("login_username");
  const std::string password = field("login_password");
  {
    auto attempt = throttle_.Begin(web::ClientKey(req.remote_addr));
    if (!attempt.allowed()) {
      Redirect(res, "/login");
      return;
    }
    std::lock_guard lock(setupMu_);
    if (!InSetupMode()) {
      Redirect(res, "/login");  // someone else finished setup meanwhile
      return;
    }
    if (setupCode_.empty() || !web::SetupCodeMatches(setupCode_, field("setup_code"))) {
      renderLogin(res, 403,
                  "Not saved: the setup code is wrong. It is printed in the service journal (journalctl -u quorvex) "
                  "and stored in " +
                      std::string(kSetupCodeFile) + " in the agent's working folder.");
      return;
    }
    attempt.Succeeded();
    if (web::CheckValue(user) != web::ValueProblem::kNone || web::CheckValue(password) != web::ValueProblem::kNone) {
      renderLogin(res, 400,
                  "Not saved: the username and the password must be text of at most 1024 bytes without line breaks "
                  "or other control characters.");
      return;
    }
    if (user.empty() || password.empty()) {
      renderLogin(res, 400, "Not saved: the username and the password must not be empty.");
      return;
    }
    const std::string hash = hasher_.Hash(password);
    if (hash.empty()) {
      renderLogin(res, 503, "Not saved: the password could not be hashed. Try again.");
      return;
    }
    helpers::Println("Setup Login Credentials");
    auto& config = setting::Config();
    config.Set("login.username", user);
    config.Set("login.password", hash);
    config.WriteBack();
    // The code has done its work: it cannot be used again.
    setupCode_.clear();
    RemoveSetupCodeFile();
  }
  pause();
  const std::string token = writeConfigAuthorized();
  res.set_header("Set-Cookie", GrantCookie(token));
  Redirect(res, "/");
}

void WebConsole::syncSetupCode() {
  std::lock_guard lock(setupMu_);
  if (!InSetupMode()) {
    if (!setupCode_.empty() || ::access(std::string(kSetupCodeFile).c_str(), F_OK) == 0) {
      setupCode_.clear();
      RemoveSetupCodeFile();
    }
    return;
  }
  if (!setupCode_.empty()) {
    return;
  }
  setupCode_ = web::NewSetupCode();
  const std::string error = WriteSetupCodeFile(setupCode_);
  if (!error.empty()) {
    QLOG("web console: cannot write the setup code file:", error);
  }
  // Standard output goes to the service journal; the program log never holds the code.
  helpers::Println("Web console setup code: " + setupCode_ + " (asked for once, to create the console account" +
                   (error.empty() ? "; also in " + std::string(kSetupCodeFile) + " in the working folder" : "") + ")");
}

void WebConsole::logoutHandler(const httplib::Request&, httplib::Response& res) {
  writeConfigUnauthorized();
  res.set_header("Set-Cookie", ClearedGrantCookie());
  Redirect(res, "/login");
}

void WebConsole::indexHandler(const httplib::Request&, httplib::Response& res) { renderSettings(res, 200, {}); }

void WebConsole::configHandler(const httplib::Request& req, httplib::Response& res,
                               const httplib::ContentReader& reader) {
  if (!IsUrlEncodedForm(req)) {
    // Another encoding would read as a form without fields and blank every setting.
    DrainBody(req, reader, res);
    renderSettings(res, 415, "Nothing was saved: the form must be sent URL-encoded.");
    return;
  }
  std::map<std::string, std::string> form;
  if (!ReadForm(req, reader, res, form)) {
    return;
  }

  // Every value is checked before any is stored, so a refused form changes nothing.
  std::string refused;
  for (const auto& f : kFormFields) {
    const auto it = form.find(std::string(f.field));
    if (it != form.end() && web::CheckValue(it->second) != web::ValueProblem::kNone) {
      refused += (refused.empty() ? "" : ", ") + std::string(f.label);
    }
  }
  if (!refused.empty()) {
    renderSettings(res, 400,
                   "Nothing was saved: " + refused +
                       " must be text of at most 1024 bytes without line breaks or other control characters.");
    return;
  }
  std::string login_hash;
  if (const std::string& p = form["login_password"]; !p.empty()) {
    login_hash = hasher_.Hash(p);
    if (login_hash.empty()) {
      renderSettings(res, 503, "Nothing was saved: the login password could not be hashed. Try again.");
      return;
    }
  }

  auto& config = setting::Config();
  bool changed = false;
  for (const auto& f : kFormFields) {
    std::string value = form[std::string(f.field)];  // an absent field reads ""
    if (IsPasswordField(f.field)) {
      if (value.empty()) {
        continue;  // an empty password field keeps the stored password
      }
      if (f.field == "login_password") {
        value = login_hash;
      }
    }
    if (config.GetString(f.key) != value) {
      config.Set(f.key, value);
      changed = true;
    }
  }
  // The file is rewritten only when a value changed (the flash wears with every write).
  if (changed) {
    config.WriteBack();
  }
  syncSetupCode();  // a form that empties the console account opens setup again, behind a new code
  Redirect(res, "/");
}

void WebConsole::staticHandler(const httplib::Request& req, httplib::Response& res) {
  for (const auto& file : StaticFiles()) {
    if (file.path == req.path) {
      res.set_header("Cache-Control", "public, max-age=86400");
      res.set_content(std::string(file.content), std::string(ContentTypeOf(file.path)).c_str());
      return;
    }
  }
  res.status = 404;
}

void WebConsole::renderLogin(httplib::Response& res, int status, const std::string& notice) {
  const bool setup = InSetupMode();
  std::map<std::string, std::string> values{{"title", setup ? "Setup Login Credentials" : "Enter Login Credentials"}};
  if (setup) {
    values["setup"] = "setup";
  }
  if (!notice.empty()) {
    values["notice"] = notice;
  }
  render(res, status, "login.tmpl", values);
}

void WebConsole::renderSettings(httplib::Response& res, int status, const std::string& formError) {
  auto& config = setting::Config();
  std::map<std::string, std::string> values{{"title", std::string(kPageTitle)}};
  for (const auto& f : kFormFields) {
    values[std::string(f.pageValue)] = IsPasswordField(f.field) ? std::string{} : config.GetString(f.key);
  }
  values["stConfigDebug"] = config.GetBool("monstats.app.debug") ? "true" : "false";
  values["stConfigController"] = config.GetBool("monstats.app.controller") ? "true" : "false";
  if (!formError.empty()) {
    values["formError"] = formError;
  }
  render(res, status, "new.tmpl", values);
}

void WebConsole::render(httplib::Response& res, int status, const std::string& name,
                        const std::map<std::string, std::string>& values) {
  std::string error;
  std::string page = templates_->Render(templatePrefix_ + name, values, &error);
  if (!error.empty()) {
    QLOG("Error:", error);
    res.status = 500;
    return;
  }
  res.status = status;
  res.set_content(page, "text/html; charset=utf-8");
}

void WebConsole::pause() {
  if (options_.loginPause.count() > 0) {
    helpers::SleepFor(options_.loginPause, stop_.get_token());
  }
}

// ---- Serving ----

struct RunningWebServer::Impl {
  explicit Impl(const web::ServerLimits& limits) : router(limits) {}
  web::ConsoleServer router;
  std::unique_ptr<WebConsole> console;
  std::thread thread;
};

RunningWebServer::~RunningWebServer() { Stop(); }

web::ConsoleServer::Stats RunningWebServer::Stats() const { return impl_->router.GetStats(); }

void RunningWebServer::Stop() {
  if (!impl_ || !impl_->thread.joinable()) {
    return;
  }
  impl_->console->RequestStop();
  impl_->router.Stop();
  impl_->thread.join();
}

std::unique_ptr<RunningWebServer> StartWebServer(std::shared_ptr<const TemplateSet> templates,
                                                 std::string templatePrefix, const std::string& host, int port,
                                                 WebOptions options) {
  if (!templates) {
    return nullptr;
  }
  auto server = std::unique_ptr<RunningWebServer>(new RunningWebServer());
  server->impl_ = std::make_unique<RunningWebServer::Impl>(options.limits);
  auto& impl = *server->impl_;
  impl.console = std::make_unique<WebConsole>(impl.router, std::move(templates), std::move(templatePrefix), options);
  if (const std::string error = impl.router.Listen(host, port); !error.empty()) {
    QLOG("web console: cannot listen:", error);
    return nullptr;
  }
  impl.console->setupRoutes();
  server->port_ = impl.router.port();
  impl.thread = std::thread([&impl] { impl.router.Serve(); });
  return server;
}

void RunWebServer(web::ConsoleServer& router, std::shared_ptr<const TemplateSet> templates,
                  std::string_view templatePrefix) {
  WebConsole console(router, std::move(templates), std::string(templatePrefix), WebOptions{});
  if (const std::string error = router.ListenAllInterfaces(8080); !error.empty()) {
    QLOG("Error:", "web console cannot listen on port 8080:", error);
    return;
  }
  console.setupRoutes();
  QLOG("web console listening on", router.Describe());
  router.Serve();
}

void WebConsoleTask() {
  helpers::RecoverFromPanic([] {
    // No logger is installed: the console logs no requests.
    web::ConsoleServer router;
    auto [templates, error] = loadTemplate();
    if (!error.empty()) {
      QLOG("Error:", error);
    }
    RunWebServer(router, std::move(templates), "/templates/");
  });
}

}  // namespace app
