// A stand-in Huawei NVR on a free loopback port: HTTPS (cpp-httplib SSLServer) with a self-signed certificate and
// key generated at start, digest authentication (RFC 7616, MD5, qop "auth") on "/API/Web/Login", whose answer
// carries the configured Set-Cookie headers (several allowed) and X-csrftoken. Every later request must carry the
// last cookie and the token unchanged; one that does not is answered 401 with a JSON error. Other paths answer the
// JSON documents of tests/support/fixtures/huawei/ (the picture request a small base64 picture, the month search 31
// days of values) or a body of the test's choosing, garbage, or hang until
// released. Records every request and counts the TCP connections it accepted (distinct client ports).
// Thread-safe: the server answers on its own threads while the test scripts and reads it.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/digest_auth.h"
#include "support/fake_recorder.h"

namespace support {

struct HwRequest {
  std::string path;  // without "/API"
  std::string body;
  std::string cookie;  // "" when absent
  bool hasCookie = false;
  std::string token;  // X-csrftoken
  bool hasToken = false;
  std::string contentType;
  bool accepted = false;  // login: a valid digest answer; others: the session's cookie and token
  int remotePort = 0;
};

class FakeHuawei : public FakeRecorder {
 public:
  explicit FakeHuawei(std::string user = "admin", std::string password = "s3cret!");
  ~FakeHuawei();
  FakeHuawei(const FakeHuawei&) = delete;
  FakeHuawei& operator=(const FakeHuawei&) = delete;

  // The pin of the key made at start ("sha256//" and the base64 SHA-256 of its SubjectPublicKeyInfo).
  std::string PublicKeyPin() const;

  // The login answer: its status (200 by default), its Set-Cookie values (in order) and its X-csrftoken (none
  // when nullopt). The session accepted afterwards is the last cookie with the token.
  void SetLogin(int status, std::vector<std::string> cookies, std::optional<std::string> token);
  void SetPassword(const std::string& password);

  // SetBody, UseFixture, SetMode: paths are given without "/API" ("/SystemInfo/Channel/Get").

  std::vector<HwRequest> Requests() const;
  std::vector<std::string> Paths() const;  // paths of all requests, in order
  void ClearRequests();
  // TCP connections opened since the start or the last ClearRequests (a connection kept open from before does
  // not count again).
  size_t Connections() const;

  static std::string Fixture(const std::string& fileName);

 private:
  void handle(const void* req, void* res);

  std::string keyPin_;
  DigestAuth auth_;
  std::vector<HwRequest> log_;                // guarded by mu_
  std::set<int> ports_;                       // client ports ever seen; guarded by mu_
  size_t newConnections_ = 0;                 // guarded by mu_
  int loginStatus_ = 200;                     // guarded by mu_
  std::vector<std::string> loginCookies_;     // guarded by mu_
  std::optional<std::string> loginToken_;     // guarded by mu_
  std::optional<std::string> sessionCookie_;  // guarded by mu_
  std::string sessionToken_;                  // guarded by mu_
};

}  // namespace support
