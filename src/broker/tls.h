// TLS toward the broker: the settings, and a plain-words reason when a TLS connection fails.
//
// The MQTT client reports every TLS failure as one and the same "connect failure". When an attempt fails, the link
// sets up a TLS session of its own with the same files and checks (the broker's certificate against the CA,
// its host name, its dates; the client certificate) and tells the operator what is wrong. No MQTT data is sent
// on that session. Runs on the link's connection thread; bounded by its time-out.
#pragma once

#include <mqtt/ssl_options.h>

#include <chrono>
#include <string>

#include "broker/servers.h"

namespace broker {

struct TlsSettings {
  bool enabled = false;  // mqtt.tls.enabled
  std::string ca;        // mqtt.tls.ca: the CA file that signed the broker's certificate; empty: the system's CAs
  std::string cert;      // mqtt.tls.cert: the client certificate (PEM), optional
  std::string key;       // mqtt.tls.key: its private key (PEM); empty: taken from the certificate file
};

// The settings as the configuration store holds them (mqtt.tls.*).
TlsSettings TlsFromConfig();

// The MQTT client's TLS options for these settings: the broker's certificate is checked against the CA, and its
// name against the address dialled; the client certificate and key are offered when set.
mqtt::ssl_options SslOptions(const TlsSettings& tls);

// Why a TLS session with the broker cannot be set up, in plain words. "" when the session is set up, and when
// no TCP connection can be made at all (an unreachable broker is not a TLS matter).
std::string DiagnoseTls(const BrokerAddress& broker, const TlsSettings& tls, std::chrono::milliseconds timeout);

}  // namespace broker
