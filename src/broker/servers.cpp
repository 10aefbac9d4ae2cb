// Parsing of the broker list and the client URIs.
#include "broker/servers.h"

#include <arpa/inet.h>

#include <charconv>

namespace broker {
namespace {

// Works by narrowing the view, so nothing is copied and the result still points into the caller's
// text. An entry of blanks alone comes back empty, which ParseServers skips.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
    s.remove_suffix(1);
  }
  return s;
}

// A port written after the host: digits only, 1 to 65535.
bool parsePort(std::string_view text, int64_t& port) {
  // Five digits are enough for 65535, and the limit keeps the conversion far from overflow.
  if (text.empty() || text.size() > 5) {
    return false;
  }
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end check refuses trailing characters: "1883x" converts to 1883 but stops at the x. A
  // minus sign passes the conversion and fails the range. `port` is written on success alone.
  if (ec != std::errc() || end != text.data() + text.size() || value < 1 || value > 65535) {
    return false;
  }
  port = value;
  return true;
}

// One entry; false when its port is unusable.
bool parseEntry(std::string_view entry, int64_t defaultPort, BrokerAddress& out) {
  // Set first, so that the forms without a port keep it. The entry must not be empty, because
  // front() is read next; ParseServers sees to that.
  out.port = defaultPort;
  if (entry.front() == '[') {
    const size_t close = entry.find(']');
    if (close == std::string_view::npos) {
      return false;
    }
    // For "[::1]:8883" the bracket closes at index 4, so the host is the three characters "::1"
    // and the rest is ":8883".
    out.host = std::string(entry.substr(1, close - 1));
    const std::string_view rest = entry.substr(close + 1);
    if (rest.empty()) {
      return !out.host.empty();
    }
    return rest.front() == ':' && parsePort(rest.substr(1), out.port) && !out.host.empty();
  }
  const size_t colon = entry.find(':');
  if (colon == std::string_view::npos) {
    out.host = std::string(entry);
    return true;
  }
  if (entry.find(':', colon + 1) != std::string_view::npos) {
    // Several colons without brackets: a bare IPv6 address, which has no room for a port.
    out.host = std::string(entry);
    return true;
  }
  out.host = std::string(entry.substr(0, colon));
  // Both "host:" and ":1883" are refused: parsePort rejects an empty text, and a port needs a
  // host.
  return !out.host.empty() && parsePort(entry.substr(colon + 1), out.port);
}

}  // namespace

std::vector<BrokerAddress> ParseServers(std::string_view text, int64_t defaultPort,
                                        std::vector<std::string>* rejected) {
  std::vector<BrokerAddress> out;
  for (;;) {
    const size_t comma = text.find(',');
    const std::string_view entry = trim(text.substr(0, comma));
    if (!entry.empty()) {
      BrokerAddress a;
      if (parseEntry(entry, defaultPort, a)) {
        out.push_back(std::move(a));
      } else if (rejected != nullptr) {
        rejected->emplace_back(entry);
      }
    }
    if (comma == std::string_view::npos) {
      break;
    }
    text.remove_prefix(comma + 1);
  }
  // The list is never empty, even when every entry was rejected: MyMQTT_Connect takes front() and
  // attempt() divides by the size.
  if (out.empty()) {
    out.push_back({"", defaultPort});
  }
  return out;
}

std::string ServerUri(const BrokerAddress& a, bool tls) {
  // parseEntry has already cut off a port, so a colon left in the host marks an IPv6 address.
  const bool v6 = a.host.find(':') != std::string::npos;
  return std::string(tls ? "ssl://" : "tcp://") + (v6 ? "[" + a.host + "]" : a.host) + ":" + std::to_string(a.port);
}

std::string HostPort(const BrokerAddress& a) {
  const std::string uri = ServerUri(a, false);
  return uri.substr(uri.find("://") + 3);
}

std::string ClearTextWarning(const std::vector<BrokerAddress>& servers, bool tls, bool hasPassword) {
  if (tls || !hasPassword) {
    return "";
  }
  std::string remote;
  for (const auto& a : servers) {
    if (!IsLoopbackHost(a.host)) {
      remote += (remote.empty() ? "" : ", ") + HostPort(a);
    }
  }
  if (remote.empty()) {
    return "";
  }
  return "MQTT warning: the broker password and every command travel in the clear to " + remote +
         " (mqtt.tls.enabled is off)";
}

bool IsLoopbackHost(std::string_view host) {
  if (host == "localhost") {
    return true;
  }
  const std::string h(host);
  in_addr v4{};
  if (::inet_pton(AF_INET, h.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  return ::inet_pton(AF_INET6, h.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

}  // namespace broker
