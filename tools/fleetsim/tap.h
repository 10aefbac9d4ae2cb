// The traffic tap: a forwarder between real agents and the broker that records every MQTT packet it carries
// (time, direction, type, size; for publications the topic's last level and the record's "cmd" field). Each agent
// reaches it through listening sockets fleetsim hands it (made inside the agent's own network namespace); the
// connections accepted on listener k go to broker server k. A connection the broker refuses or closes is closed
// toward the agent at once, so the agent sees what it would see without the tap.
//
// Threads: one ("qv-fs-tap") forwards; the controlling thread adds listeners and reads the records.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fleet.h"

namespace fleetsim {

struct TapPacket {
  TimePoint at;
  int agent = 0;
  bool up = true;  // agent -> broker
  uint8_t type = 0;
  uint32_t bytes = 0;         // on the wire, header included
  uint32_t payloadBytes = 0;  // publications: the payload
  std::string topicLeaf;      // publications: last level of the topic ("msg", "cmd", "lwt")
  std::string cmd;            // publications: the "cmd" field of a JSON record, or the first "#"-field of a text
};

struct TapConnection {
  TimePoint opened;
  TimePoint closed = TimePoint::max();
  int agent = 0;
  int server = 0;
  bool upstreamOk = false;  // the broker took the connection
};

class Tap {
 public:
  explicit Tap(std::vector<Server> upstream);
  ~Tap();
  Tap(const Tap&) = delete;
  Tap& operator=(const Tap&) = delete;

  // Takes ownership of a listening socket: connections accepted on it belong to `agent` and go to `server`.
  void AddListener(int fd, int agent, int server);

  std::vector<TapPacket> Packets() const;
  std::vector<TapConnection> Connections() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The "cmd" of a publication as the tap names it (exposed for tests).
std::string CommandOf(std::string_view payload);

}  // namespace fleetsim
