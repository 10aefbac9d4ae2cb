// A stand-in Huawei NVR for tests (see fake_huawei.h).
#include "support/fake_huawei.h"

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <stdexcept>

#include "support/temp_dir.h"

namespace support {
namespace {

// Plays a recorder that wants a digest login first and a session on the requests after it. The
// constructor makes a key and certificate, derives the pin, and starts the TLS server once the
// login answer and routes are ready. A successful login in handle stores the session cookie and
// token, and other paths are compared with them before their route's body is sent. Session, login
// script, log and port set are shared between server threads and test under mu_.
const std::map<std::string, std::string>& defaultFixtures() {
  static const std::map<std::string, std::string> m = {
      {"/Login/Heartbeat", "ok.json"},
      {"/Login/Range", "range.json"},
      {"/SystemInfo/Base/Get", "base.json"},
      {"/SystemInfo/Channel/Get", "channel.json"},
      {"/StorageConfig/Disk/Get", "disk.json"},
      {"/SystemInfo/Network/Get", "network.json"},
      {"/SystemConfig/DateTime/Get", "datetime.json"},
      {"/SystemConfig/DateTime/Set", "ok.json"},
      {"/SystemConfig/NTP/Get", "ntp.json"},
      {"/SystemConfig/NTP/Set", "ok.json"},
      {"/Snapshot/Get", "snapshot.json"},
      {"/Playback/SearchMonth/Get", "month.json"},
  };
  return m;
}

// A fresh RSA key and a self-signed certificate for 127.0.0.1, valid for a day.
struct Credentials {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  Credentials() {
    key = EVP_RSA_gen(2048);
    cert = X509_new();
    if (key == nullptr || cert == nullptr) {
      throw std::runtime_error("fake Huawei: cannot generate a key");
    }
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    // Starts the validity a minute in the past, so a client whose clock runs slightly behind does
    // not find the certificate not yet valid.
    X509_gmtime_adj(X509_getm_notBefore(cert), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1,
                               0);
    // Issuer equal to subject makes the certificate self-signed. Signing has to come last, because
    // the signature covers the fields set above.
    X509_set_issuer_name(cert, name);
    X509_sign(cert, key, EVP_sha256());
  }
  ~Credentials() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

// "/API/SystemInfo/Base/Get?x=1" becomes "/SystemInfo/Base/Get"; a target without a query or
// prefix passes through unchanged.
std::string routeOf(const std::string& target) {
  std::string p = target.substr(0, target.find('?'));
  if (p.rfind("/API", 0) == 0) {
    p = p.substr(4);
  }
  return p;
}

// "sha256//" and the base64 SHA-256 of the key's SubjectPublicKeyInfo, as a client pins it.
std::string keyPinOf(EVP_PKEY* key) {
  // A null pointer makes i2d_PUBKEY allocate the buffer itself, which is why it is freed with
  // OPENSSL_free below.
  unsigned char* der = nullptr;
  const int len = i2d_PUBKEY(key, &der);
  if (len <= 0) {
    throw std::runtime_error("fake Huawei: cannot encode the public key");
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestLen = 0;
  EVP_Digest(der, static_cast<size_t>(len), digest, &digestLen, EVP_sha256(), nullptr);
  OPENSSL_free(der);
  // A SHA-256 digest of 32 bytes encodes to 44 characters and a terminating zero, well within the
  // buffer.
  unsigned char b64[128];
  const int n = EVP_EncodeBlock(b64, digest, static_cast<int>(digestLen));
  return "sha256//" + std::string(reinterpret_cast<const char*>(b64), static_cast<size_t>(n));
}

std::string garbage() { return "{\"result\": [" + support::RandomBytes(11, 300); }

}  // namespace

std::string FakeHuawei::Fixture(const std::string& fileName) { return ReadFixture("huawei/" + fileName); }

FakeHuawei::FakeHuawei(std::string user, std::string password)
    : FakeRecorder("huawei", defaultFixtures()), auth_("Huawei NVR", std::move(user), std::move(password)) {
  std::unique_ptr<httplib::SSLServer> server;
  {
    const Credentials creds;
    // The server keeps its own references to the certificate and key.
    server = std::make_unique<httplib::SSLServer>(creds.cert, creds.key);
    // The pin has to be taken inside this block, as creds frees its key at the closing brace.
    keyPin_ = keyPinOf(creds.key);
  }
  if (!server->is_valid()) {
    throw std::runtime_error("fake Huawei: TLS set-up failed");
  }
  // No lock is needed here: the server threads that read these fields start with Serve.
  loginCookies_ = {"SessionID=hw-session-1; Path=/; Secure; HttpOnly"};
  loginToken_ = "csrf-token-1";
  const auto h = [this](const httplib::Request& req, httplib::Response& res) { handle(&req, &res); };
  server->Get(".*", h);
  server->Post(".*", h);
  server->set_keep_alive_max_count(1000);
  server->set_keep_alive_timeout(120);
  server->set_tcp_nodelay(true);  // headers and body go out in separate writes: no Nagle wait between them
  Serve(std::move(server), "fake Huawei");
}

FakeHuawei::~FakeHuawei() { Stop(); }

std::string FakeHuawei::PublicKeyPin() const { return keyPin_; }

// Scripts the next login answer and leaves a session already granted in force. The accepted cookie
// and token change when a login next succeeds with status 200 and at least one cookie.
void FakeHuawei::SetLogin(int status, std::vector<std::string> cookies, std::optional<std::string> token) {
  std::lock_guard lock(mu_);
  loginStatus_ = status;
  loginCookies_ = std::move(cookies);
  loginToken_ = std::move(token);
}

void FakeHuawei::SetPassword(const std::string& password) { auth_.SetCredentials("admin", password); }

std::vector<HwRequest> FakeHuawei::Requests() const {
  std::lock_guard lock(mu_);
  return log_;
}

std::vector<std::string> FakeHuawei::Paths() const {
  std::vector<std::string> out;
  // Works on the copy that Requests returns, so mu_ is not held here and must not be taken around
  // the call.
  for (const auto& r : Requests()) {
    out.push_back(r.path);
  }
  return out;
}

void FakeHuawei::ClearRequests() {
  std::lock_guard lock(mu_);
  log_.clear();
  // ports_ is kept on purpose. If a connection from port 50001 stays open across the clear, its
  // next request finds the port already in the set and adds nothing.
  newConnections_ = 0;
}

size_t FakeHuawei::Connections() const {
  std::lock_guard lock(mu_);
  return newConnections_;
}

// Logs the request on either branch before answering, with accepted already decided, so refused
// requests show up in Requests too.
void FakeHuawei::handle(const void* rawReq, void* rawRes) {
  const auto& req = *static_cast<const httplib::Request*>(rawReq);
  auto& res = *static_cast<httplib::Response*>(rawRes);
  const std::string path = routeOf(req.target);
  HwRequest rec;
  rec.path = path;
  rec.body = req.body;
  // Kept beside the value because a missing header and an empty one both read as "".
  rec.hasCookie = req.has_header("Cookie");
  rec.cookie = req.get_header_value("Cookie");
  rec.hasToken = req.has_header("X-csrftoken");
  rec.token = req.get_header_value("X-csrftoken");
  rec.contentType = req.get_header_value("Content-Type");
  rec.remotePort = req.remote_port;

  if (path == "/Web/Login") {
    rec.accepted = auth_.Check(req);
    std::lock_guard lock(mu_);
    log_.push_back(rec);
    // insert reports true the first time a port is seen, so many requests on one kept-open
    // connection count once.
    newConnections_ += ports_.insert(req.remote_port).second ? 1 : 0;
    if (!rec.accepted) {
      auth_.Challenge(res);
      return;
    }
    res.status = loginStatus_;
    if (loginStatus_ == 200) {
      for (const auto& c : loginCookies_) {
        res.headers.emplace("Set-Cookie", c);
      }
      if (loginToken_) {
        res.set_header("X-csrftoken", *loginToken_);
      }
      if (!loginCookies_.empty()) {
        // The whole Set-Cookie value becomes the session, attributes included. With the default
        // login a client must send back "SessionID=hw-session-1; Path=/; Secure; HttpOnly"
        // exactly.
        sessionCookie_ = loginCookies_.back();
        sessionToken_ = loginToken_.value_or("");
      }
    }
    res.set_content("{\"result\":\"success\"}", "application/json");
    return;
  }

  Route route;
  {
    std::lock_guard lock(mu_);
    // Before the first successful login sessionCookie_ is empty and nothing is accepted. If the
    // login gave no token, sessionToken_ is "" and a request without the header matches.
    rec.accepted = sessionCookie_ && rec.cookie == *sessionCookie_ && rec.token == sessionToken_;
    log_.push_back(rec);
    newConnections_ += ports_.insert(req.remote_port).second ? 1 : 0;
    const auto it = routes_.find(path);
    if (it == routes_.end()) {
      res.status = 404;
      return;
    }
    route = it->second;
  }
  if (!rec.accepted) {
    res.status = 401;
    res.set_content("{\"result\":\"error\",\"data\":{\"reason\":\"not logged in\"}}", "application/json");
    return;
  }
  std::string body = route.body;
  if (route.mode == Mode::Garbage) {
    body = garbage();
  } else if (route.mode == Mode::Hang) {
    // Runs without mu_, which HoldUntilReleased locks itself; body was copied before the wait and
    // is sent as it was.
    HoldUntilReleased();
  }
  res.set_content(body, "application/json");
}

}  // namespace support
