// The broker addresses of the link: `mqtt.server` names one broker or several, separated by commas, each as
// `host`, `host:port`, `[v6-address]` or `[v6-address]:port`; an address without a port takes `mqtt.port`.
// Pure functions, any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace broker {

struct BrokerAddress {
  std::string host;  // a name, an IPv4 address or an IPv6 address without brackets
  int64_t port = 0;

  bool operator==(const BrokerAddress&) const = default;
};

// The addresses in their order. Blanks around an entry and empty entries are ignored; an entry with a port that is
// not a number from 1 to 65535 is left out and named in `rejected`. An empty list gives one address with an empty
// host (the client then fails to connect and keeps retrying, as with a single unset host).
std::vector<BrokerAddress> ParseServers(std::string_view text, int64_t defaultPort,
                                        std::vector<std::string>* rejected = nullptr);

// "tcp://host:port" or "ssl://host:port"; an IPv6 address goes in brackets.
std::string ServerUri(const BrokerAddress& a, bool tls);

// True for an address that never leaves the board: "localhost", 127.0.0.0/8 and ::1.
bool IsLoopbackHost(std::string_view host);

// "host:port" (an IPv6 address in brackets), as the MQTT client names the broker it reached.
std::string HostPort(const BrokerAddress& a);

// The start-up warning when the broker password would travel in the clear beyond the board ("" when it does not:
// TLS on, no password, or every broker on loopback).
std::string ClearTextWarning(const std::vector<BrokerAddress>& servers, bool tls, bool hasPassword);

}  // namespace broker
