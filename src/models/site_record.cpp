// The site record: the last facts of each link, kept small and free of secrets.
#include "models/site_record.h"

#include <charconv>

namespace models {
namespace {

// At most kTextCap bytes, never splitting a UTF-8 sequence.
std::string capped(std::string_view text) {
  if (text.size() <= SiteRecord::kTextCap) {
    return std::string(text);
  }
  size_t cut = SiteRecord::kTextCap;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) {
    --cut;
  }
  return std::string(text.substr(0, cut));
}

}  // namespace

std::string RequestPath(std::string_view url) {
  std::string_view rest = url;
  if (const size_t scheme = rest.find("://"); scheme != std::string_view::npos) {
    rest.remove_prefix(scheme + 3);
    // Credentials end at the last "@" before the query, whatever they hold (even a "/" left unencoded).
    if (const size_t at = rest.substr(0, rest.find_first_of("?#")).rfind('@'); at != std::string_view::npos) {
      rest.remove_prefix(at + 1);
    }
    // The authority (credentials, host, port) ends where the path, query or fragment begins.
    const size_t end = rest.find_first_of("/?#");
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  rest = rest.substr(0, rest.find_first_of("?#"));
  return rest.empty() ? std::string("/") : capped(rest);
}

void SiteRecord::BrokerConnected(std::string_view address, bool tls, SiteTimePoint at) {
  std::lock_guard lock(mu_);
  auto& b = facts_.broker;
  b.connected = true;
  b.since = Time::At(at);
  // The client may name the broker as a URI ("tcp://host:port"): the scheme says no more than `tls`.
  const size_t scheme = address.find("://");
  b.address = capped(scheme == std::string_view::npos ? address : address.substr(scheme + 3));
  b.tls = tls;
  b.lostCause.clear();
}

void SiteRecord::BrokerLost(std::string_view cause, SiteTimePoint at) {
  std::lock_guard lock(mu_);
  auto& b = facts_.broker;
  b.connected = false;
  b.since = Time::At(at);
  b.lostCause = capped(cause);
}

void SiteRecord::BackendExchange(std::string_view method, std::string_view url, long status, std::string_view error,
                                 SiteTimePoint at) {
  std::string request = std::string(method) + " " + RequestPath(url);
  std::lock_guard lock(mu_);
  auto& b = facts_.backend;
  b.request = std::move(request);
  b.status = status;
  b.error = capped(error);
  b.at = Time::At(at);
}

void SiteRecord::NvrCommand(std::string_view word, std::string_view error, SiteTimePoint at) {
  std::lock_guard lock(mu_);
  auto& n = facts_.nvr;
  n.command = capped(word);
  n.error = capped(error);
  n.at = Time::At(at);
}

void SiteRecord::SerialOpened(std::string_view port, SiteTimePoint at) {
  std::lock_guard lock(mu_);
  auto& s = facts_.serial;
  s.port = capped(port);
  s.open = true;
  s.since = Time::At(at);
  s.problem.clear();
}

void SiteRecord::SerialDown(std::string_view port, std::string_view problem, SiteTimePoint at) {
  std::lock_guard lock(mu_);
  auto& s = facts_.serial;
  if (!port.empty()) {
    s.port = capped(port);
  }
  // A port that keeps failing keeps the moment it first went down.
  if (s.open || s.since.IsZero()) {
    s.since = Time::At(at);
  }
  s.open = false;
  s.problem = capped(problem);
}

void SiteRecord::SerialLine(std::string_view line, SiteTimePoint at) {
  std::lock_guard lock(mu_);
  facts_.serial.lastLine = capped(line);
  facts_.serial.lastLineAt = Time::At(at);
}

void SiteRecord::SensorReading(int slot, std::string_view value, SiteTimePoint at) {
  if (slot < 0 || slot > 1) {
    return;
  }
  double number = 0;
  const bool numeric =
      !value.empty() && std::from_chars(value.data(), value.data() + value.size(), number).ec == std::errc();
  std::lock_guard lock(mu_);
  auto& s = facts_.sensors[slot];
  if (!numeric) {
    s.failed = true;
    s.failedAt = Time::At(at);
    return;
  }
  s.value = capped(value);
  s.at = Time::At(at);
  s.failed = false;
  auto& h = history_[slot];
  const auto slotOf = [](SiteTimePoint t) {
    return std::chrono::floor<std::chrono::minutes>(t.time_since_epoch()) / kSensorSlot;
  };
  if (!h.empty() && slotOf(h.back().at) == slotOf(at)) {
    h.back() = SensorSample{at, number};
    return;
  }
  h.push_back(SensorSample{at, number});
  if (h.size() > kSensorSamples) {
    h.pop_front();
  }
}

void SiteRecord::Notification(std::string_view kind, int state, std::string_view message, std::string_view error,
                              SiteTimePoint at) {
  NotificationFacts n{Time::At(at), capped(kind), state, capped(message), capped(error)};
  std::lock_guard lock(mu_);
  facts_.notifications.push_back(std::move(n));
  if (facts_.notifications.size() > kNotifications) {
    facts_.notifications.pop_front();
  }
}

SiteFacts SiteRecord::Snapshot() const {
  std::lock_guard lock(mu_);
  return facts_;
}

std::vector<SensorSample> SiteRecord::SensorHistory(int slot, SiteTimePoint from) const {
  std::vector<SensorSample> out;
  if (slot < 0 || slot > 1) {
    return out;
  }
  std::lock_guard lock(mu_);
  for (const auto& s : history_[slot]) {
    if (s.at >= from) {
      out.push_back(s);
    }
  }
  return out;
}

void SiteRecord::Reset() {
  std::lock_guard lock(mu_);
  facts_ = SiteFacts{};
  history_[0].clear();
  history_[1].clear();
}

SiteRecord& Site() {
  static auto* record = new SiteRecord();  // never freed: tasks may still report while the process ends
  return *record;
}

}  // namespace models
