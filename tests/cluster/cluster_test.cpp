// Quorvex against a clustered broker: a two-node RabbitMQ cluster with its MQTT plugin, started once for the whole
// program inside this test's own network namespace. First what the broker side must do for a fleet (messages,
// commands and last wills cross the nodes; clients of a stopped node come back on the other), then the real agent
// with both nodes in its settings: it publishes and takes commands on either node, its last will reaches the other
// node when it is killed, and when its node stops it moves to the other one and answers commands sent afterwards.
//
// The cluster takes some 20 s to start; a stopped node is started again only by a test that needs both.
#include <mqtt/async_client.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <thread>

#include "fleet.h"
#include "harness.h"
#include "mqtt_wire.h"
#include "site.h"
#include "support/net.h"
#include "support/rabbitmq.h"
#include "support/stand_ins.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

support::RabbitCluster* g_cluster = nullptr;
std::string g_clusterError;

class ClusterEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    if (!e2e::PrivateNetwork()) {
      g_clusterError = "needs a private network namespace: " + e2e::PrivateNetworkError();
      return;
    }
    try {
      const auto t0 = std::chrono::steady_clock::now();
      g_cluster = new support::RabbitCluster();
      std::cout << "cluster up in " << std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count()
                << " s\n";
    } catch (const std::exception& e) {
      g_clusterError = e.what();
    }
  }
  void TearDown() override {
    delete g_cluster;
    g_cluster = nullptr;
  }
};

const auto* const g_env = ::testing::AddGlobalTestEnvironment(new ClusterEnvironment());

// Paho, as the operators' side would listen: every message on one node.
class NodeObserver : public virtual mqtt::callback {
 public:
  explicit NodeObserver(const std::string& uri, const std::string& id) : client_(uri, id) {
    client_.set_callback(*this);
    auto opts = mqtt::connect_options_builder().clean_session(true).finalize();
    client_.connect(opts)->wait_for(20s);
    client_.subscribe("#", 0)->wait_for(20s);
  }
  ~NodeObserver() override {
    try {
      client_.disable_callbacks();
      client_.disconnect()->wait_for(5s);
    } catch (const mqtt::exception&) {
    }
  }
  void message_arrived(mqtt::const_message_ptr m) override {
    std::lock_guard lock(mu_);
    messages_.emplace_back(m->get_topic(), m->to_string());
    cv_.notify_all();
  }
  void Publish(const std::string& topic, const std::string& payload) {
    client_.publish(topic, payload.data(), payload.size(), 0, false)->wait_for(10s);
  }
  size_t Count() {
    std::lock_guard lock(mu_);
    return messages_.size();
  }
  // Waits for a message after index `from` on `topic` whose payload contains `part`.
  bool WaitFor(const std::string& topic, const std::string& part, std::chrono::seconds timeout, size_t from = 0) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] {
      for (size_t i = from; i < messages_.size(); ++i) {
        if (messages_[i].first == topic && messages_[i].second.find(part) != std::string::npos) {
          return true;
        }
      }
      return false;
    });
  }

 private:
  mqtt::async_client client_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, std::string>> messages_;
};

class ClusterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (g_cluster == nullptr) {
      GTEST_SKIP() << "no cluster: " << g_clusterError;
    }
  }
  // Both nodes running (a test before may have stopped one).
  void BothNodes() {
    for (int i = 0; i < g_cluster->nodes(); ++i) {
      if (!g_cluster->Running(i)) {
        g_cluster->StartNode(i);
      }
    }
  }
  fleetsim::FleetOptions FleetOn(int sites) {
    fleetsim::FleetOptions o;
    o.servers = fleetsim::ParseServers(g_cluster->hostPortList());
    o.sites = sites;
    o.connectPerSecond = 100;
    return o;
  }
};

TEST_F(ClusterTest, MessagesCommandsAndWillsCrossTheNodes) {
  BothNodes();
  // Sites alternate between the nodes; the operator is on node 2.
  auto o = FleetOn(6);
  o.shares[0] = 0;
  o.shares[1] = 1;
  o.shares[2] = 0;
  o.plans[1].upPerHour = 7200;  // one publication every 0.5 s
  o.plans[1].upBytes = 1500;
  fleetsim::Fleet fleet(o);
  ASSERT_TRUE(fleet.Start(60s));
  ASSERT_TRUE(fleet.WaitAllUp(60s));
  int onFirst = 0;
  for (const auto& v : fleet.Sites()) {
    onFirst += v.server == 0 ? 1 : 0;
  }
  EXPECT_EQ(onFirst, 3);
  const auto from = fleetsim::Clock::now();
  const auto r = fleet.ProbeSites({0, 1, 2, 3, 4, 5}, 30s);
  EXPECT_EQ(r.answered, 6) << "commands from node 2 reach the sites of both nodes and their answers come back";
  std::this_thread::sleep_for(2s);
  EXPECT_GE(fleet.PublishLatencies(from, fleetsim::Clock::now()).size(), 12u);

  // A client of node 1 that dies (its connection ends without DISCONNECT): its will reaches node 2.
  const size_t willsBefore = fleet.WillsReceived().size();
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto a = support::LoopbackAddress(g_cluster->port());
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  fleetsim::ConnectSpec c;
  c.clientId = "site_9-ctl_dead";
  c.willTopic = "telvo/quorvex/lwt";
  c.willPayload = "offline#dead";
  const std::string wire = fleetsim::EncodeConnect(c);
  ASSERT_EQ(::send(fd, wire.data(), wire.size(), MSG_NOSIGNAL), static_cast<ssize_t>(wire.size()));
  char ack[4] = {};
  timeval tv{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ASSERT_EQ(::recv(fd, ack, sizeof ack, MSG_WAITALL), 4);
  ASSERT_EQ(ack[3], 0);
  ::close(fd);
  EXPECT_TRUE(e2e::Eventually([&] { return fleet.WillsReceived().size() > willsBefore; }, 30s));
  fleet.Stop();
}

// ---- the real agent ----

// The node (0 or 1) the process is connected to, -1 when none: its sockets matched against the namespace's
// TCP table.
int connectedNode(pid_t pid, int port) {
  std::set<std::string> inodes;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code ec2;
    const std::string target = std::filesystem::read_symlink(e.path(), ec2).string();
    if (target.rfind("socket:[", 0) == 0) {
      inodes.insert(target.substr(8, target.size() - 9));
    }
  }
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  std::getline(tcp, line);
  char want[8];
  std::snprintf(want, sizeof want, "%04X", port);
  while (std::getline(tcp, line)) {
    std::istringstream f(line);
    std::string sl, local, remote, state, queues, timer, retr, uid, timeout, inode;
    f >> sl >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
    if (state == "01" && inodes.count(inode) != 0 && remote.substr(9) == want) {
      // 127.0.0.N in the kernel's byte order: "0N00007F".
      return std::stoi(remote.substr(0, 2), nullptr, 16) - 1;
    }
  }
  return -1;
}

class ClusterAgentTest : public ClusterTest {
 protected:
  void SetUp() override {
    ClusterTest::SetUp();
    if (IsSkipped()) {
      return;
    }
    BothNodes();
    agentDir_ = root_ / "agent";
    std::filesystem::create_directories(agentDir_);
    standIns_.AddSystemPrograms();
    sitesim::SiteOptions so;
    so.serialLink = root_ / "ttyQUORVEX";
    so.cameras = false;
    site_ = std::make_unique<sitesim::Site>(so);
    // Both nodes in the agent's settings, the same port on their own addresses.
    std::string config = site_->AgentConfig(g_cluster->port());
    const std::string from = "  server: 127.0.0.1\n";
    config.replace(config.find(from), from.size(), "  server: " + g_cluster->host(0) + "," + g_cluster->host(1) + "\n");
    support::WriteFile(agentDir_ / "config.yml", config);
    support::WriteFile(agentDir_ / "machine-id", std::string(e2e::kMachineId) + "\n");
  }
  void TearDown() override {
    if (agent_) {
      agent_->Kill(SIGKILL);
      if (HasFailure()) {
        const std::string log = support::ReadFile(agentDir_ / "logs" / "all.log");
        std::cout << "---- logs/all.log (end) ----\n" << (log.size() > 20000 ? log.substr(log.size() - 20000) : log);
      }
    }
    agent_.reset();
    site_.reset();
  }

  // Waits until the agent is connected and returns its node.
  int AgentNode(std::chrono::seconds timeout) {
    int node = -1;
    e2e::Eventually(
        [&] {
          node = connectedNode(agent_->pid(), g_cluster->port());
          return node >= 0;
        },
        timeout);
    return node;
  }

  // "MQTT Connected" lines in the agent's log: one per connection made.

  bool NvrUpReported() {
    for (const auto& r : site_->Backend().Requests()) {
      if (r.path.rfind("/api/v1/sites/info_notif/nvr/mid/", 0) == 0 &&
          e2e::JsonBody(r.body).value("status_nvr", -9) == 1) {
        return true;
      }
    }
    return false;
  }

  support::TempDir root_;
  std::filesystem::path agentDir_;
  support::StandIns standIns_;
  std::unique_ptr<sitesim::Site> site_;
  std::unique_ptr<e2e::Child> agent_;
};

TEST_F(ClusterAgentTest, TakesCommandsOnEitherNodeAndItsWillReachesTheOtherNode) {
  agent_ = e2e::StartAgent(agentDir_);
  const int node = AgentNode(90s);
  ASSERT_GE(node, 0) << "the agent did not connect to the cluster";
  const int other = 1 - node;
  NodeObserver observer(g_cluster->uri(other), "cluster-observer-1");
  // Its status record and its answers reach a listener on the other node.
  ASSERT_TRUE(observer.WaitFor(e2e::PubTopic(), "\"all_data\"", 60s)) << "no all_data on the other node";
  ASSERT_TRUE(e2e::Eventually([&] { return NvrUpReported(); }, 90s)) << "the recorder was never reported up";
  size_t from = observer.Count();
  observer.Publish(e2e::CmdTopic(), "get_nvr_info");
  EXPECT_TRUE(observer.WaitFor(e2e::PubTopic(), "\"get_nvr_info\"", 60s, from))
      << "a command sent through node " << other + 1 << " was not answered";

  from = observer.Count();
  agent_->Kill(SIGKILL);
  EXPECT_TRUE(observer.WaitFor(e2e::kWillTopic, std::string("offline#") + e2e::kMachineId, 30s, from))
      << "the killed agent's will did not reach node " << other + 1;
}

TEST_F(ClusterAgentTest, MovesToTheOtherNodeWhenItsNodeStopsAndAnswersCommandsThere) {
  agent_ = e2e::StartAgent(agentDir_);
  const int node = AgentNode(90s);
  ASSERT_GE(node, 0) << "the agent did not connect to the cluster";
  const int other = 1 - node;
  ASSERT_TRUE(e2e::Eventually([&] { return NvrUpReported(); }, 90s)) << "the recorder was never reported up";
  // A few simulated sites on both nodes go through the same stop.
  auto o = FleetOn(10);
  o.backoff.max = 10s;
  fleetsim::Fleet fleet(o);
  ASSERT_TRUE(fleet.Start(60s));
  ASSERT_TRUE(fleet.WaitAllUp(60s));
  NodeObserver observer(g_cluster->uri(other), "cluster-observer-2");

  const auto stopAt = std::chrono::steady_clock::now();
  g_cluster->StopNode(node);
  // The agent's first retry is a second after the loss and tries the other node at once.
  EXPECT_TRUE(e2e::Eventually([&] { return connectedNode(agent_->pid(), g_cluster->port()) == other; }, 60s))
      << "the agent did not move to node " << other + 1;
  std::cout << "agent on node " << other + 1 << " after "
            << std::chrono::duration<double>(std::chrono::steady_clock::now() - stopAt).count() << " s\n";
  ASSERT_TRUE(fleet.WaitAllUp(60s)) << "simulated sites did not all come back";
  for (const auto& v : fleet.Sites()) {
    EXPECT_EQ(v.server, other);
  }
  std::vector<int> all(10);
  for (int i = 0; i < 10; ++i) {
    all[static_cast<size_t>(i)] = i;
  }
  EXPECT_EQ(fleet.ProbeSites(all, 30s).answered, 10) << "commands to the sites after they were back";

  // Back means subscribed again, which follows the connection by a moment the agent does not log (a reconnection
  // within a minute of the first connection is counted into one log line): the command is sent until it is
  // answered, 11 s apart, since the agent takes the same word only once in 10 s. The one sent after that is
  // answered too.
  bool back = false;
  const auto backBy = std::chrono::steady_clock::now() + 90s;
  while (!back && std::chrono::steady_clock::now() < backBy) {
    const size_t from = observer.Count();
    observer.Publish(e2e::CmdTopic(), "get_nvr_info");
    back = observer.WaitFor(e2e::PubTopic(), "\"get_nvr_info\"", 11s, from);
  }
  ASSERT_TRUE(back) << "no command answered on node " << other + 1 << " after the move\n"
                    << g_cluster->LogTail(other, 12000);
  std::this_thread::sleep_for(11s);
  const size_t from = observer.Count();
  observer.Publish(e2e::CmdTopic(), "get_nvr_info");
  EXPECT_TRUE(observer.WaitFor(e2e::PubTopic(), "\"get_nvr_info\"", 60s, from))
      << "a command after the agent was back on node " << other + 1 << " went unanswered";
  fleet.Stop();
}

}  // namespace
