// Server-side HTTP digest authentication for test servers (see digest_auth.h).
#include "support/digest_auth.h"

#include <httplib.h>
#include <openssl/evp.h>
#include <strings.h>

#include <cctype>
#include <random>

namespace support {

// Runs the server half of an MD5 digest login for test servers. Challenge answers 401 with a new
// nonce and remembers it; the client's next request brings that nonce back, and Check parses the
// header, recomputes the response hash from the stored credentials and compares the two. Check can
// succeed only with a nonce that Challenge on the same object has issued. Credentials, nonces and
// counters are shared between server threads under mu_.
std::string Md5Hex(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_md5(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

// A repeated key keeps its last value. For example, Digest A="x\"y", b=z gives a the value x"y and
// b the value z.
std::map<std::string, std::string> ParseDigestAuthorization(const std::string& header) {
  std::map<std::string, std::string> out;
  if (header.size() < 7 || strncasecmp(header.c_str(), "Digest ", 7) != 0) {
    return out;
  }
  size_t i = 7;
  while (i < header.size()) {
    while (i < header.size() && (header[i] == ' ' || header[i] == ',')) {
      ++i;
    }
    const size_t eq = header.find('=', i);
    if (eq == std::string::npos) {
      break;
    }
    std::string key = header.substr(i, eq - i);
    for (char& c : key) {
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    i = eq + 1;
    std::string value;
    if (i < header.size() && header[i] == '"') {
      ++i;
      while (i < header.size() && header[i] != '"') {
        if (header[i] == '\\' && i + 1 < header.size()) {
          ++i;
        }
        value += header[i++];
      }
      // Steps over the closing quote; if that is missing, i lands past the end and the outer loop
      // stops.
      ++i;
    } else {
      while (i < header.size() && header[i] != ',') {
        value += header[i++];
      }
      while (!value.empty() && value.back() == ' ') {
        value.pop_back();
      }
    }
    out[key] = value;
  }
  return out;
}

DigestAuth::DigestAuth(std::string realm, std::string user, std::string password)
    : realm_(std::move(realm)), user_(std::move(user)), password_(std::move(password)) {}

void DigestAuth::SetCredentials(std::string user, std::string password) {
  std::lock_guard lock(mu_);
  user_ = std::move(user);
  password_ = std::move(password);
}

bool DigestAuth::Check(const httplib::Request& req) {
  const std::string header = req.get_header_value("Authorization");
  // A request without credentials is the normal first step of a login, so it does not count as a
  // failed attempt.
  if (header.empty()) {
    return false;
  }
  auto f = ParseDigestAuthorization(header);
  std::lock_guard lock(mu_);
  const auto fail = [&] {
    ++failed_;
    return false;
  };
  if (f.empty() || f["username"] != user_ || f["realm"] != realm_ || nonces_.count(f["nonce"]) == 0) {
    return fail();
  }
  if (f["qop"] != "auth" || f["nc"].empty() || f["cnonce"].empty() || f["uri"] != req.target) {
    return fail();
  }
  if (!f["algorithm"].empty() && f["algorithm"] != "MD5") {
    return fail();
  }
  const std::string ha1 = Md5Hex(user_ + ":" + realm_ + ":" + password_);
  const std::string ha2 = Md5Hex(req.method + ":" + f["uri"]);
  // The literal auth can stand for the qop field because other values were refused above.
  const std::string expected = Md5Hex(ha1 + ":" + f["nonce"] + ":" + f["nc"] + ":" + f["cnonce"] + ":auth:" + ha2);
  if (f["response"] != expected) {
    return fail();
  }
  return true;
}

void DigestAuth::Challenge(httplib::Response& res, const std::string& body) {
  std::string nonce;
  {
    std::lock_guard lock(mu_);
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    // The counter keeps the hashed text different for each challenge, even if two threads'
    // generators return the same number.
    nonce = Md5Hex(std::to_string(rng()) + ":" + std::to_string(++counter_));
    nonces_.insert(nonce);
  }
  res.status = 401;
  res.set_header("WWW-Authenticate", "Digest realm=\"" + realm_ + "\", qop=\"auth\", nonce=\"" + nonce +
                                         "\", opaque=\"" + Md5Hex(realm_) + "\", algorithm=MD5");
  res.set_content(body, "application/xml");
}

size_t DigestAuth::FailedAttempts() const {
  std::lock_guard lock(mu_);
  return failed_;
}

}  // namespace support
