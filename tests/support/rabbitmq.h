// A real RabbitMQ cluster with its MQTT plugin for tests and the fleet simulator: an epmd of its own and N nodes
// (rabbit1@localhost, rabbit2@localhost, ...) started as plain processes in one temporary folder, each listening
// for MQTT on its own loopback address and the same port (node i on 127.0.0.i:PORT), so a client may be given
// either the address list or "host:port" pairs. Node 1 starts alone; the others join it at boot. Nothing listens
// beyond loopback (distribution and epmd included), and nothing outlives the object.
//
// Start-up takes some 25 s for a pair on an idle machine (the first node, then the others joining it); a node
// started again after a stop takes about a minute before it accepts MQTT (its client-id registry waits for the
// cluster). Anonymous MQTT clients are mapped to the configured user.
// Used from one thread (the test's or the simulator's main thread).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace support {

struct RabbitOptions {
  int nodes = 2;
  // The broker's user, also taken for anonymous MQTT clients.
  std::string user = "quorvex";
  std::string password = "sitesim";
  // Extra lines for every node's rabbitmq.conf (sysctl-style, e.g. "mqtt.tcp_listen_options.backlog = 1024").
  std::string extraConfig;
  // How long one node may take to accept MQTT connections.
  std::chrono::seconds startTimeout{180};
};

class RabbitCluster {
 public:
  // Starts epmd and every node and waits until each accepts MQTT; throws std::runtime_error (with the end of the
  // node's output) when one does not.
  explicit RabbitCluster(RabbitOptions options = {});
  ~RabbitCluster();
  RabbitCluster(const RabbitCluster&) = delete;
  RabbitCluster& operator=(const RabbitCluster&) = delete;

  int nodes() const { return static_cast<int>(nodes_.size()); }
  int port() const { return port_; }
  // Node i (0-based) listens on host(i):port(): "127.0.0.<i+1>".
  std::string host(int i) const;
  // "tcp://127.0.0.<i+1>:PORT"
  std::string uri(int i) const;
  // "127.0.0.1:PORT,127.0.0.2:PORT,..."
  std::string hostPortList() const;

  // An orderly stop (SIGTERM; SIGKILL after 30 s): the node's clients lose their connection.
  void StopNode(int i);
  // A node lost at once (SIGKILL to its whole process group).
  void KillNode(int i);
  // Starts a stopped node again and waits until it accepts MQTT; throws like the constructor.
  void StartNode(int i);
  bool Running(int i) const { return nodes_[static_cast<size_t>(i)].pgid > 0; }
  // The process group of node i (its start script, the Erlang VM and the VM's helpers), -1 when stopped; and of
  // epmd. What the cluster costs is everything in these groups.
  pid_t ProcessGroup(int i) const { return nodes_[static_cast<size_t>(i)].pgid; }
  pid_t EpmdProcessGroup() const { return epmd_; }
  // The end of node i's log and standard output, for a failure message.
  std::string LogTail(int i, size_t bytes = 4000) const;
  // The folder of the nodes' files (configuration, databases, logs).
  const std::filesystem::path& dir() const { return dir_.path(); }

 private:
  struct Node {
    std::string name;  // rabbit1@localhost
    int distPort = 0;
    pid_t pgid = -1;
  };
  void startNode(int i);
  void waitNode(int i);
  void stopAll();

  RabbitOptions options_;
  TempDir dir_;
  int port_ = 0;
  int epmdPort_ = 0;
  pid_t epmd_ = -1;
  std::vector<Node> nodes_;
};

// True when something accepts TCP connections on address:port (an IPv4 address in text form).
bool CanConnectTo(const std::string& address, int port);

}  // namespace support
