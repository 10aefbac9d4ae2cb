// The console's server under connection floods and slow clients: the caps on open connections (overall and per
// client), idle connections closed, slow requests cut off, pipelined requests, IPv6, and a worker pool that stays
// small and named. Clients are raw loopback sockets from several 127.0.0.0/8 source addresses.
#include "app/web_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "app/webserve.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "web_client.h"
#include "web_console_fixture.h"

namespace {

using namespace std::chrono_literals;
using webtest::Reply;

// A raw client connection, closed with the object.
class Socket {
 public:
  // Connects to 127.0.0.1:port (or `server` when given) from `source` (a loopback address; any when empty).
  Socket(int port, const std::string& source = {}, const std::string& server = "127.0.0.1") {
    const bool v6 = server.find(':') != std::string::npos;
    fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
      return;
    }
    if (!source.empty()) {
      sockaddr_in from{};
      from.sin_family = AF_INET;
      ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
      ::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from);
    }
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    int rc = -1;
    if (v6) {
      sockaddr_in6 to{};
      to.sin6_family = AF_INET6;
      to.sin6_port = htons(static_cast<uint16_t>(port));
      ::inet_pton(AF_INET6, server.c_str(), &to.sin6_addr);
      rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to);
    } else {
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(static_cast<uint16_t>(port));
      ::inet_pton(AF_INET, server.c_str(), &to.sin_addr);
      rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    if (rc != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Socket() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  Socket(Socket&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}

  bool ok() const { return fd_ >= 0; }
  bool Send(const std::string& text) const {
    return ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
  }
  // Reads until the server closes the connection or `limit` passes; `closed` tells which.
  std::string ReadUntilClosed(std::chrono::milliseconds limit, bool* closed = nullptr) const {
    std::string out;
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
        if (closed != nullptr) {
          *closed = false;
        }
        return out;
      }
      char buf[4096];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        if (closed != nullptr) {
          *closed = true;
        }
        return out;
      }
      out.append(buf, static_cast<size_t>(n));
    }
  }
  // Whether the server has closed the connection (waits up to `limit` for it).
  bool ClosedWithin(std::chrono::milliseconds limit) const {
    bool closed = false;
    ReadUntilClosed(limit, &closed);
    return closed;
  }

 private:
  int fd_ = -1;
};

// Threads of this process with the given name.
int ThreadsNamed(const std::string& name) {
  int n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string comm = support::ReadFile(task.path() / "comm");
    while (!comm.empty() && comm.back() == '\n') {
      comm.pop_back();
    }
    n += comm == name ? 1 : 0;
  }
  return n;
}

const std::string kGetLogin = "GET /login HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

class WebServerTest : public webtest::ConsoleTest {
 protected:
  void StartLimited(const app::web::ServerLimits& limits, const std::string& host = "127.0.0.1") {
    app::WebOptions options;
    options.loginPause = 0ms;
    options.limits = limits;
    StartWith(options, host);
  }
};

TEST(WebServerClientKeyTest, CountsIPv4AddressesAndIPv6Networks) {
  const struct {
    const char* address;
    const char* key;
  } cases[] = {
      {"192.0.2.10", "192.0.2.10"},
      {"::ffff:192.0.2.10", "192.0.2.10"},
      {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
      {"2001:db8:1:2::9", "2001:db8:1:2::/64"},
      {"2001:db8:1:3::9", "2001:db8:1:3::/64"},
      {"::1", "::/64"},
      {"not an address", "not an address"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(app::web::ClientKey(c.address), c.key) << c.address;
  }
}

TEST_F(WebServerTest, ConnectionsAboveTheCapsAreRefusedAndIdleOnesMakeRoom) {
  app::web::ServerLimits limits;
  limits.maxConnections = 6;
  limits.maxPerClient = 3;
  limits.idleTimeout = 60s;  // nothing times out during this test
  StartLimited(limits);
  const int port = server_->port();

  // Three idle connections from one client are held; its fourth is answered 503 and closed.
  std::vector<Socket> first;
  for (int i = 0; i < 3; ++i) {
    first.emplace_back(port, "127.0.0.1");
    ASSERT_TRUE(first.back().ok());
  }
  ASSERT_TRUE(support::WaitUntil([&] { return server_->Stats().open == 3; }));
  Socket fourth(port, "127.0.0.1");
  bool closed = false;
  EXPECT_NE(fourth.ReadUntilClosed(30s, &closed).find("HTTP/1.1 503 "), std::string::npos);
  EXPECT_TRUE(closed);

  // Another client still gets in, up to the overall cap.
  std::vector<Socket> second;
  for (int i = 0; i < 3; ++i) {
    second.emplace_back(port, "127.0.0.2");
  }
  ASSERT_TRUE(support::WaitUntil([&] { return server_->Stats().open == 6; }));
  EXPECT_FALSE(first[0].ClosedWithin(50ms));

  // At the overall cap a new client is served: the connection that has waited longest for a request makes room.
  const Reply r = webtest::Client(port, "127.0.0.1", "127.0.0.3").Get("/login");
  EXPECT_EQ(r.status, 200) << r.error;
  EXPECT_TRUE(first[0].ClosedWithin(30s));
  EXPECT_FALSE(second[2].ClosedWithin(50ms));
  const auto stats = server_->Stats();
  EXPECT_LE(stats.open, 6u);
  EXPECT_EQ(stats.refused, 1u);
  EXPECT_GE(stats.evicted, 1u);

  // Once the idle ones close, the first client is served again.
  first.clear();
  second.clear();
  EXPECT_EQ(client().Get("/login").status, 200);
}

TEST_F(WebServerTest, SilentAndSlowClientsAreCutOff) {
  app::web::ServerLimits limits;
  limits.idleTimeout = 300ms;
  limits.requestTimeout = 500ms;
  StartLimited(limits);
  const int port = server_->port();

  // Connected and silent: closed.
  Socket silent(port);
  // Half a request, then nothing: closed once the request's time is up.
  Socket slow(port);
  ASSERT_TRUE(slow.Send("GET /login HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: "));
  // One request answered, then silent on the kept-alive connection: closed too.
  Socket kept(port);
  ASSERT_TRUE(kept.Send(kGetLogin));
  bool closed = false;
  const std::string answer = kept.ReadUntilClosed(30s, &closed);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << answer.substr(0, 200);
  EXPECT_TRUE(closed);
  EXPECT_TRUE(silent.ClosedWithin(30s));
  EXPECT_TRUE(slow.ClosedWithin(30s));
  EXPECT_TRUE(support::WaitUntil([&] { return server_->Stats().open == 0; }));
  EXPECT_GE(server_->Stats().timedOut, 2u);
  EXPECT_EQ(client().Get("/login").status, 200);
}

TEST_F(WebServerTest, PipelinedAndOversizedRequests) {
  Start();
  const int port = server_->port();
  // Two requests in one write: both answered, in order, on the one connection.
  Socket pipelined(port);
  ASSERT_TRUE(pipelined.Send(kGetLogin + "GET /nothing HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
  const std::string both = pipelined.ReadUntilClosed(30s);
  const size_t second = both.find("HTTP/1.1 404 ");
  EXPECT_TRUE(both.starts_with("HTTP/1.1 200 ")) << both.substr(0, 200);
  EXPECT_NE(second, std::string::npos);

  // A header line that never ends is cut off at the request's byte cap, not read into memory without end.
  Socket endless(port);
  ASSERT_TRUE(endless.Send("GET /login HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Long: "));
  const std::string chunk(64 * 1024, 'a');
  bool sent = true;
  for (int i = 0; i < 64 && sent; ++i) {
    sent = endless.Send(chunk);
  }
  EXPECT_TRUE(endless.ClosedWithin(30s));

  // A body too large to read is refused and its connection closed, so that its bytes are never taken for the next
  // request.
  Socket large(port);
  char size[32];
  std::snprintf(size, sizeof size, "%x\r\n", 300 * 1024);
  ASSERT_TRUE(
      large.Send("POST /login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded"
                 "\r\nTransfer-Encoding: chunked\r\n\r\n" +
                 std::string(size) + std::string(300 * 1024, 'a') +
                 "\r\n0\r\n\r\nGET /login HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  bool closed = false;
  const std::string refused = large.ReadUntilClosed(30s, &closed);
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 413 ")) << refused.substr(0, 200);
  EXPECT_EQ(refused.find("HTTP/1.1 200 "), std::string::npos);
  EXPECT_TRUE(closed);
  EXPECT_EQ(client().Get("/login").status, 200);
}

TEST_F(WebServerTest, ServesOverIPv6Loopback) {
  StartLimited({}, "::1");
  const Reply r = client().Get("/login");
  EXPECT_EQ(r.status, 200) << r.error;
  EXPECT_NE(r.body.find("Setup Login Credentials"), std::string::npos);
}

TEST_F(WebServerTest, TheWorkerPoolStaysSmallAndNamedAndEmptiesWhenIdle) {
  app::web::ServerLimits limits;
  limits.maxWorkers = 2;
  limits.maxPerClient = 64;
  limits.workerIdle = 200ms;
  StartLimited(limits);
  EXPECT_TRUE(support::WaitUntil([] { return ThreadsNamed("qv-web") == 1; }));
  EXPECT_EQ(ThreadsNamed("qv-web-w"), 0) << "no worker before the first request";

  std::vector<std::thread> clients;
  std::atomic<int> answered{0};
  std::atomic<int> mostWorkers{0};
  for (int i = 0; i < 20; ++i) {
    clients.emplace_back([&] {
      answered += client().Get("/login").status == 200 ? 1 : 0;
      mostWorkers = std::max(mostWorkers.load(), ThreadsNamed("qv-web-w"));
    });
  }
  for (auto& t : clients) {
    t.join();
  }
  EXPECT_EQ(answered, 20);
  EXPECT_GE(mostWorkers, 1);
  EXPECT_LE(mostWorkers, 2);
  EXPECT_TRUE(support::WaitUntil([&] { return server_->Stats().workers == 0 && ThreadsNamed("qv-web-w") == 0; }));
  EXPECT_EQ(client().Get("/login").status, 200);
  server_->Stop();
  EXPECT_EQ(ThreadsNamed("qv-web"), 0);
  EXPECT_EQ(ThreadsNamed("qv-web-w"), 0);
}

// A flood of idle connections from one client costs the console no more than its cap in descriptors; the console
// keeps answering other clients, and the flooding client once its connections are gone. (The agent-wide figure,
// 2,000 connections against the real agent, is an end-to-end test.)
TEST_F(WebServerTest, AFloodOfIdleConnectionsIsHeldToTheCap) {
  app::web::ServerLimits limits;
  limits.idleTimeout = 10min;  // the flood's connections stay until the client closes them
  StartLimited(limits);
  constexpr size_t kFlood = 300;
  std::vector<Socket> flood;
  for (size_t i = 0; i < kFlood; ++i) {
    flood.emplace_back(server_->port(), "127.0.0.1");
  }
  EXPECT_TRUE(support::WaitUntil([&] { return server_->Stats().refused == kFlood - limits.maxPerClient; }))
      << server_->Stats().refused;
  EXPECT_EQ(server_->Stats().open, limits.maxPerClient);
  EXPECT_EQ(webtest::Client(server_->port(), "127.0.0.1", "127.0.0.2").Get("/login").status, 200);
  flood.clear();
  EXPECT_EQ(client().Get("/login").status, 200);
  EXPECT_TRUE(support::WaitUntil([&] { return server_->Stats().open == 0; }));
}

}  // namespace
