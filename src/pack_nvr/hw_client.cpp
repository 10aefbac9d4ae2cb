// A pooled NVR HTTP client (see hw_client.h).
#include "pack_nvr/hw_client.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <cctype>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>

namespace pack_nvr {
namespace {

// Applies to the connection cache inside one curl handle, while kIdleHandles bounds how many
// handles the pool keeps.
constexpr long kMaxIdleConnections = 100;
constexpr long kIdleConnectionSeconds = 90;
constexpr size_t kMaxHeaders = 200;
constexpr size_t kIdleHandles = 100;

// Global set-up must happen once, before any handle exists; the constructor calls this, and
// call_once covers clients created by several threads.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// What the two callbacks collect for one request. It lives in Perform's frame, so concurrent
// requests do not share it.
struct Sink {
  std::string body;
  size_t cap = 0;
  bool overflow = false;
  std::vector<std::pair<std::string, std::string>> headers;
};

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const size_t n = size * count;
  // A body of exactly `cap` bytes is accepted. With cap 10 and 8 bytes held, a chunk of 3 makes 11
  // and stops the transfer; the flag lets Perform tell this from other write failures.
  if (sink->body.size() + n > sink->cap) {
    sink->overflow = true;
    return 0;  // aborts the transfer
  }
  sink->body.append(data, n);
  return n;
}

std::string trim(const std::string& s) {
  size_t b = 0;
  size_t e = s.size();
  // The cast keeps bytes above 127 from reaching isspace as negative values, which is undefined.
  // Trimming also removes the CR LF that curl leaves on header lines.
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) {
    ++b;
  }
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) {
    --e;
  }
  return s.substr(b, e - b);
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const size_t n = size * count;
  const std::string line(data, n);
  if (line.rfind("HTTP/", 0) == 0) {
    sink->headers.clear();  // a new answer (after a challenge) replaces the earlier one's
    return n;
  }
  const size_t colon = line.find(':');
  // Splits at the first colon only, so "Date: 10:20:30" keeps "10:20:30" as its value. Headers
  // past the cap are dropped without an error; n is still returned, because another count would
  // abort the transfer.
  if (colon != std::string::npos && sink->headers.size() < kMaxHeaders) {
    sink->headers.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
  }
  return n;
}

// Hosts reached without a proxy: loopback, plus the first non-empty variable of the two, lower
// case first. Setting CURLOPT_NOPROXY replaces curl's own reading of these variables, so they are
// merged here.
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

PooledNvrClient::PooledNvrClient(bool verifyPeer) : verifyPeer_(verifyPeer) { globalInit(); }

PooledNvrClient::~PooledNvrClient() { CloseIdle(); }

// The handles are swapped out under the lock and cleaned up after it, since closing connections
// may take time. Handles in use by a running Perform are not touched and return to the pool later,
// so the client must outlive its requests.
void PooledNvrClient::CloseIdle() {
  std::vector<void*> handles;
  {
    std::lock_guard lock(mu_);
    handles.swap(idle_);
  }
  for (void* h : handles) {
    curl_easy_cleanup(static_cast<CURL*>(h));
  }
}

void* PooledNvrClient::takeHandle() {
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      // Takes the handle returned last, whose connections are the likeliest to be still open.
      void* h = idle_.back();
      idle_.pop_back();
      return h;
    }
  }
  return curl_easy_init();
}

void PooledNvrClient::giveBack(void* handle) {
  {
    std::lock_guard lock(mu_);
    // A full pool frees the handle instead, which also closes its connections.
    if (idle_.size() < kIdleHandles) {
      idle_.push_back(handle);
      return;
    }
  }
  curl_easy_cleanup(static_cast<CURL*>(handle));
}

NvrHttpAnswer PooledNvrClient::Perform(const NvrHttpRequest& req) {
  const NvrRequestLimits limits = GetNvrRequestLimits();
  NvrHttpAnswer out;
  CURL* c = static_cast<CURL*>(takeHandle());
  if (c == nullptr) {
    out.error = "curl_easy_init failed";
    out.stage = NvrFailStage::Create;
    return out;
  }
  // Options are set anew for every request; the reset keeps the handle's live connections.
  curl_easy_reset(c);
  // From here on every return, early ones included, hands the handle back. Being declared before
  // the buffers and the header list, it runs after they are destroyed.
  struct Return {
    PooledNvrClient* self;
    CURL* c;
    ~Return() { self->giveBack(c); }
  } giveBackOnExit{this, c};

  char errbuf[CURL_ERROR_SIZE] = {0};
  Sink sink;
  sink.cap = limits.maxAnswerBytes;
  const std::string noProxy = noProxyList();

  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  // Keeps curl from using signals for time-outs, which does not suit a process with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect is not followed; the caller receives it as an ordinary answer with its 3xx status.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  if (req.url.empty() || curl_easy_setopt(c, CURLOPT_URL, req.url.c_str()) != CURLE_OK) {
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
  // HTTP/2 is tried over TLS only; plain HTTP stays at 1.1.
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS);
  curl_easy_setopt(c, CURLOPT_EXPECT_100_TIMEOUT_MS, 1000L);
  curl_easy_setopt(c, CURLOPT_MAXCONNECTS, kMaxIdleConnections);
  curl_easy_setopt(c, CURLOPT_MAXAGE_CONN, kIdleConnectionSeconds);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, verifyPeer_ ? 1L : 0L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, verifyPeer_ ? 2L : 0L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &sink);
  // With digest alone curl first sends the request without credentials, then repeats it after the
  // 401 challenge; onHeader drops the headers of that first round.
  if (req.digest) {
    curl_easy_setopt(c, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_DIGEST));
    curl_easy_setopt(c, CURLOPT_USERNAME, req.username.c_str());
    curl_easy_setopt(c, CURLOPT_PASSWORD, req.password.c_str());
  }
  if (req.method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "POST" || req.method == "PUT") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // The explicit size lets the body hold zero bytes. curl does not copy POSTFIELDS, so req.body
    // must stay unchanged until the transfer ends.
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
    if (req.method == "PUT") {
      // PUT reuses the POST set-up and changes only the verb, so the body comes from memory
      // without a read callback.
      curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, "PUT");
    }
  } else {
    out.error = fmt::format("unsupported method {}", req.method);
    out.stage = NvrFailStage::Create;
    return out;
  }
  curl_slist* raw = nullptr;
  for (const auto& header : req.headers) {
    raw = curl_slist_append(raw, header.c_str());
  }
  // curl keeps only a pointer to the list, so this owner has to live until the transfer is over.
  std::unique_ptr<curl_slist, SlistDeleter> headers(raw);
  if (headers) {
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  }

  const CURLcode rc = curl_easy_perform(c);
  // Read even after a failure: it stays 0 when no status line arrived, and the stage below depends
  // on that.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &out.status);
  // The handle goes back to the pool; it must not keep pointers into this frame.
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);
  // Tested before rc, because the abort in onBody would otherwise surface as a generic write
  // error.
  if (sink.overflow) {
    out.error = fmt::format("answer larger than {} bytes", limits.maxAnswerBytes);
    out.stage = NvrFailStage::Read;
    return out;
  }
  if (rc != CURLE_OK) {
    out.error = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    // A time-out after a 200 status line counts as Read; a time-out while connecting leaves status
    // 0 and counts as Send. An HTTP error status such as 404 is not a failure here and is returned
    // as an answer.
    out.stage =
        (out.status != 0 && (rc == CURLE_OPERATION_TIMEDOUT || rc == CURLE_RECV_ERROR || rc == CURLE_PARTIAL_FILE))
            ? NvrFailStage::Read
            : NvrFailStage::Send;
    return out;
  }
  // Body and headers are handed over on success only; a failed request may carry a status but
  // neither of these.
  out.body = std::move(sink.body);
  out.headers = std::move(sink.headers);
  return out;
}

}  // namespace pack_nvr
