// The broker of a fleet run.
#include "broker_under_test.h"

#include <stdexcept>

#include "cli.h"
#include "support/mosquitto.h"
#include "support/rabbitmq.h"

namespace fleetsim {

// Puts a mosquitto, a RabbitMQ cluster or an outside broker behind one interface. The constructor
// picks one by `spec`, and the other methods branch on which of mosquitto_ and cluster_ is set;
// with neither, the broker is an outside one. track() passes the process groups and folders of a
// started broker to the interrupt cleanup, so it has to run again when the processes change.
BrokerUnderTest::BrokerUnderTest(const std::string& spec, const std::vector<pid_t>& pids) : kind_(spec), pids_(pids) {
  if (spec == "mosquitto") {
    support::MosquittoOptions o;
    o.extraConfig = kMosquittoFleetConfig;
    mosquitto_ = std::make_unique<support::Mosquitto>(o);
    servers_ = {Server{"127.0.0.1", mosquitto_->port()}};
  } else if (spec == "rabbitmq") {
    support::RabbitOptions o;
    // Room for a reconnection burst of thousands of sites in the listen queue.
    o.extraConfig = "mqtt.tcp_listen_options.backlog = 4096\n";
    cluster_ = std::make_unique<support::RabbitCluster>(o);
    for (int i = 0; i < cluster_->nodes(); ++i) {
      servers_.push_back(Server{cluster_->host(i), cluster_->port()});
    }
  } else {
    kind_ = "outside";
    servers_ = ParseServers(spec);
    // A text of blanks and commas alone, such as " , ", yields no server.
    if (servers_.empty()) {
      throw std::runtime_error("no broker in '" + spec + "'");
    }
  }
  track();
}

// Runs before the members are destroyed, so the cleanup set is cleared while its process ids still
// belong to the broker.
BrokerUnderTest::~BrokerUnderTest() { SetCleanup("broker", {}, {}); }

void BrokerUnderTest::track() const {
  std::vector<int> groups;
  std::vector<std::string> folders;
  // An outside broker reaches SetCleanup with both lists empty, so an interrupt does not touch its
  // processes.
  if (mosquitto_ && mosquitto_->pid() > 0) {
    groups.push_back(mosquitto_->pid());
  }
  if (cluster_) {
    groups.push_back(cluster_->EpmdProcessGroup());
    for (int i = 0; i < cluster_->nodes(); ++i) {
      groups.push_back(cluster_->ProcessGroup(i));
    }
    folders.push_back(cluster_->dir().string());
  }
  SetCleanup("broker", groups, folders);
}

std::string BrokerUnderTest::Describe() const {
  std::string list;
  for (const auto& s : servers_) {
    list += (list.empty() ? "" : ",") + s.host + ":" + std::to_string(s.port);
  }
  if (mosquitto_) {
    return "mosquitto (started by fleetsim) at " + list;
  }
  if (cluster_) {
    return "RabbitMQ " + std::to_string(cluster_->nodes()) + "-node cluster (started by fleetsim) at " + list;
  }
  return "outside broker at " + list;
}

bool BrokerUnderTest::Measurable() const { return mosquitto_ || cluster_ || !pids_.empty(); }

GroupSample BrokerUnderTest::Sample() const {
  if (mosquitto_) {
    return SampleProcesses({mosquitto_->pid()});
  }
  if (cluster_) {
    // A node is measured as a process group, to count its helper processes too; epmd has a group
    // of its own.
    std::vector<pid_t> groups{cluster_->EpmdProcessGroup()};
    for (int i = 0; i < cluster_->nodes(); ++i) {
      groups.push_back(cluster_->ProcessGroup(i));
    }
    return SampleGroups(groups);
  }
  return SampleProcesses(pids_);
}

// False for the cluster as well: that one is stopped node by node with StopNode().
bool BrokerUnderTest::CanRestart() const { return mosquitto_ != nullptr; }

void BrokerUnderTest::Stop() {
  if (mosquitto_) {
    mosquitto_->Stop();
  }
}

void BrokerUnderTest::Start() {
  if (mosquitto_) {
    mosquitto_->Start();
  }
  // The restarted mosquitto may have another process id than the one tracked before.
  track();
}

bool BrokerUnderTest::IsCluster() const { return cluster_ != nullptr; }

void BrokerUnderTest::StopNode(int i) {
  if (cluster_) {
    cluster_->StopNode(i);
  }
  track();
}

}  // namespace fleetsim
