// The broker a fleet run measures: a mosquitto that fleetsim starts (configured for thousands of clients), a
// two-node RabbitMQ cluster it starts, or an outside broker given by its addresses (and, to measure its cost,
// its process ids). Used from fleetsim's main thread.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "fleet.h"
#include "measure.h"

namespace support {
class Mosquitto;
class RabbitCluster;
}  // namespace support

namespace fleetsim {

// What mosquitto needs beyond its defaults for a fleet: no cap on the connections, and a per-client queue large
// enough for the operator's burst when every site publishes at once (the default 1,000 drops the rest).
inline constexpr const char* kMosquittoFleetConfig =
    "max_connections -1\n"
    "max_queued_messages 100000\n"
    "max_inflight_messages 0\n";

class BrokerUnderTest {
 public:
  // `spec`: "mosquitto", "rabbitmq" (a two-node cluster) or a server list ("h:p,h:p"); `pids`: the processes of
  // an outside broker (may be empty: then its cost is not measured).
  BrokerUnderTest(const std::string& spec, const std::vector<pid_t>& pids);
  ~BrokerUnderTest();

  const std::vector<Server>& servers() const { return servers_; }
  std::string Describe() const;
  bool Measurable() const;
  GroupSample Sample() const;

  bool CanRestart() const;  // a broker fleetsim started itself
  void Stop();
  void Start();
  bool IsCluster() const;
  void StopNode(int i);

 private:
  // Tells the interrupt cleanup what to end now (after every start and stop).
  void track() const;

  std::string kind_;
  std::unique_ptr<support::Mosquitto> mosquitto_;
  std::unique_ptr<support::RabbitCluster> cluster_;
  std::vector<Server> servers_;
  std::vector<pid_t> pids_;
};

}  // namespace fleetsim
