// A real agent in a network namespace of its own, behind fleetsim's tap.
#include "agent_site.h"

#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "site.h"
#include "support/net.h"
#include "support/private_network.h"
#include "support/spawn.h"
#include "support/stand_ins.h"
#include "support/temp_dir.h"

namespace fleetsim {
namespace {

using namespace std::chrono_literals;

// Runs an agent in a private network namespace and steers it over a socket pair. The AgentSite
// constructor starts fleetsim again; AgentSiteMain in that child enters the namespace, opens the
// listeners, passes them up with sendFds(), builds the simulated site and starts the agent. The
// constructor blocks in receiveFds() until the listeners or an error text arrive. After that a
// Word() is one packet down and one packet back, until "quit" or the closing of the parent's end
// stops the child's loop.
constexpr int kControlFd = 3;
constexpr int kAgentPort = 1883;

int listenOn(int k) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  auto a = support::LoopbackAddress(kAgentPort);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK + static_cast<uint32_t>(k));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool sendFds(int sock, const std::vector<int>& fds) {
  // The descriptors travel beside this one byte of data. It also tells the receiver what came: 'L'
  // for listeners, where fail() sends 'E'.
  char data = 'L';
  iovec iov{&data, 1};
  std::vector<char> control(CMSG_SPACE(sizeof(int) * fds.size()));
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control.data();
  msg.msg_controllen = control.size();
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  // CMSG_LEN leaves out the trailing padding that CMSG_SPACE counts, so the receiver can work the
  // number of descriptors back from it.
  c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
  std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
  return ::sendmsg(sock, &msg, 0) == 1;
}

std::vector<int> receiveFds(int sock, size_t n, std::string& error) {
  char data = 0;
  iovec iov{&data, 1};
  std::vector<char> control(CMSG_SPACE(sizeof(int) * n));
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control.data();
  msg.msg_controllen = control.size();
  // The received descriptors are close-on-exec from the start, so programs spawned later do not
  // inherit the listeners.
  const ssize_t r = ::recvmsg(sock, &msg, MSG_CMSG_CLOEXEC);
  std::vector<int> out;
  if (r <= 0) {
    error = "the agent site ended at start";
    return out;
  }
  if (data != 'L') {
    // The child sent its error text instead.
    char buf[512];
    const ssize_t m = ::recv(sock, buf, sizeof buf, 0);
    error = m > 0 ? std::string(buf, static_cast<size_t>(m)) : "the agent site failed";
    return out;
  }
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
      // With two descriptors of four bytes each the data part is 8 bytes, so the count is 2. The
      // constructor compares it with the number it asked for.
      const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      out.resize(count);
      std::memcpy(out.data(), CMSG_DATA(c), sizeof(int) * count);
    }
  }
  return out;
}

// The search goes on behind the inserted text, so a `to` that contains `from` is not replaced
// again. `from` must not be empty: it would match at every position and the loop would not end.
std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

pid_t spawnAgent(const std::string& binary, const std::filesystem::path& workdir, const std::string& machineIdFile) {
  return support::Spawn(support::SpawnPlan{
      .argv = {binary},
      .env = {"QUORVEX_MACHINE_ID_FILE=" + machineIdFile, "QUORVEX_ROUTE_PROBE_ADDR=127.0.0.1"},
      .cwd = workdir,
      .output = workdir / "agent.out",
      .closes = {kControlFd},
  });
}

// The negative id signals the whole process group, so what the agent started in its group ends
// too. Setting the id to -1 makes a second call do nothing and lets "start-agent" spawn again.
void endGroup(pid_t& pgid) {
  if (pgid <= 0) {
    return;
  }
  ::kill(-pgid, SIGKILL);
  ::waitpid(pgid, nullptr, 0);
  pgid = -1;
}

void fail(const std::string& why) {
  // Two packets: the marker, then the text. The socket pair keeps packet boundaries, so
  // receiveFds() reads the text with a second recv.
  const char marker = 'E';
  [[maybe_unused]] ssize_t n = ::send(kControlFd, &marker, 1, MSG_NOSIGNAL);
  n = ::send(kControlFd, why.data(), why.size(), MSG_NOSIGNAL);
}

}  // namespace

int AgentSiteMain(int argc, char** argv) {
  AgentSiteOptions o;
  // Starts behind the program name and "agent-site" and takes name and value in pairs. Unknown
  // names are passed over with their value.
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string k = argv[i];
    const std::string v = argv[i + 1];
    if (k == "--agent") {
      o.agentBinary = v;
    } else if (k == "--dir") {
      o.dir = v;
    } else if (k == "--machine-id") {
      o.machineId = v;
    } else if (k == "--servers") {
      o.servers = std::atoi(v.c_str());
    } else if (k == "--server-setting") {
      o.serverSetting = v;
    } else if (k == "--family") {
      o.family = v;
    }
  }
  // First, while this process has one thread (a user namespace needs that).
  const std::string netError = support::EnterPrivateNetwork();
  if (!netError.empty()) {
    fail("no private network: " + netError);
    return 1;
  }
  std::vector<int> listeners;
  for (int k = 0; k < o.servers; ++k) {
    const int fd = listenOn(k);
    if (fd < 0) {
      fail("cannot listen on 127.0.0." + std::to_string(k + 1));
      return 1;
    }
    listeners.push_back(fd);
  }
  if (!sendFds(kControlFd, listeners)) {
    return 1;
  }
  // The parent now holds its own descriptors for the same sockets, so they go on listening, still
  // in this process's namespace.
  for (const int fd : listeners) {
    ::close(fd);
  }

  std::signal(SIGPIPE, SIG_IGN);
  const auto agentDir = o.dir / "agent";
  std::filesystem::create_directories(agentDir);
  sitesim::SiteOptions so;
  so.family = o.family;
  so.serialLink = o.dir / "ttyQUORVEX";
  so.cameras = false;
  std::unique_ptr<sitesim::Site> site;
  try {
    site = std::make_unique<sitesim::Site>(so);
  } catch (const std::exception& e) {
    // The parent has stopped waiting for a start error by now, so this goes to standard error,
    // which it directed to site.out.
    std::cerr << "agent-site: " << e.what() << "\n";
    return 1;
  }
  const std::string servers = replaceAll(replaceAll(o.serverSetting, "{1}", "127.0.0.1"), "{2}", "127.0.0.2");
  const std::string config =
      replaceAll(site->AgentConfig(kAgentPort), "  server: 127.0.0.1\n", "  server: " + servers + "\n");
  support::WriteFile(agentDir / "config.yml", config);
  ::chmod((agentDir / "config.yml").c_str(), 0600);
  support::WriteFile(o.dir / "machine-id", o.machineId + "\n");

  support::StandIns standIns;
  standIns.AddSystemPrograms();

  pid_t agent = spawnAgent(o.agentBinary, agentDir, (o.dir / "machine-id").string());

  char buf[512];
  for (;;) {
    // One packet is one whole word, so no framing is needed. Zero means that the parent closed its
    // end, which ends the site like "quit".
    const ssize_t n = ::recv(kControlFd, buf, sizeof buf, 0);
    if (n <= 0) {
      break;
    }
    const std::string word(buf, static_cast<size_t>(n));
    std::string answer;
    if (word == "quit") {
      break;
    } else if (word == "kill-agent") {
      endGroup(agent);
      answer = "agent killed";
    } else if (word == "start-agent") {
      if (agent <= 0) {
        agent = spawnAgent(o.agentBinary, agentDir, (o.dir / "machine-id").string());
      }
      answer = agent > 0 ? "agent started" : "agent did not start";
    } else if (word == "backend") {
      // Body and file sizes are added up: two requests with bodies of 100 and 50 bytes and one
      // file of 1000 bytes answer "2 1150".
      size_t bytes = 0;
      const auto requests = site->Backend().Requests();
      for (const auto& r : requests) {
        bytes += r.body.size();
        for (const auto& f : r.files) {
          bytes += f.size;
        }
      }
      answer = std::to_string(requests.size()) + " " + std::to_string(bytes);
    } else {
      answer = site->Word(word);
    }
    if (answer.empty()) {
      // An empty packet would read as zero bytes in Word(), the same as a child that is gone.
      answer = "?";
    }
    [[maybe_unused]] const ssize_t w = ::send(kControlFd, answer.data(), answer.size(), MSG_NOSIGNAL);
  }
  endGroup(agent);
  return 0;
}

AgentSite::AgentSite(const std::string& fleetsimExe, AgentSiteOptions options) : options_(std::move(options)) {
  int sv[2] = {-1, -1};
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) {
    throw std::runtime_error("socketpair failed");
  }
  std::filesystem::create_directories(options_.dir);
  std::vector<std::string> args = {fleetsimExe,
                                   "agent-site",
                                   "--agent",
                                   options_.agentBinary,
                                   "--dir",
                                   options_.dir.string(),
                                   "--machine-id",
                                   options_.machineId,
                                   "--servers",
                                   std::to_string(options_.servers),
                                   "--server-setting",
                                   options_.serverSetting,
                                   "--family",
                                   options_.family};
  // The child gets its end as descriptor 3. The parent closes its copy right after, or it would
  // not see the end of the stream when the child dies.
  pid_ = support::Spawn(
      support::SpawnPlan{.argv = args, .output = options_.dir / "site.out", .dups = {{sv[1], kControlFd}}});
  ::close(sv[1]);
  control_ = sv[0];
  if (pid_ < 0) {
    ::close(control_);
    throw std::runtime_error("cannot start the agent site");
  }
  std::string error;
  listeners_ = receiveFds(control_, static_cast<size_t>(options_.servers), error);
  if (listeners_.size() != static_cast<size_t>(options_.servers)) {
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    ::close(control_);
    throw std::runtime_error("agent site: " + (error.empty() ? "no listening sockets" : error));
  }
}

AgentSite::~AgentSite() {
  for (const int fd : listeners_) {
    ::close(fd);
  }
  if (control_ >= 0) {
    const std::string quit = "quit";
    [[maybe_unused]] const ssize_t w = ::send(control_, quit.data(), quit.size(), MSG_NOSIGNAL);
  }
  // Gives the child up to 250 * 20 ms = 5 s to end its agent and leave by itself before the group
  // is killed.
  for (int i = 0; i < 250 && ::waitpid(pid_, nullptr, WNOHANG) == 0; ++i) {
    std::this_thread::sleep_for(20ms);
  }
  ::kill(-pid_, SIGKILL);
  ::waitpid(pid_, nullptr, WNOHANG);
  if (control_ >= 0) {
    ::close(control_);
  }
}

std::vector<int> AgentSite::TakeListeners() {
  std::vector<int> out;
  // The swap empties the member, so the destructor does not close what the caller now owns, and a
  // second call returns nothing.
  out.swap(listeners_);
  return out;
}

std::string AgentSite::Word(const std::string& word) {
  if (::send(control_, word.data(), word.size(), MSG_NOSIGNAL) < 0) {
    return "";
  }
  // A child that does not answer within 20 s gives "" like one that is gone.
  timeval tv{20, 0};
  ::setsockopt(control_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char buf[1024];
  const ssize_t n = ::recv(control_, buf, sizeof buf, 0);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

std::string AgentSite::AgentOutputTail(size_t bytes) const {
  const std::string all = support::ReadFile(options_.dir / "agent" / "logs" / "all.log");
  // Cuts by bytes, so the tail may begin in the middle of a line.
  return all.size() > bytes ? all.substr(all.size() - bytes) : all;
}

}  // namespace fleetsim
