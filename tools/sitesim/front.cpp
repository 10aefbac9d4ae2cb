// The TCP front door of a simulated device.
#include "front.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>

#include "support/net.h"

namespace sitesim {
namespace {

// Relays loopback TCP connections to servers behind a port that can be closed and opened again. An
// accept thread gives each client its own worker, which peeks at the first bytes to pick a target,
// connects there and copies bytes until one end closes. The set of open sockets lets Down cut a
// transfer from outside: shutdown wakes the worker, and the worker itself closes the descriptors.
// One mutex guards that set, the worker list and the listening socket; threads are joined with it
// released, because both kinds of thread take it.
int connectTo(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return -1;
  }
  const sockaddr_in a = support::LoopbackAddress(port);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Copies bytes both ways until either side closes or fails.
void pump(int a, int b) {
  char buf[16384];
  for (;;) {
    pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    const int n = ::poll(p, 2, 1000);
    if (n < 0 && errno != EINTR) {
      return;
    }
    for (int i = 0; i < 2; ++i) {
      // A hangup or error also goes on to recv, which hands over bytes still queued before it
      // reports the end.
      if ((p[i].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) == 0) {
        continue;
      }
      const int from = i == 0 ? a : b;
      const int to = i == 0 ? b : a;
      const ssize_t r = ::recv(from, buf, sizeof buf, 0);
      if (r <= 0) {
        return;
      }
      for (ssize_t off = 0; off < r;) {
        const ssize_t w = ::send(to, buf + off, static_cast<size_t>(r - off), MSG_NOSIGNAL);
        if (w <= 0) {
          return;
        }
        off += w;
      }
    }
  }
}

}  // namespace

TcpFront::TcpFront(int targetPort, int rtspPort) : targetPort_(targetPort), rtspPort_(rtspPort) {
  if (!listen()) {
    throw std::runtime_error("front door: cannot listen on loopback");
  }
}

TcpFront::~TcpFront() {
  // Down shuts the sockets first, so workers blocked on an idle connection return and the joins
  // below can finish.
  Down();
  std::list<Worker> workers;
  {
    std::lock_guard lock(mu_);
    workers.swap(workers_);
  }
  workers.clear();  // joins
}

bool TcpFront::listen() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return false;
  }
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // port_ is 0 the first time, so the kernel picks a free port; getsockname reads it back, and
  // later calls bind that same number.
  sockaddr_in a = support::LoopbackAddress(port_);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    return false;
  }
  std::lock_guard lock(mu_);
  port_ = ntohs(a.sin_port);
  listenFd_ = fd;
  acceptor_ = std::jthread([this, fd](std::stop_token st) { acceptLoop(st, fd); });
  return true;
}

void TcpFront::Down() {
  std::jthread acceptor;
  {
    std::lock_guard lock(mu_);
    // Moved out so the join happens without mu_: the accept thread may be waiting for that mutex
    // to register a client.
    acceptor = std::move(acceptor_);
    for (const int fd : open_) {
      ::shutdown(fd, SHUT_RDWR);
    }
  }
  if (acceptor.joinable()) {
    acceptor.request_stop();
    acceptor.join();
  }
  std::lock_guard lock(mu_);
  if (listenFd_ >= 0) {
    ::close(listenFd_);
    listenFd_ = -1;
  }
}

bool TcpFront::Up() {
  if (IsUp()) {
    return true;
  }
  return listen();
}

bool TcpFront::IsUp() const {
  std::lock_guard lock(mu_);
  return listenFd_ >= 0;
}

void TcpFront::acceptLoop(std::stop_token stop, int fd) {
  while (!stop.stop_requested()) {
    pollfd p{fd, POLLIN, 0};
    // The 100 ms limit bounds how long a stop request goes unnoticed.
    if (::poll(&p, 1, 100) <= 0) {
      continue;
    }
    const int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      continue;
    }
    const int one = 1;
    ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    reap();
    auto done = std::make_shared<std::atomic<bool>>(false);
    // Held until the worker is in the list; the socket is in open_ before its thread starts, so
    // the worker's erase cannot come before the insert.
    std::lock_guard lock(mu_);
    open_.insert(client);
    workers_.push_back(Worker{done, std::jthread([this, client, done] {
                                forward(client);
                                done->store(true);
                              })});
  }
}

void TcpFront::reap() {
  std::list<Worker> ended;
  {
    std::lock_guard lock(mu_);
    for (auto it = workers_.begin(); it != workers_.end();) {
      if (it->done->load()) {
        // The iterator steps on before its node moves to the other list.
        ended.splice(ended.end(), workers_, it++);
      } else {
        ++it;
      }
    }
  }
  ended.clear();  // joins outside the lock
}

// The first line of a connection decides where it goes: "... RTSP/1.0" to the camera server, everything else
// (HTTP, a TLS hello) to the recorder's web service. Nothing is consumed: the bytes are only peeked at.
int TcpFront::chooseTarget(int client) const {
  if (rtspPort_ == 0) {
    return targetPort_;
  }
  char buf[2048];
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{client, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) {
      continue;
    }
    const ssize_t n = ::recv(client, buf, sizeof buf, MSG_PEEK);
    if (n <= 0) {
      return -1;
    }
    if (static_cast<unsigned char>(buf[0]) == 0x16) {
      return targetPort_;  // TLS
    }
    const std::string head(buf, static_cast<size_t>(n));
    const size_t eol = head.find("\r\n");
    if (eol != std::string::npos || head.size() == sizeof buf) {
      return head.substr(0, eol).find(" RTSP/") != std::string::npos ? rtspPort_ : targetPort_;
    }
    // A partial first line: wait for more before deciding.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return targetPort_;
}

void TcpFront::forward(int client) {
  const int target = chooseTarget(client);
  const int peer = target > 0 ? connectTo(target) : -1;
  if (peer >= 0) {
    {
      std::lock_guard lock(mu_);
      open_.insert(peer);
    }
    pump(client, peer);
  }
  std::lock_guard lock(mu_);
  // Erased and closed under one lock, so Down never shuts a descriptor number that the kernel has
  // already given to another socket.
  open_.erase(client);
  ::close(client);
  if (peer >= 0) {
    open_.erase(peer);
    ::close(peer);
  }
}

}  // namespace sitesim
