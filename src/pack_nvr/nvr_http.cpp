// One bounded HTTP exchange with the site NVR on libcurl (see nvr_http.h).
#include "pack_nvr/nvr_http.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <cctype>
#include <cstdlib>
#include <memory>
#include <mutex>

namespace pack_nvr {
namespace {

std::mutex g_limits_mutex;
NvrRequestLimits g_limits;  // guarded by g_limits_mutex

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

struct Sink {
  std::string body;
  size_t cap = 0;
  bool overflow = false;
  std::vector<std::pair<std::string, std::string>> headers;
};

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const size_t n = size * count;
  if (sink->body.size() + n > sink->cap) {
    sink->overflow = true;
    return 0;  // aborts the transfer
  }
  sink->body.append(data, n);
  return n;
}

std::string trim(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) {
    s.pop_back();
  }
  size_t i = 0;
  while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) {
    ++i;
  }
  return s.substr(i);
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const size_t n = size * count;
  const std::string line(data, n);
  if (line.rfind("HTTP/", 0) == 0) {
    sink->headers.clear();  // a new answer (after a challenge or a 100 Continue) replaces the earlier one's
    return n;
  }
  const size_t colon = line.find(':');
  if (colon != std::string::npos && sink->headers.size() < 200) {
    sink->headers.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
  }
  return n;
}

// The environment's proxy exceptions plus loopback, which is never sent through a proxy.
std::string noProxyList() {
  std::string list = "localhost,127.0.0.1,::1";
  for (const char* name : {"no_proxy", "NO_PROXY"}) {
    if (const char* v = std::getenv(name); v != nullptr && *v != '\0') {
      list += ",";
      list += v;
      break;
    }
  }
  return list;
}

}  // namespace

NvrRequestLimits GetNvrRequestLimits() {
  std::lock_guard lock(g_limits_mutex);
  return g_limits;
}

void SetNvrRequestLimits(const NvrRequestLimits& limits) {
  std::lock_guard lock(g_limits_mutex);
  g_limits = limits;
}

bool IsPlainNvrAddress(const std::string& address) {
  if (address.empty()) {
    return false;
  }
  if (address.front() == '[') {  // [v6]:port
    const size_t close = address.find(']');
    if (close == std::string::npos) {
      return false;
    }
    for (size_t i = 1; i < close; ++i) {
      const char c = address[i];
      if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') {
        return false;
      }
    }
    const std::string rest = address.substr(close + 1);
    if (rest.empty()) {
      return true;
    }
    if (rest.size() < 2 || rest[0] != ':') {
      return false;
    }
    for (size_t i = 1; i < rest.size(); ++i) {
      if (!std::isdigit(static_cast<unsigned char>(rest[i]))) {
        return false;
      }
    }
    return true;
  }
  const size_t colon = address.find(':');
  const std::string host = address.substr(0, colon);
  if (host.empty()) {
    return false;
  }
  for (const char c : host) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '_') {
      return false;
    }
  }
  if (colon == std::string::npos) {
    return true;
  }
  const std::string port = address.substr(colon + 1);
  if (port.empty() || port.size() > 5) {
    return false;
  }
  for (const char c : port) {
    if (!std::isdigit(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  return true;
}

NvrHttpAnswer PerformNvrRequestOn(void* handle, const NvrHttpRequest& req, const NvrHandleOptions& options) {
  globalInit();
  const NvrRequestLimits limits = GetNvrRequestLimits();
  NvrHttpAnswer out;
  CURL* c = static_cast<CURL*>(handle);
  char errbuf[CURL_ERROR_SIZE] = {0};
  Sink sink;
  sink.cap = limits.maxAnswerBytes;
  const std::string noProxy = noProxyList();

  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  if (req.url.empty() || curl_easy_setopt(c, CURLOPT_URL, req.url.c_str()) != CURLE_OK) {
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);
    out.error = "invalid URL";
    out.stage = NvrFailStage::Create;
    return out;
  }
  curl_easy_setopt(c, CURLOPT_NOPROXY, noProxy.c_str());
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connectTimeout.count()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.overallTimeout.count()));
  curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(c, CURLOPT_TCP_KEEPIDLE, 30L);
  curl_easy_setopt(c, CURLOPT_TCP_KEEPINTVL, 30L);
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS);
  curl_easy_setopt(c, CURLOPT_EXPECT_100_TIMEOUT_MS, 1000L);
  if (options.keepConnections) {
    curl_easy_setopt(c, CURLOPT_MAXCONNECTS, options.maxIdleConnections);
    curl_easy_setopt(c, CURLOPT_MAXAGE_CONN, options.idleConnectionSeconds);
  }
  // The NVR presents a self-signed certificate: only a handle for another peer verifies.
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, options.verifyPeer ? 1L : 0L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, options.verifyPeer ? 2L : 0L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &sink);
  if (req.digest) {
    curl_easy_setopt(c, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_DIGEST));
    curl_easy_setopt(c, CURLOPT_USERNAME, req.username.c_str());
    curl_easy_setopt(c, CURLOPT_PASSWORD, req.password.c_str());
  }

  if (req.method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "POST" || req.method == "PUT") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
    if (req.method == "PUT") {
      curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, "PUT");
    }
  } else {
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);
    out.error = fmt::format("unsupported method {}", req.method);
    out.stage = NvrFailStage::Create;
    return out;
  }

  curl_slist* raw = nullptr;
  for (const auto& header : req.headers) {
    raw = curl_slist_append(raw, header.c_str());
  }
  std::unique_ptr<curl_slist, SlistDeleter> headers(raw);
  if (headers) {
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  }

  const CURLcode rc = curl_easy_perform(c);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &out.status);
  // A pooled handle outlives this call: it must not keep pointers into this frame.
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, nullptr);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, nullptr);
  if (sink.overflow) {
    out.error = fmt::format("answer larger than {} bytes", limits.maxAnswerBytes);
    out.stage = NvrFailStage::Read;
    return out;
  }
  if (rc != CURLE_OK) {
    out.error = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    // Once an answer head has arrived the failure happened while reading its body.
    out.stage =
        (out.status != 0 && (rc == CURLE_OPERATION_TIMEDOUT || rc == CURLE_RECV_ERROR || rc == CURLE_PARTIAL_FILE))
            ? NvrFailStage::Read
            : NvrFailStage::Send;
    return out;
  }
  out.body = std::move(sink.body);
  out.headers = std::move(sink.headers);
  return out;
}

NvrHttpAnswer PerformNvrRequest(const NvrHttpRequest& req) {
  globalInit();
  std::unique_ptr<CURL, EasyDeleter> h(curl_easy_init());
  if (!h) {
    NvrHttpAnswer out;
    out.error = "curl_easy_init failed";
    out.stage = NvrFailStage::Create;
    return out;
  }
  return PerformNvrRequestOn(h.get(), req, NvrHandleOptions{});
}

}  // namespace pack_nvr
