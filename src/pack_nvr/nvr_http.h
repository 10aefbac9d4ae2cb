// One bounded HTTP exchange with the site NVR on its own libcurl handle, shared by the NVR drivers.
//
// Every exchange builds a fresh handle (no connection or authentication state is shared between requests), answers
// the NVR's digest challenge when credentials are given, accepts the NVR's TLS certificate without verification
// (the NVR only: the backend client verifies), and is bounded by a connect time-out, an overall time-out and a cap
// on the answer size. The credentials never appear in a returned error text.
//
// A thread may put a run of requests under one time budget (ScopedNvrDeadline): every request it makes inside
// clamps its own time-out to what is left, and one made after the deadline fails at once without a connection.
// The deadline is read on helpers::clock(), so a test's fake clock moves it.
//
// Any thread may call these; calls share nothing but the process-wide curl initialisation and the limits.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "helpers/clock.h"

namespace pack_nvr {

struct NvrRequestLimits {
  // Connection set-up including the TLS handshake.
  std::chrono::milliseconds connectTimeout{std::chrono::seconds(30)};
  // The whole exchange: connection, request and answer. A recording search on a busy NVR takes tens of seconds;
  // two minutes leaves room for that while a hung NVR still releases its caller.
  std::chrono::milliseconds overallTimeout{std::chrono::seconds(120)};
  // Larger answers fail as a read error. This is the ceiling; each query asks for a cap that fits its answer
  // (below), and only the base64 picture of a snapshot comes near this one.
  size_t maxAnswerBytes = 16 * 1024 * 1024;
};
NvrRequestLimits GetNvrRequestLimits();

// Answer caps of the NVR queries, by what an answer carries: a single record (device, time, NTP, a login), a
// short list (disks, interfaces, the days of a month), the channel list (a few hundred channels at most), a
// recording search. Larger answers are damage or hostility, not data.
inline constexpr size_t kRecordAnswerBytes = 64 * 1024;
inline constexpr size_t kListAnswerBytes = 256 * 1024;
inline constexpr size_t kChannelListAnswerBytes = 1024 * 1024;
inline constexpr size_t kSearchAnswerBytes = 4 * 1024 * 1024;

struct NvrHttpRequest {
  std::string method = "GET";  // GET, POST, PUT
  std::string url;
  std::string body;
  std::vector<std::string> headers;  // "Name: value"
  // HTTP digest authentication (RFC 7616) when `digest` is set.
  bool digest = false;
  std::string username;
  std::string password;
  // This answer's cap (0: the limits' ceiling; never above it).
  size_t maxAnswerBytes = 0;
  // HTTPS: the public key the peer must show ("sha256//" and the base64 SHA-256 of its SubjectPublicKeyInfo);
  // a peer with another key is refused before anything is sent.
  std::string pinnedPublicKey;
  // HTTPS: report the public key the peer showed (NvrHttpAnswer::publicKey).
  bool readPublicKey = false;
};

enum class NvrFailStage { None, Create, Send, Read };

struct NvrHttpAnswer {
  long status = 0;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // of the final answer, in order
  std::string error;                                         // "" on success
  NvrFailStage stage = NvrFailStage::None;
  bool keyRefused = false;  // the peer's public key was not the pinned one
  std::string publicKey;    // with readPublicKey: "sha256//..." of the peer's certificate, "" when none was seen
  bool ok() const { return error.empty(); }
};

// The time budget of the calling thread's NVR requests while the object lives. Nested budgets keep the earlier
// deadline. Only the thread that made it may destroy it.
class ScopedNvrDeadline {
 public:
  explicit ScopedNvrDeadline(helpers::TimePoint deadline);
  ~ScopedNvrDeadline();
  ScopedNvrDeadline(const ScopedNvrDeadline&) = delete;
  ScopedNvrDeadline& operator=(const ScopedNvrDeadline&) = delete;

 private:
  std::optional<helpers::TimePoint> previous_;
};
// The deadline the calling thread's requests are under, if any.
std::optional<helpers::TimePoint> NvrDeadline();
// The error text of a request refused or cut short because its budget ran out.
inline constexpr const char* kNvrBudgetSpent = "the time budget of this request ran out";

// "sha256//<base64>" of the public key of the first certificate in a PEM text; "" when it holds none.
std::string PublicKeyPinOfPem(const std::string& pem);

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
