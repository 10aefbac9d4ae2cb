// The agent's web console from outside: served on port 8080 over IPv4 and IPv6, the one-time setup code in the
// journal and the owner-only file, the descriptor limit the agent takes at start, and a flood of 2,000 idle
// connections that leaves MQTT commands, the program log and the status record working (its figure is printed).
#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>

#include "site_fixture.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;

bool isAllData(const MqttMessage& m) { return !AllData(m).is_null(); }

// "soft hard" of the process's open-file limit, from /proc/PID/limits.
std::string FileLimits(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Max open files", 0) == 0) {
      std::istringstream fields(line.substr(14));
      std::string soft;
      std::string hard;
      fields >> soft >> hard;
      return soft + " " + hard;
    }
  }
  return {};
}

size_t OpenDescriptors(pid_t pid) {
  size_t n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

size_t Threads(pid_t pid) {
  size_t n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

// Opens `count` connections to 127.0.0.1:port without sending anything; returns the descriptors that connected.
std::vector<int> Flood(int port, size_t count) {
  std::vector<int> fds;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  constexpr size_t kBatch = 100;
  for (size_t done = 0; done < count; done += kBatch) {
    std::vector<pollfd> pending;
    for (size_t i = done; i < std::min(count, done + kBatch); ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (fd < 0) {
        break;
      }
      const int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
      if (rc == 0 || errno == EINPROGRESS) {
        pending.push_back({fd, POLLOUT, 0});
      } else {
        ::close(fd);
      }
    }
    const auto end = std::chrono::steady_clock::now() + 30s;
    size_t left = pending.size();
    while (left > 0 && std::chrono::steady_clock::now() < end) {
      if (::poll(pending.data(), pending.size(), 1000) < 0) {
        break;
      }
      left = 0;
      for (auto& p : pending) {
        if (p.fd >= 0 && p.revents != 0) {
          int err = 0;
          socklen_t len = sizeof err;
          ::getsockopt(p.fd, SOL_SOCKET, SO_ERROR, &err, &len);
          if (err == 0) {
            fds.push_back(p.fd);
          } else {
            ::close(p.fd);
          }
          p.fd = -1;  // poll ignores it from now on
        } else if (p.fd >= 0) {
          ++left;
        }
      }
    }
    for (auto& p : pending) {
      if (p.fd >= 0) {
        ::close(p.fd);
      }
    }
  }
  return fds;
}

int ConsoleStatus(const std::string& host, const std::string& path = "/login") {
  httplib::Client console(host, 8080);
  console.set_connection_timeout(5, 0);
  console.set_read_timeout(20, 0);
  const auto res = console.Get(path);
  return res ? res->status : 0;
}

class ConsoleSiteTest : public SiteTest {};

TEST_F(ConsoleSiteTest, ServedOverBothStacksWithASetupCodeAndBoundedUnderAFloodOfConnections) {
  // Started as systemd starts it: soft descriptor limit 1,024, a higher hard one.
  rlimit mine{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &mine), 0);
  if (mine.rlim_max < 4096) {
    GTEST_SKIP() << "needs a hard descriptor limit of at least 4,096";
  }
  rlimit agentStart = mine;
  agentStart.rlim_cur = 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &agentStart), 0);
  StartAgent();
  rlimit flooding = mine;
  flooding.rlim_cur = mine.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &flooding), 0);

  ASSERT_GE(observer_->WaitFor(isAllData, 60s), 0) << "no all_data record after start";
  const std::string limits = FileLimits(agent_->pid());
  EXPECT_EQ(limits, std::to_string(mine.rlim_max) + " " + std::to_string(mine.rlim_max));

  // Both stacks answer on port 8080 (inside this test's own network).
  ASSERT_TRUE(Eventually([] { return ConsoleStatus("127.0.0.1") == 200; }, 30s));
  EXPECT_EQ(ConsoleStatus("::1"), 200);

  // The setup code: in the journal (standard output), in an owner-only file, never in the program log.
  const std::regex printed("Web console setup code: ([0-9A-Z]{4}-[0-9A-Z]{4}-[0-9A-Z]{4})");
  std::smatch m;
  const std::string out = agent_->Output();
  ASSERT_TRUE(std::regex_search(out, m, printed)) << out;
  const std::string code = m[1].str();
  EXPECT_EQ(support::ReadFile(agentDir_ / "setup-code.txt"), code + "\n");
  struct stat st {};
  ASSERT_EQ(::stat((agentDir_ / "setup-code.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(AgentLog().find(code), std::string::npos);

  // The flood: 2,000 connections that never send a byte.
  const size_t logBefore = AgentLog().size();
  const size_t fdsBefore = OpenDescriptors(agent_->pid());
  const size_t threadsBefore = Threads(agent_->pid());
  std::vector<int> flood = Flood(8080, 2000);
  const size_t fdsDuring = OpenDescriptors(agent_->pid());
  const size_t threadsDuring = Threads(agent_->pid());
  std::cout << "[ figure ] " << flood.size() << " idle connections held open against port 8080: agent descriptors "
            << fdsBefore << " -> " << fdsDuring << ", threads " << threadsBefore << " -> " << threadsDuring
            << ", open-file limit " << limits << "\n";
  RecordProperty("flood_agent_descriptors", std::to_string(fdsDuring));
  EXPECT_LE(fdsDuring, fdsBefore + 64);

  // While it lasts: a command that reads the program log is answered, the log is written, all_data keeps coming,
  // and another client reaches the console.
  const size_t before = observer_->Count();
  observer_->Publish(CmdTopic(), "task_check_log#system");
  const int reply = observer_->WaitFor(
      [](const MqttMessage& msg) {
        return msg.topic == CmdTopic() && msg.payload.find("MQTT Connected") != std::string::npos;
      },
      60s, before);
  ASSERT_GE(reply, 0) << "no task_check_log reply during the flood";
  EXPECT_EQ(observer_->Messages()[static_cast<size_t>(reply)].payload.find("Error: task_check_log"), std::string::npos);
  EXPECT_GE(observer_->WaitFor(isAllData, 60s, before), 0) << "no all_data during the flood";
  // The refusals themselves are logged: the program log is still written.
  EXPECT_TRUE(Eventually([&] { return AgentLog().find("web console: refused", logBefore) != std::string::npos; }, 30s))
      << "the program log stopped";
  EXPECT_EQ(ConsoleStatus("::1"), 200) << "another client (over IPv6) is served during the flood";

  for (const int fd : flood) {
    ::close(fd);
  }
  EXPECT_TRUE(Eventually([] { return ConsoleStatus("127.0.0.1") == 200; }, 30s)) << "the console answers again";
  EXPECT_TRUE(Eventually([&] { return OpenDescriptors(agent_->pid()) <= fdsBefore + 2; }, 30s))
      << OpenDescriptors(agent_->pid()) << " descriptors after the flood, " << fdsBefore << " before";
}

}  // namespace
}  // namespace e2e
