// The RabbitMQ cluster fixture.
#include "support/rabbitmq.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/spawn.h"

namespace support {
namespace {

using namespace std::chrono_literals;

sockaddr_in addressOf(const std::string& address, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1) {
    throw std::runtime_error("not an IPv4 address: " + address);
  }
  return a;
}

bool canBind(const std::string& address, int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return false;
  }
  const auto a = addressOf(address, port);
  const bool ok = ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// A port that binds on every given address, below the ephemeral range: a port of that range could be taken as
// the source port of some outgoing connection between this choice and the node's bind (the Erlang nodes make
// many), which the node reports as a port in use.
int pickPort(const std::vector<std::string>& addresses) {
  static std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int> dist(20000, 32000);
  for (int attempt = 0; attempt < 500; ++attempt) {
    const int port = dist(rng);
    bool free = true;
    for (const auto& a : addresses) {
      free = free && canBind(a, port);
    }
    if (free) {
      return port;
    }
  }
  throw std::runtime_error("no free port for the cluster");
}

std::string tail(const std::filesystem::path& p, size_t bytes) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  const std::string all = s.str();
  return all.size() > bytes ? all.substr(all.size() - bytes) : all;
}

// Starts argv in a process group of its own, output into `out`, with `env` added to (and replacing) ours.
pid_t spawnGroup(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                 const std::filesystem::path& cwd, const std::filesystem::path& out) {
  std::string error;
  const pid_t pid = Spawn(SpawnPlan{.argv = argv, .env = env, .cwd = cwd, .output = out}, &error);
  if (pid < 0) {
    throw std::runtime_error(error);
  }
  return pid;
}

// Ends a process group: `sig` to its leader, then SIGKILL to the whole group after `grace`; reaps the leader.
void endGroup(pid_t pgid, int sig, std::chrono::seconds grace) {
  if (pgid <= 0) {
    return;
  }
  ::kill(pgid, sig);
  const auto deadline = std::chrono::steady_clock::now() + grace;
  int status = 0;
  while (::waitpid(pgid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(-pgid, SIGKILL);
      ::waitpid(pgid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  // Whatever of the group outlived its leader (the VM's port helpers).
  ::kill(-pgid, SIGKILL);
}

}  // namespace

bool CanConnectTo(const std::string& address, int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return false;
  }
  const auto a = addressOf(address, port);
  const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

RabbitCluster::RabbitCluster(RabbitOptions options) : options_(std::move(options)) {
  if (options_.nodes < 1 || options_.nodes > 9) {
    throw std::runtime_error("a cluster has 1 to 9 nodes");
  }
  std::vector<std::string> addresses;
  for (int i = 0; i < options_.nodes; ++i) {
    addresses.push_back(host(i));
  }
  port_ = pickPort(addresses);
  epmdPort_ = pickPort({"127.0.0.1"});
  for (int i = 0; i < options_.nodes; ++i) {
    Node n;
    n.name = "rabbit" + std::to_string(i + 1) + "@localhost";
    do {
      n.distPort = pickPort({"127.0.0.1"});
    } while (n.distPort == port_ || n.distPort == epmdPort_);
    nodes_.push_back(n);
  }

  // The nodes of one cluster share the distribution cookie, read from $HOME.
  const auto cookie = dir_ / ".erlang.cookie";
  std::string secret;
  std::mt19937 rng(std::random_device{}());
  for (int i = 0; i < 20; ++i) {
    secret += static_cast<char>('A' + rng() % 26);
  }
  WriteFile(cookie, secret);
  ::chmod(cookie.c_str(), 0400);
  WriteFile(dir_ / "rabbitmq-env.conf", "");

  for (int i = 0; i < options_.nodes; ++i) {
    const auto nodeDir = dir_ / ("node" + std::to_string(i + 1));
    std::filesystem::create_directories(nodeDir);
    std::ostringstream conf;
    conf << "listeners.tcp = none\n"
         << "mqtt.listeners.tcp.default = " << host(i) << ":" << port_ << "\n"
         << "default_user = " << options_.user << "\n"
         << "default_pass = " << options_.password << "\n"
         << "mqtt.default_user = " << options_.user << "\n"
         << "mqtt.default_pass = " << options_.password << "\n"
         << "mqtt.allow_anonymous = true\n"
         << "loopback_users = none\n";
    if (i > 0) {
      conf << "cluster_formation.peer_discovery_backend = classic_config\n"
           << "cluster_formation.classic_config.nodes.1 = " << nodes_[0].name << "\n";
    }
    conf << options_.extraConfig << "\n";
    WriteFile(nodeDir / "rabbitmq.conf", conf.str());
    WriteFile(nodeDir / "enabled_plugins", "[rabbitmq_mqtt].\n");
  }

  try {
    // An epmd of our own: a daemon one would outlive the nodes.
    epmd_ = spawnGroup({"/usr/bin/epmd", "-port", std::to_string(epmdPort_), "-address", "127.0.0.1"},
                       {"ERL_EPMD_PORT=" + std::to_string(epmdPort_)}, dir_.path(), dir_ / "epmd.out");
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!CanConnectTo("127.0.0.1", epmdPort_)) {
      if (std::chrono::steady_clock::now() > deadline) {
        throw std::runtime_error("epmd did not start: " + tail(dir_ / "epmd.out", 2000));
      }
      std::this_thread::sleep_for(20ms);
    }
    // The first node alone, then the joiners: started together, two nodes can both wait for ever for the
    // leader of the MQTT plugin's client-id registry ("leader not known").
    startNode(0);
    waitNode(0);
    for (int i = 1; i < options_.nodes; ++i) {
      startNode(i);
    }
    for (int i = 1; i < options_.nodes; ++i) {
      waitNode(i);
    }
  } catch (...) {
    stopAll();
    throw;
  }
}

RabbitCluster::~RabbitCluster() { stopAll(); }

std::string RabbitCluster::host(int i) const { return "127.0.0." + std::to_string(i + 1); }

std::string RabbitCluster::uri(int i) const { return "tcp://" + host(i) + ":" + std::to_string(port_); }

std::string RabbitCluster::hostPortList() const {
  std::string out;
  for (int i = 0; i < nodes(); ++i) {
    out += (i > 0 ? "," : "") + host(i) + ":" + std::to_string(port_);
  }
  return out;
}

void RabbitCluster::startNode(int i) {
  auto& n = nodes_[static_cast<size_t>(i)];
  if (n.pgid > 0) {
    return;
  }
  const auto nodeDir = dir_ / ("node" + std::to_string(i + 1));
  // Distribution on loopback only; the rest as the start script would choose, under this folder.
  const std::vector<std::string> env = {
      "HOME=" + dir_.path().string(),
      "ERL_EPMD_PORT=" + std::to_string(epmdPort_),
      "ERL_CRASH_DUMP=" + (nodeDir / "erl_crash.dump").string(),
      "RABBITMQ_NODENAME=" + n.name,
      "RABBITMQ_DIST_PORT=" + std::to_string(n.distPort),
      "RABBITMQ_MNESIA_BASE=" + (nodeDir / "mnesia").string(),
      "RABBITMQ_LOG_BASE=" + (nodeDir / "log").string(),
      "RABBITMQ_CONFIG_FILE=" + (nodeDir / "rabbitmq.conf").string(),
      "RABBITMQ_ADVANCED_CONFIG_FILE=" + (nodeDir / "advanced.config").string(),
      "RABBITMQ_CONF_ENV_FILE=" + (dir_ / "rabbitmq-env.conf").string(),
      "RABBITMQ_ENABLED_PLUGINS_FILE=" + (nodeDir / "enabled_plugins").string(),
      "RABBITMQ_SERVER_ADDITIONAL_ERL_ARGS=-kernel inet_dist_use_interface {127,0,0,1}",
  };
  n.pgid = spawnGroup({"/usr/lib/rabbitmq/bin/rabbitmq-server"}, env, nodeDir, nodeDir / "output.txt");
}

void RabbitCluster::waitNode(int i) {
  auto& n = nodes_[static_cast<size_t>(i)];
  const auto deadline = std::chrono::steady_clock::now() + options_.startTimeout;
  while (!CanConnectTo(host(i), port_)) {
    int status = 0;
    if (n.pgid > 0 && ::waitpid(n.pgid, &status, WNOHANG) == n.pgid) {
      ::kill(-n.pgid, SIGKILL);
      n.pgid = -1;
      throw std::runtime_error(n.name + " ended at start:\n" + LogTail(i));
    }
    if (std::chrono::steady_clock::now() > deadline) {
      throw std::runtime_error(n.name + " did not accept MQTT in time:\n" + LogTail(i));
    }
    std::this_thread::sleep_for(100ms);
  }
}

void RabbitCluster::StartNode(int i) {
  startNode(i);
  waitNode(i);
}

void RabbitCluster::StopNode(int i) {
  auto& n = nodes_[static_cast<size_t>(i)];
  endGroup(n.pgid, SIGTERM, 30s);
  n.pgid = -1;
}

void RabbitCluster::KillNode(int i) {
  auto& n = nodes_[static_cast<size_t>(i)];
  if (n.pgid > 0) {
    ::kill(-n.pgid, SIGKILL);
  }
  endGroup(n.pgid, SIGKILL, 5s);
  n.pgid = -1;
}

void RabbitCluster::stopAll() {
  // The joiners first: a first node stopped before them would make them wait for it while stopping.
  for (int i = nodes() - 1; i >= 0; --i) {
    StopNode(i);
  }
  endGroup(epmd_, SIGTERM, 5s);
  epmd_ = -1;
}

std::string RabbitCluster::LogTail(int i, size_t bytes) const {
  const auto nodeDir = dir_ / ("node" + std::to_string(i + 1));
  return tail(nodeDir / "output.txt", bytes / 2) + "\n-- log --\n" +
         tail(nodeDir / "log" / (nodes_[static_cast<size_t>(i)].name + ".log"), bytes / 2);
}

}  // namespace support
