// libcurl client for the web console tests.
#include "web_client.h"

#include <curl/curl.h>

#include <cctype>
#include <memory>

#include "app/webserve.h"

namespace webtest {

namespace {

// libcurl hands the body over in pieces, so each call appends. Returning anything but the byte
// count received would make curl abort the transfer.
size_t OnBody(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

// Strips CR, LF and spaces from the end, then spaces from the front: " /login\r\n" becomes
// "/login". Tabs stay.
std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ')) {
    s.pop_back();
  }
  size_t i = 0;
  while (i < s.size() && s[i] == ' ') {
    ++i;
  }
  return s.substr(i);
}

// libcurl calls this once per header line, with data that is not null-terminated, hence the
// explicit length. Lines without a colon, such as the status line and the closing blank line, are
// skipped.
size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* reply = static_cast<Reply*>(user);
  const std::string line(data, size * n);
  const size_t colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    for (auto& c : name) {
      // The cast matters: std::tolower is undefined for negative char values.
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    const std::string value = Trim(line.substr(colon + 1));
    if (name == "location") {
      reply->location = value;
    } else if (name == "set-cookie") {
      reply->setCookies.push_back(value);
    } else if (name == "content-type") {
      reply->contentType = value;
    }
  }
  return size * n;
}

}  // namespace

Reply Client::Get(const std::string& path, const std::string& cookie) const {
  return Perform(path, nullptr, cookie, {});
}

Reply Client::Post(const std::string& path, const std::string& body, const std::string& cookie,
                   const std::string& contentType) const {
  return Perform(path, &body, cookie, contentType);
}

Reply Client::GetWith(const std::string& path, const std::vector<std::string>& headers) const {
  return Perform(path, nullptr, {}, {}, headers);
}

// A null `body` makes a GET; a non-null one makes a POST, even when it is empty. On a transfer
// error `status` stays 0 and `error` is set, though headers or body received before it may remain.
Reply Client::Perform(const std::string& path, const std::string* body, const std::string& cookie,
                      const std::string& contentType, const std::vector<std::string>& extra) const {
  Reply reply;
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  const bool v6 = host_.find(':') != std::string::npos;
  const std::string url = "http://" + (v6 ? "[" + host_ + "]" : host_) + ":" + std::to_string(port_) + path;
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  if (!source_.empty()) {
    // The "host!" prefix makes curl take the value as an address, not as an interface name.
    curl_easy_setopt(curl.get(), CURLOPT_INTERFACE, ("host!" + source_).c_str());
  }
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 60L);
  curl_easy_setopt(curl.get(), CURLOPT_CONNECTTIMEOUT, 10L);
  // "*" bypasses any proxy set in the environment.
  curl_easy_setopt(curl.get(), CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(curl.get(), CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(curl.get(), CURLOPT_HEADERDATA, &reply);
  struct curl_slist* headers = nullptr;
  for (const auto& h : extra) {
    headers = curl_slist_append(headers, h.c_str());
  }
  if (!cookie.empty()) {
    headers = curl_slist_append(headers, ("Cookie: " + cookie).c_str());
  }
  if (body != nullptr) {
    curl_easy_setopt(curl.get(), CURLOPT_POST, 1L);
    // curl does not copy these bytes, so `body` must outlive the transfer; the explicit size lets
    // it contain zero bytes.
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    headers = curl_slist_append(headers, ("Content-Type: " + contentType).c_str());
    // No "Expect: 100-continue" round trip.
    headers = curl_slist_append(headers, "Expect:");
  }
  curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers);
  const CURLcode rc = curl_easy_perform(curl.get());
  // curl only borrows the list, so it is freed after the transfer and before the error return.
  curl_slist_free_all(headers);
  if (rc != CURLE_OK) {
    reply.error = curl_easy_strerror(rc);
    return reply;
  }
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &reply.status);
  return reply;
}

std::string GrantCookieOf(const Reply& r) {
  const std::string prefix = std::string(app::kGrantCookie) + "=";
  for (const auto& c : r.setCookies) {
    if (c.rfind(prefix, 0) == 0) {
      // Drops the attributes: "name=value; Path=/" gives "name=value". Without a ';', find returns
      // npos and the whole string is kept.
      return c.substr(0, c.find(';'));
    }
  }
  return {};
}

std::string Form(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  for (const auto& [name, value] : fields) {
    if (!out.empty()) {
      out += '&';
    }
    // Escaping keeps separators inside values apart from the form's own: {"a", "x&y"}, {"b", "1"}
    // gives "a=x%26y&b=1". curl allocates both results, hence the curl_free calls.
    char* n = curl_easy_escape(nullptr, name.data(), static_cast<int>(name.size()));
    char* v = curl_easy_escape(nullptr, value.data(), static_cast<int>(value.size()));
    out += std::string(n) + "=" + v;
    curl_free(n);
    curl_free(v);
  }
  return out;
}

}  // namespace webtest
