// A small libcurl client for the web console tests: one request per call, redirects not followed, bounded in
// time, loopback only.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace webtest {

struct Reply {
  long status = 0;                      // 0 when the transfer failed
  std::string error;                    // curl's error text when it failed
  std::string location;                 // Location header
  std::vector<std::string> setCookies;  // Set-Cookie headers
  std::string contentType;
  std::string body;
};

class Client {
 public:
  // `host` is the server's numeric address ("127.0.0.1", "::1"); `source`, when not empty, the loopback address the
  // requests come from ("127.0.0.2").
  explicit Client(int port, std::string host = "127.0.0.1", std::string source = {})
      : port_(port), host_(std::move(host)), source_(std::move(source)) {}
  // `cookie` is sent as the Cookie header when not empty.
  Reply Get(const std::string& path, const std::string& cookie = {}) const;
  Reply Post(const std::string& path, const std::string& body, const std::string& cookie = {},
             const std::string& contentType = "application/x-www-form-urlencoded") const;
  // A GET with extra header lines ("Host: example.net").
  Reply GetWith(const std::string& path, const std::vector<std::string>& headers) const;

 private:
  Reply Perform(const std::string& path, const std::string* body, const std::string& cookie,
                const std::string& contentType, const std::vector<std::string>& extra = {}) const;
  int port_;
  std::string host_;
  std::string source_;
};

// "name=value" of the grant cookie set by a reply ("" when it sets none).
std::string GrantCookieOf(const Reply& r);

// URL-encodes a form from name/value pairs, in order.
std::string Form(const std::vector<std::pair<std::string, std::string>>& fields);

}  // namespace webtest
