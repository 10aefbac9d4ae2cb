// The TLS check behind a failed connection: one TLS session set up the way the MQTT client sets it up, and the
// reason it fails in plain words.
#include "broker/tls.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "helpers/fd.h"
#include "setting/config.h"

namespace broker {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// After the handshake, how long the check listens for the broker refusing the client certificate (with TLS 1.3
// that refusal arrives after the client has finished its part of the handshake).
constexpr auto kRefusalWait = 1s;

struct CtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};

// The IPv6 buffer is large enough for either family; the parsed address itself is not used.
bool isIpLiteral(const std::string& host) {
  in6_addr a{};
  return ::inet_pton(AF_INET, host.c_str(), &a) == 1 || ::inet_pton(AF_INET6, host.c_str(), &a) == 1;
}

// Why a file cannot be opened ("" when it can), as the system says it.
std::string unreadable(const std::string& path) {
  // Opened just to obtain the system's reason; the file is read later by OpenSSL.
  FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) {
    return std::strerror(errno);
  }
  std::fclose(f);
  return "";
}

std::string opensslReason() {
  // Takes the newest error before emptying this thread's queue, so that a later call cannot report
  // the same error again.
  const unsigned long e = ERR_peek_last_error();
  ERR_clear_error();
  const char* r = e != 0 ? ERR_reason_error_string(e) : nullptr;
  return r != nullptr ? r : "unknown error";
}

// Loads the CA and the client certificate into `ctx`; the reason when a file cannot be used.
std::string loadFiles(SSL_CTX* ctx, const TlsSettings& tls) {
  // The same choice as in SslOptions: without a CA file the default trust locations apply, and
  // with one it is the only source of trust loaded here.
  if (tls.ca.empty()) {
    SSL_CTX_set_default_verify_paths(ctx);
  } else if (const auto why = unreadable(tls.ca); !why.empty()) {
    return "cannot read the CA file " + tls.ca + ": " + why;
  } else if (SSL_CTX_load_verify_locations(ctx, tls.ca.c_str(), nullptr) != 1) {
    return "the CA file " + tls.ca + " holds no usable certificate: " + opensslReason();
  }
  if (tls.cert.empty()) {
    return "";
  }
  if (const auto why = unreadable(tls.cert); !why.empty()) {
    return "cannot read the client certificate " + tls.cert + ": " + why;
  }
  if (SSL_CTX_use_certificate_chain_file(ctx, tls.cert.c_str()) != 1) {
    return "the client certificate " + tls.cert + " is not a usable certificate: " + opensslReason();
  }
  // One PEM file may hold both certificate and key, so an unset key path falls back to the
  // certificate file, and the messages below then name that file.
  const std::string& key = tls.key.empty() ? tls.cert : tls.key;
  if (const auto why = unreadable(key); !why.empty()) {
    return "cannot read the client key " + key + ": " + why;
  }
  if (SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) != 1) {
    return "the client key " + key + " is not a usable private key: " + opensslReason();
  }
  // Needs both halves loaded, hence last: each file can be valid by itself and still not form a
  // pair.
  if (SSL_CTX_check_private_key(ctx) != 1) {
    return "the client key " + key + " does not belong to the client certificate " + tls.cert;
  }
  return "";
}

bool waitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    // Recomputed on each pass, so that a wait interrupted by a signal resumes with the time left
    // instead of the full time. Less than a millisecond left counts as expired.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      return false;
    }
    pollfd p{fd, events, 0};
    const int rc = ::poll(&p, 1, static_cast<int>(left));
    // An error or hang-up on the socket also ends the wait with true; the caller's next socket or
    // TLS call then finds out what happened.
    if (rc > 0) {
      return true;
    }
    if (rc == 0 || errno != EINTR) {
      return false;
    }
  }
}

// A non-blocking TCP connection to the broker (none held when no address answers).
helpers::UniqueFd connectTcp(const BrokerAddress& b, Clock::time_point deadline) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(b.host.c_str(), std::to_string(b.port).c_str(), &hints, &res) != 0) {
    return helpers::UniqueFd();
  }
  // Frees the address list on every way out, including the return from inside the loop.
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> hold(res, ::freeaddrinfo);
  for (const addrinfo* a = res; a != nullptr; a = a->ai_next) {
    // Non-blocking, so that connecting and the TLS calls can be bounded by waitFor; close-on-exec
    // keeps the descriptor out of programs the process starts.
    helpers::UniqueFd fd(::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol));
    if (!fd.valid()) {
      continue;
    }
    bool connected = ::connect(fd.get(), a->ai_addr, a->ai_addrlen) == 0;
    // A socket turns writable when the connection attempt ends, whether it succeeded or was
    // refused; SO_ERROR tells which. The addresses share one deadline, so a silent first address
    // can use up the time of the rest.
    if (!connected && errno == EINPROGRESS && waitFor(fd.get(), POLLOUT, deadline)) {
      int err = 0;
      socklen_t len = sizeof err;
      connected = ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
    if (connected) {
      return fd;
    }
  }
  return helpers::UniqueFd();
}

std::string verifyReason(long v, const BrokerAddress& b, const TlsSettings& tls) {
  switch (v) {
    case X509_V_ERR_CERT_HAS_EXPIRED:
      return "the broker's certificate (or its CA) has expired";
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return "the broker's certificate is not valid yet (is the board's clock right?)";
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return "the broker's certificate is not issued for the name " + b.host;
    // An unknown issuer, a self-signed certificate and a bad signature share one message, because
    // each means that the chain does not lead to the trusted CA.
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_CERT_SIGNATURE_FAILURE:
      return "the broker's certificate is not signed by the trusted CA (" +
             (tls.ca.empty() ? std::string("the system's CAs") : "the CA file " + tls.ca) + ")";
    default:
      return std::string("the broker's certificate is refused: ") + X509_verify_cert_error_string(v);
  }
}

// The reason of a failed handshake or of the broker's refusal after it.
std::string failureReason(SSL* ssl, int sslError, const BrokerAddress& b, const TlsSettings& tls) {
  // Looked at first: a refused certificate also leaves a general handshake error in the queue, and
  // the verification result says more precisely what was wrong.
  if (const long v = SSL_get_verify_result(ssl); v != X509_V_OK) {
    ERR_clear_error();
    return verifyReason(v, b, tls);
  }
  const unsigned long e = ERR_peek_last_error();
  ERR_clear_error();
  // An end of connection shows up in several ways: an empty error queue, a TLS close notice, a
  // socket-level error, or the unexpected-EOF reason. All are treated as closed, so the switch
  // below always has a real error code.
  const bool closed = e == 0 || sslError == SSL_ERROR_ZERO_RETURN || sslError == SSL_ERROR_SYSCALL ||
                      ERR_GET_REASON(e) == SSL_R_UNEXPECTED_EOF_WHILE_READING;
  // Counts the bytes read from the socket. Zero means that the broker sent nothing at all, which
  // separates a non-TLS port from a handshake broken off halfway.
  if (closed && BIO_number_read(SSL_get_rbio(ssl)) == 0) {
    // A plain MQTT broker reads the TLS greeting as a broken packet and hangs up without a word.
    return "the broker closed the connection without a TLS answer (is mqtt.port its TLS port?)";
  }
  if (closed) {
    return "the broker closed the connection during the TLS handshake";
  }
  switch (ERR_GET_REASON(e)) {
    case SSL_R_WRONG_VERSION_NUMBER:
    case SSL_R_PACKET_LENGTH_TOO_LONG:
    case SSL_R_RECORD_LENGTH_MISMATCH:
      return "the broker does not answer in TLS (is mqtt.port its TLS port?)";
    case SSL_R_TLSV13_ALERT_CERTIFICATE_REQUIRED:
      return "the broker asks for a client certificate (mqtt.tls.cert)";
    case SSL_R_SSLV3_ALERT_BAD_CERTIFICATE:
    case SSL_R_TLSV1_ALERT_UNKNOWN_CA:
    case SSL_R_SSLV3_ALERT_CERTIFICATE_EXPIRED:
    case SSL_R_SSLV3_ALERT_CERTIFICATE_REVOKED:
    case SSL_R_SSLV3_ALERT_UNSUPPORTED_CERTIFICATE:
    case SSL_R_SSLV3_ALERT_CERTIFICATE_UNKNOWN:
    case SSL_R_TLSV1_ALERT_ACCESS_DENIED:
      return std::string("the broker refuses the client certificate: ") + ERR_reason_error_string(e);
    default: {
      const char* r = ERR_reason_error_string(e);
      return std::string("the TLS handshake failed: ") + (r != nullptr ? r : "unknown error");
    }
  }
}

}  // namespace

std::string DiagnoseTls(const BrokerAddress& b, const TlsSettings& tls, std::chrono::milliseconds timeout) {
  // One deadline is shared by the TCP connection and the handshake, and it also caps the listening
  // afterwards.
  const auto deadline = Clock::now() + timeout;
  ERR_clear_error();
  std::unique_ptr<SSL_CTX, CtxFree> ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) {
    return "TLS cannot be set up: " + opensslReason();
  }
  // Makes SSL_connect fail on a certificate that does not verify; failureReason then reads the
  // result from the session.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  // Before any network traffic, so that a bad local file is reported even when the broker is
  // unreachable.
  if (auto why = loadFiles(ctx.get(), tls); !why.empty()) {
    return why;
  }
  const helpers::UniqueFd fd = connectTcp(b, deadline);
  // Without a TCP connection there is nothing to say about TLS; the empty reason makes
  // explainTlsFailure log nothing for this broker.
  if (fd.get() < 0) {
    return "";
  }
  // Declared after `fd`, so the session is freed before the socket is closed. SSL_set_fd does not
  // take over the descriptor; `fd` still owns it.
  std::unique_ptr<SSL, SslFree> ssl(SSL_new(ctx.get()));
  if (!ssl || SSL_set_fd(ssl.get(), fd.get()) != 1) {
    return "TLS cannot be set up: " + opensslReason();
  }
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl.get());
  // An address is matched against the IP entries of the certificate and sent without a server
  // name, since that extension carries host names only. A name is both sent, so the broker can
  // pick its certificate, and required in it.
  if (isIpLiteral(b.host)) {
    X509_VERIFY_PARAM_set1_ip_asc(param, b.host.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl.get(), b.host.c_str());
    X509_VERIFY_PARAM_set1_host(param, b.host.c_str(), b.host.size());
  }
  for (;;) {
    // SSL_get_error also consults this thread's error queue, so a leftover entry would distort its
    // answer; the queue is emptied before each TLS call.
    ERR_clear_error();
    const int rc = SSL_connect(ssl.get());
    if (rc == 1) {
      break;
    }
    const int err = SSL_get_error(ssl.get(), rc);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      // Waits for the direction TLS asked for, which can be either one at any step, then repeats
      // the same call.
      if (!waitFor(fd.get(), err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline)) {
        return "the broker did not finish the TLS handshake in time";
      }
      continue;
    }
    return failureReason(ssl.get(), err, b, tls);
  }
  // The broker speaks first only to refuse: anything else (or silence) means the session stands.
  const auto listenUntil = std::min(deadline, Clock::now() + kRefusalWait);
  // With a time-out of 10 s and a handshake that took 9.5 s, listening ends at the deadline after
  // 0.5 s, not after the full second.
  char byte = 0;
  for (;;) {
    ERR_clear_error();
    const int rc = SSL_read(ssl.get(), &byte, 1);
    if (rc > 0) {
      return "";
    }
    const int err = SSL_get_error(ssl.get(), rc);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      if (!waitFor(fd.get(), err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, listenUntil)) {
        return "";
      }
      continue;
    }
    // An orderly TLS close, or a bare end of the connection with no queued error. The handshake
    // itself had succeeded, so the missing client certificate is offered as a likely cause.
    if (err == SSL_ERROR_ZERO_RETURN || (err == SSL_ERROR_SYSCALL && ERR_peek_last_error() == 0)) {
      return "the broker closed the connection right after the TLS handshake (does it want a client certificate?)";
    }
    return failureReason(ssl.get(), err, b, tls);
  }
}

// Copies the paths without looking at the files; loadFiles examines them when a failed attempt is
// diagnosed.
TlsSettings TlsFromConfig() {
  auto& s = setting::Config();
  TlsSettings t;
  t.enabled = s.GetBool("mqtt.tls.enabled");
  t.ca = s.GetString("mqtt.tls.ca");
  t.cert = s.GetString("mqtt.tls.cert");
  t.key = s.GetString("mqtt.tls.key");
  return t;
}

mqtt::ssl_options SslOptions(const TlsSettings& tls) {
  mqtt::ssl_options ssl;
  // Empty paths are left unset, so that the library's defaults apply. Keep these choices in step
  // with loadFiles, or the diagnosis would test a different session from the one that failed.
  if (!tls.ca.empty()) {
    ssl.set_trust_store(tls.ca);
  }
  if (!tls.cert.empty()) {
    ssl.set_key_store(tls.cert);
  }
  if (!tls.key.empty()) {
    ssl.set_private_key(tls.key);
  }
  // The first switch has the certificate chain checked, the second the match with the broker's
  // host name; both are needed to know which broker answered.
  ssl.set_enable_server_cert_auth(true);
  ssl.set_verify(true);
  return ssl;
}

}  // namespace broker
