// The technician's site page: what the agent sees of each link of the site right now, as a small JSON document
// (/site.json) that the page (/site) shows and refreshes every two seconds, and the charts of the last day
// (/site/charts.svg).
//
// Every value carries its unit and a plain-words state ("ok", "fault", "unknown"). Nothing is computed while no
// page is open: the document is built from copies of the status record and the site record when it is asked for,
// and the only network work it does is a bounded TCP connect to the recorder's address (at most one every two
// seconds, kNvrProbeTimeout each), so that a recorder taken away shows as a fault at once rather than at the next
// poll. The document holds no secret (no password, cookie or credential inside an address) and every text a peer
// sent is cut and escaped (helpers::PeerText).
//
// Threads: SitePage's members are called from the console's workers, several at once; the probe is made by one of
// them at a time under the page's lock. SiteJson is a pure function.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>

#include "helpers/clock.h"
#include "models/global_var.h"
#include "models/site_record.h"
#include "varmq/var.h"

namespace app {

// The outcome of the reachability check of the recorder's address.
struct NvrReach {
  bool ok = false;
  std::string error;    // why it failed
  std::string address;  // "host:port" that was tried
};

// Everything the document is made from, copied at one moment.
struct SiteInputs {
  helpers::TimePoint now{};
  models::AllData data;              // the status record
  std::string nvrFamily;             // NVRSetData.Tipe
  std::string nvrAddress;            // NVRSetData.Ip
  models::SiteFacts facts;           // the site record
  varmq::PublishWindow window;       // the publish window
  std::optional<NvrReach> nvrReach;  // no value: no check was made (no address, or a host name)
};

// The document: {"at", "summary": {"state", "text"}, "sections": [{"id", "title", "rows": [{"id", "label",
// "value", "detail", "state"}]}], "notifications": [{"at", "kind", "sent", "message", "result", "state"}]}.
std::string SiteJson(const SiteInputs& in);

// "host:port" to probe for a recorder address ("10.0.0.5", "10.0.0.5:8080", "[fe80::1]:80") of a family, or "" when
// the address is no numeric address (a host name is not looked up from the console).
std::string NvrProbeTarget(const std::string& address, const std::string& family);

// A TCP connect to `target` ("host:port", numeric), bounded by `timeout`.
NvrReach ProbeTcp(const std::string& target, std::chrono::milliseconds timeout);

inline constexpr std::chrono::milliseconds kNvrProbeTimeout{1500};
inline constexpr std::chrono::seconds kNvrProbeEvery{2};

class SitePage {
 public:
  // The document as of now.
  std::string Json();
  // The charts of the last 24 hours (SVG), `width` pixels wide.
  std::string ChartsSvg(int width);

 private:
  std::optional<NvrReach> probeNvr(const std::string& address, const std::string& family);

  std::mutex probeMu_;
  std::string probedTarget_;                          // guarded by probeMu_
  std::chrono::steady_clock::time_point probedAt_{};  // guarded by probeMu_
  NvrReach probed_;                                   // guarded by probeMu_
};

}  // namespace app
