// A small libcurl client for the web console tests: one request per call, redirects not followed, bounded in
// time, loopback only.
#pragma once

#include <map>
#include <string>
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
  explicit Client(int port) : port_(port) {}
  // `cookie` is sent as the Cookie header when not empty.
  Reply Get(const std::string& path, const std::string& cookie = {}) const;
  Reply Post(const std::string& path, const std::string& body, const std::string& cookie = {},
             const std::string& contentType = "application/x-www-form-urlencoded") const;

 private:
  Reply Perform(const std::string& path, const std::string* body, const std::string& cookie,
                const std::string& contentType) const;
  int port_;
};

// "name=value" of the grant cookie set by a reply ("" when it sets none).
std::string GrantCookieOf(const Reply& r);

// URL-encodes a form from name/value pairs, in order.
std::string Form(const std::vector<std::pair<std::string, std::string>>& fields);

}  // namespace webtest
