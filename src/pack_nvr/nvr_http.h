// One bounded HTTP exchange with the site NVR on its own libcurl handle, shared by the NVR drivers.
//
// Every exchange builds a fresh handle (no connection or authentication state is shared between requests), answers
// the NVR's digest challenge when credentials are given, accepts the NVR's TLS certificate without verification
// (the NVR only: the backend client verifies), and is bounded by a connect time-out, an overall time-out and a cap
// on the answer size. The credentials never appear in a returned error text.
// Any thread may call these; calls share nothing but the process-wide curl initialisation and the limits.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace pack_nvr {

struct NvrRequestLimits {
  // Connection set-up including the TLS handshake.
  std::chrono::milliseconds connectTimeout{std::chrono::seconds(30)};
  // The whole exchange: connection, request and answer. A recording search on a busy NVR takes tens of seconds;
  // two minutes leaves room for that while a hung NVR still releases its caller.
  std::chrono::milliseconds overallTimeout{std::chrono::seconds(120)};
  // Larger answers fail as a read error (the largest real answers, recording searches, stay far below this).
  size_t maxAnswerBytes = 16 * 1024 * 1024;
};
NvrRequestLimits GetNvrRequestLimits();
// Tests shorten the limits; the defaults above are what the agent runs with.
void SetNvrRequestLimits(const NvrRequestLimits& limits);

struct NvrHttpRequest {
  std::string method = "GET";  // GET, POST, PUT
  std::string url;
  std::string body;
  std::vector<std::string> headers;  // "Name: value"
  // HTTP digest authentication (RFC 7616) when `digest` is set.
  bool digest = false;
  std::string username;
  std::string password;
};

enum class NvrFailStage { None, Create, Send, Read };

struct NvrHttpAnswer {
  long status = 0;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // of the final answer, in order
  std::string error;                                         // "" on success
  NvrFailStage stage = NvrFailStage::None;
  bool ok() const { return error.empty(); }
};

NvrHttpAnswer PerformNvrRequest(const NvrHttpRequest& req);

// The same exchange on a libcurl handle the caller owns (a pooled client's): every option is set here, and after
// the call the handle holds no pointer into it, so it can go back to a pool with its live connections.
struct NvrHandleOptions {
  bool verifyPeer = false;       // true only for peers other than the NVR
  bool keepConnections = false;  // a pooled handle: keep idle connections within these bounds
  long maxIdleConnections = 100;
  long idleConnectionSeconds = 90;
};
NvrHttpAnswer PerformNvrRequestOn(void* handle, const NvrHttpRequest& req, const NvrHandleOptions& options);

// True when `address` is a host with an optional port and nothing else (no user part, path, query or blank), so a
// URL built from it reaches that host and no other.
bool IsPlainNvrAddress(const std::string& address);

}  // namespace pack_nvr
