// One bounded HTTP exchange with the site NVR on libcurl (see nvr_http.h).
#include "pack_nvr/nvr_http.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "pack_nvr/seams.h"

namespace pack_nvr {
namespace {

// Runs one HTTP exchange on a libcurl handle and turns every outcome, from a refused URL to a full
// answer, into an NvrHttpAnswer. PerformNvrRequest lends a fresh handle to PerformNvrRequestOn,
// which copies the limits, clamps them to the thread's deadline, sets the options, runs the
// transfer and classifies the result. While it runs, libcurl calls back into onHeader, onBody and
// onProgress, which write to a Sink and a BudgetWatch on that call's stack. The shared state is
// the limits under their mutex and the one-time curl initialisation; the deadline is per thread.
std::mutex g_limits_mutex;
NvrRequestLimits g_limits;  // guarded by g_limits_mutex

// The budget of the calling thread's requests (ScopedNvrDeadline).
thread_local std::optional<helpers::TimePoint> t_deadline;

// Aborts a transfer once the thread's budget has run out. libcurl calls this at least once a second even while
// nothing arrives, so a stalled peer is let go within a second of the deadline (on whatever clock is installed).
struct BudgetWatch {
  helpers::TimePoint deadline;
  // Tells the budget's own abort apart from other failures once the transfer has returned.
  bool spent = false;
};

// Any non-zero return makes libcurl end the transfer with CURLE_ABORTED_BY_CALLBACK; the flag is
// set first so the caller can name the budget as the cause.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* watch = static_cast<BudgetWatch*>(user);
  if (helpers::Now() >= watch->deadline) {
    watch->spent = true;
    return 1;
  }
  return 0;
}

// The pin of the peer's own certificate, from the chain libcurl collected during the handshake.
std::string peerPublicKey(CURL* c) {
  curl_certinfo* info = nullptr;
  if (curl_easy_getinfo(c, CURLINFO_CERTINFO, &info) != CURLE_OK || info == nullptr || info->num_of_certs < 1) {
    return "";
  }
  // Entry 0 is the peer's own certificate and later entries are its issuers. Each entry is a list
  // of "name:value" texts, and the one named "Cert" carries the PEM, so the five characters of
  // "Cert:" are skipped.
  for (const curl_slist* item = info->certinfo[0]; item != nullptr; item = item->next) {
    if (std::strncmp(item->data, "Cert:", 5) == 0) {
      return PublicKeyPinOfPem(item->data + 5);
    }
  }
  return "";
}

// curl_global_init must be done before handles are used; call_once makes threads that arrive
// together wait until the first has finished it.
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

// Collects the answer of one exchange. It has to outlive curl_easy_perform, because libcurl holds
// a raw pointer to it.
struct Sink {
  std::string body;
  size_t cap = 0;
  bool overflow = false;
  std::vector<std::pair<std::string, std::string>> headers;
};

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const size_t n = size * count;
  // A chunk that would pass the cap is dropped whole. With a cap of 65536 and 65000 bytes held,
  // 536 more are accepted and 537 abort the transfer.
  if (sink->body.size() + n > sink->cap) {
    sink->overflow = true;
    return 0;  // aborts the transfer
  }
  sink->body.append(data, n);
  return n;
}

// Strips white space at both ends, including the "\r\n" that libcurl leaves on a header line; an
// all-blank text gives "". The casts matter because isspace is undefined for negative char values.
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

// libcurl hands over one complete header line per call, status lines included. Returning anything
// but n would abort the transfer, so lines that are not stored still report n.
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

// The outer deadline is saved before it is replaced. An inner budget can only shorten: with 30 s
// left outside, an inner deadline 60 s away still leaves 30 s.
ScopedNvrDeadline::ScopedNvrDeadline(helpers::TimePoint deadline) : previous_(t_deadline) {
  t_deadline = previous_ ? std::min(*previous_, deadline) : deadline;
}

// Restores what was in force at construction, so nested objects must be destroyed in reverse order
// of creation.
ScopedNvrDeadline::~ScopedNvrDeadline() { t_deadline = previous_; }

std::optional<helpers::TimePoint> NvrDeadline() { return t_deadline; }

// Hashes the DER form of the certificate's public key, not the whole certificate, so a certificate
// renewed with the same key keeps its pin. The text has the form CURLOPT_PINNEDPUBLICKEY expects,
// so a reported key can serve as a later request's pin. Any failing step gives "".
std::string PublicKeyPinOfPem(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  if (!bio) {
    return "";
  }
  std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), &X509_free);
  if (!cert) {
    return "";
  }
  unsigned char* der = nullptr;
  // With der null, OpenSSL allocates the output buffer, which must be released with OPENSSL_free.
  // The X509_PUBKEY itself still belongs to the certificate.
  const int len = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert.get()), &der);
  if (len <= 0) {
    return "";
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestLen = 0;
  const int hashed = EVP_Digest(der, static_cast<size_t>(len), digest, &digestLen, EVP_sha256(), nullptr);
  OPENSSL_free(der);
  if (hashed != 1) {
    return "";
  }
  // Base64 turns each started group of 3 bytes into 4 characters, plus a closing zero. The 32
  // bytes of a SHA-256 become 44 characters, so the pin is 52 long with its prefix.
  unsigned char b64[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
  const int n = EVP_EncodeBlock(b64, digest, static_cast<int>(digestLen));
  return "sha256//" + std::string(reinterpret_cast<const char*>(b64), static_cast<size_t>(n));
}

NvrRequestLimits GetNvrRequestLimits() {
  std::lock_guard lock(g_limits_mutex);
  return g_limits;
}

// Takes effect for exchanges that start afterwards; a running one works on the copy it took at its
// start.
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
  // Without a colon the position is npos and substr takes the whole address. An IPv6 address
  // without brackets fails further down: "fe80::1" splits into "fe80" and ":1", which is no port.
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
  // A request can lower the ceiling but not raise it: 64 KiB against 16 MiB gives 64 KiB, and 0
  // takes the ceiling.
  sink.cap = req.maxAnswerBytes > 0 ? std::min(req.maxAnswerBytes, limits.maxAnswerBytes) : limits.maxAnswerBytes;
  const std::string noProxy = noProxyList();

  // Inside a budget the request gets what is left of it, and nothing at all once it has run out.
  std::chrono::milliseconds overall = limits.overallTimeout;
  std::chrono::milliseconds connect = limits.connectTimeout;
  std::optional<BudgetWatch> watch;
  if (const auto deadline = NvrDeadline()) {
    // Rounding up keeps a remainder of 0.4 ms as 1 ms. Rounded down it would be 0, which counts as
    // a spent budget here and as no limit in CURLOPT_TIMEOUT_MS.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - helpers::Now());
    if (left <= std::chrono::milliseconds::zero()) {
      out.error = kNvrBudgetSpent;
      out.stage = NvrFailStage::Send;
      return out;
    }
    // With 5 s left, the default 120 s overall and 30 s connect time-outs both become 5 s.
    overall = std::min(overall, left);
    connect = std::min(connect, overall);
    watch = BudgetWatch{*deadline};
  }

  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  // Keeps libcurl from using signals for its time-outs, which would be unsound in a process with
  // several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect is returned to the caller as its 3xx answer.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  if (req.url.empty() || curl_easy_setopt(c, CURLOPT_URL, req.url.c_str()) != CURLE_OK) {
    // The error buffer is on this stack frame, so an early return has to detach it from the handle
    // as well.
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);
    out.error = "invalid URL";
    out.stage = NvrFailStage::Create;
    return out;
  }
  curl_easy_setopt(c, CURLOPT_NOPROXY, noProxy.c_str());
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect.count()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(overall.count()));
  if (watch) {
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &*watch);
    // libcurl leaves the progress function uncalled unless NOPROGRESS is switched off.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  }
  curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(c, CURLOPT_TCP_KEEPIDLE, 30L);
  curl_easy_setopt(c, CURLOPT_TCP_KEEPINTVL, 30L);
  // HTTP/2 is offered during the TLS handshake only; plain http stays on HTTP/1.1.
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS);
  curl_easy_setopt(c, CURLOPT_EXPECT_100_TIMEOUT_MS, 1000L);
  if (options.keepConnections) {
    curl_easy_setopt(c, CURLOPT_MAXCONNECTS, options.maxIdleConnections);
    curl_easy_setopt(c, CURLOPT_MAXAGE_CONN, options.idleConnectionSeconds);
  }
  // The NVR presents a self-signed certificate: only a handle for another peer verifies.
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, options.verifyPeer ? 1L : 0L);
  // The value 2 demands that the certificate names the host.
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, options.verifyPeer ? 2L : 0L);
  // A pin is checked whether or not the certificate is verified: it is what makes a self-signed NVR trustworthy.
  if (!req.pinnedPublicKey.empty()) {
    curl_easy_setopt(c, CURLOPT_PINNEDPUBLICKEY, req.pinnedPublicKey.c_str());
  }
  curl_easy_setopt(c, CURLOPT_CERTINFO, req.readPublicKey ? 1L : 0L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &sink);
  if (req.digest) {
    // Digest is the only scheme allowed, so a peer asking for Basic is not sent the password in
    // readable form.
    curl_easy_setopt(c, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_DIGEST));
    curl_easy_setopt(c, CURLOPT_USERNAME, req.username.c_str());
    curl_easy_setopt(c, CURLOPT_PASSWORD, req.password.c_str());
  }

  if (req.method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "POST" || req.method == "PUT") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // The explicit size lets a body contain zero bytes; without it libcurl would measure the text
    // with strlen.
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
    if (req.method == "PUT") {
      // Replaces just the verb; the body is still sent the way a POST sends it.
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
  // libcurl does not copy the list, so it must live until the transfer has ended.
  std::unique_ptr<curl_slist, SlistDeleter> headers(raw);
  if (headers) {
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  }

  const CURLcode rc = curl_easy_perform(c);
  // Stays 0 when no answer head arrived, which the choice of stage below relies on.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &out.status);
  if (req.readPublicKey) {
    out.publicKey = peerPublicKey(c);
  }
  // A pooled handle outlives this call: it must not keep pointers into this frame.
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, nullptr);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, nullptr);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 1L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, nullptr);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, nullptr);
  curl_easy_setopt(c, CURLOPT_PINNEDPUBLICKEY, nullptr);
  // Checked before rc, because the abort by onBody also surfaces as a libcurl write error, whose
  // text would hide the real cause.
  if (sink.overflow) {
    out.error = fmt::format("answer larger than {} bytes", sink.cap);
    out.stage = NvrFailStage::Read;
    return out;
  }
  if (rc != CURLE_OK) {
    // The buffer holds the detailed text when libcurl wrote one; otherwise the general text of the
    // code is used.
    out.error = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    out.keyRefused = rc == CURLE_SSL_PINNEDPUBKEYNOTMATCH;
    // A time-out that the budget imposed, or the budget's own abort, is the budget running out.
    if ((watch && watch->spent) || (watch && rc == CURLE_OPERATION_TIMEDOUT && overall < limits.overallTimeout)) {
      // With 5 s left of a 120 s limit, the time-out was the budget's. With 300 s left the limit
      // itself applied, and libcurl's text stays.
      out.error = kNvrBudgetSpent;
    }
    // Once an answer head has arrived the failure happened while reading its body.
    out.stage = (out.status != 0 && (rc == CURLE_OPERATION_TIMEDOUT || rc == CURLE_RECV_ERROR ||
                                     rc == CURLE_PARTIAL_FILE || rc == CURLE_ABORTED_BY_CALLBACK))
                    ? NvrFailStage::Read
                    : NvrFailStage::Send;
    return out;
  }
  // Body and headers are handed over on success only; a failed exchange leaves both empty.
  out.body = std::move(sink.body);
  out.headers = std::move(sink.headers);
  return out;
}

// The handle is destroyed on return and its connection with it. The default options leave the
// certificate unverified, so a pin in the request is the only check of the peer.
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
