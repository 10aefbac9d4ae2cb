// Server-side HTTP digest authentication (RFC 7616, MD5, qop "auth") for cpp-httplib test servers. Hands out
// nonces in its challenges and accepts only answers to a nonce it issued, with the right user, realm, URI and
// response hash. Thread-safe: a server checks requests on several threads at once.
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <set>
#include <string>

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace support {

// The fields of an "Authorization: Digest ..." header (keys in lower case, quotes removed); empty when the header
// is missing or not a digest answer.
std::map<std::string, std::string> ParseDigestAuthorization(const std::string& header);
std::string Md5Hex(const std::string& data);

class DigestAuth {
 public:
  DigestAuth(std::string realm, std::string user, std::string password);

  void SetCredentials(std::string user, std::string password);
  // True when the request carries a valid answer to one of our challenges.
  bool Check(const httplib::Request& req);
  // Answers 401 with a fresh challenge (and `body` as an XML answer).
  void Challenge(httplib::Response& res, const std::string& body = "");

  // Requests that carried credentials that did not check out (wrong password, unknown nonce, bad hash).
  size_t FailedAttempts() const;

 private:
  mutable std::mutex mu_;
  std::string realm_;
  std::string user_;                // guarded by mu_
  std::string password_;            // guarded by mu_
  std::set<std::string> nonces_;    // guarded by mu_
  size_t failed_ = 0;               // guarded by mu_
  unsigned long long counter_ = 0;  // guarded by mu_
};

}  // namespace support
