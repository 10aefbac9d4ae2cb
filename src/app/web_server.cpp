// The console's HTTP server: listening sockets, connection caps, idle closing and the worker pool.
#include "app/web_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <thread>

#include "helpers/fd.h"
#include "helpers/log.h"
#include "helpers/peer_text.h"
#include "helpers/thread_name.h"

namespace app::web {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kBacklog = 64;
constexpr size_t kReadChunk = 4096;
// Accepts in one round of the listening loop, so that a flood cannot starve the idle connections' turn.
constexpr int kAcceptsPerRound = 64;
// How long accepting pauses when the process is out of descriptors (the pending connections wait in the backlog).
constexpr auto kAcceptPause = std::chrono::milliseconds(200);
// At most one log line per this period about refused connections (with the count since the last one).
constexpr auto kRefusalLogPeriod = std::chrono::seconds(60);

constexpr std::string_view kBusyAnswer =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 42\r\n"
    "Connection: close\r\n\r\nToo many connections. Try again shortly.\r\n";

// The text form of an address; an IPv4-mapped IPv6 address as its IPv4 form.
std::string AddressText(const sockaddr_storage& ss, int* port) {
  char text[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(ss);
    ::inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);
    *port = ntohs(in.sin_port);
  } else if (ss.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(ss);
    if (IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr)) {
      ::inet_ntop(AF_INET, &in6.sin6_addr.s6_addr[12], text, sizeof text);
    } else {
      ::inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text);
    }
    *port = ntohs(in6.sin6_port);
  }
  return text;
}

int Millis(Clock::duration d) {
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
  return static_cast<int>(std::clamp<long long>(ms, 0, 60 * 60 * 1000));
}

void Signal(int efd) {
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(efd, &one, sizeof one);
}

}  // namespace

std::string ClientKey(std::string_view address) {
  const std::string text(address);
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    return text;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) != 1) {
    return text;
  }
  char out[INET6_ADDRSTRLEN] = {};
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    ::inet_ntop(AF_INET, &v6.s6_addr[12], out, sizeof out);
    return out;
  }
  std::fill(std::begin(v6.s6_addr) + 8, std::end(v6.s6_addr), 0);
  ::inet_ntop(AF_INET6, &v6, out, sizeof out);
  return std::string(out) + "/64";
}

// ---- Connections ----

namespace {

enum class ConnState { kIdle, kReady, kBusy };

struct Conn {
  helpers::UniqueFd fd;
  std::string client;  // ClientKey of the peer
  std::string remoteAddr;
  int remotePort = 0;
  std::string localAddr;
  int localPort = 0;
  ConnState state = ConnState::kIdle;
  Clock::time_point idleSince;  // when it began to wait for a request
  size_t served = 0;            // requests answered on it
  bool closeAfter = false;      // the answer asked to close the connection
  // Bytes read from the socket and not yet consumed (the rest of a pipelined request).
  std::string buffer;
  size_t bufferPos = 0;
  size_t Buffered() const { return buffer.size() - bufferPos; }
};

// The connection a worker is serving, for the post-routing hook.
thread_local Conn* tServing = nullptr;

// One request's view of a connection for httplib: reads through the connection's buffer, every wait bounded by
// the request's deadlines and cut short by Stop().
class ConnStream final : public httplib::Stream {
 public:
  ConnStream(Conn& c, int stopFd, const ServerLimits& limits)
      : c_(c),
        stopFd_(stopFd),
        limits_(limits),
        readDeadline_(Clock::now() + limits.requestTimeout),
        readBudget_(limits.maxRequestBytes) {}

  bool is_readable() const override { return c_.Buffered() > 0 || Wait(POLLIN, readDeadline_); }
  bool is_writable() const override { return Wait(POLLOUT, WriteDeadline()); }

  ssize_t read(char* ptr, size_t size) override {
    if (size == 0) {
      return 0;
    }
    if (c_.Buffered() == 0 && !Fill()) {
      return failedEof_ ? 0 : -1;
    }
    const size_t n = std::min({size, c_.Buffered(), readBudget_});
    if (n == 0) {
      return -1;  // the request is larger than a console request can be
    }
    std::memcpy(ptr, c_.buffer.data() + c_.bufferPos, n);
    c_.bufferPos += n;
    readBudget_ -= n;
    if (c_.bufferPos == c_.buffer.size()) {
      c_.buffer.clear();
      c_.bufferPos = 0;
    }
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!writeStarted_) {
      writeStarted_ = true;
      writeEnd_ = Clock::now() + limits_.responseTimeout;
    }
    size_t done = 0;
    while (done < size) {
      const ssize_t n = ::send(c_.fd.get(), ptr + done, size - done, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        done += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && Wait(POLLOUT, WriteDeadline())) {
        continue;
      }
      return -1;
    }
    return static_cast<ssize_t>(size);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = c_.remoteAddr;
    port = c_.remotePort;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip = c_.localAddr;
    port = c_.localPort;
  }
  socket_t socket() const override { return c_.fd.get(); }

 private:
  Clock::time_point WriteDeadline() const {
    const auto stall = Clock::now() + limits_.stallTimeout;
    return writeStarted_ ? std::min(stall, writeEnd_) : stall;
  }

  // Waits until the socket is ready for `events`, the deadline passes or the server stops.
  bool Wait(short events, Clock::time_point deadline) const {
    for (;;) {
      const auto now = Clock::now();
      if (now >= deadline) {
        return false;
      }
      pollfd fds[2] = {{c_.fd.get(), events, 0}, {stopFd_, POLLIN, 0}};
      const int rc = ::poll(fds, 2, Millis(deadline - now));
      if (rc < 0 && errno == EINTR) {
        continue;
      }
      if (rc <= 0 || fds[1].revents != 0) {
        return false;
      }
      return (fds[0].revents & (events | POLLHUP | POLLERR)) != 0;
    }
  }

  // Reads what the socket holds into the connection's buffer; false at end of stream, error or time-out.
  bool Fill() {
    char chunk[kReadChunk];
    for (;;) {
      const ssize_t n = ::recv(c_.fd.get(), chunk, sizeof chunk, MSG_DONTWAIT);
      if (n > 0) {
        c_.buffer.append(chunk, static_cast<size_t>(n));
        return true;
      }
      if (n == 0) {
        failedEof_ = true;
        return false;
      }
      if (errno == EINTR) {
        continue;
      }
      if ((errno != EAGAIN && errno != EWOULDBLOCK) || !Wait(POLLIN, readDeadline_)) {
        return false;
      }
    }
  }

  Conn& c_;
  const int stopFd_;
  const ServerLimits& limits_;
  const Clock::time_point readDeadline_;
  size_t readBudget_;
  bool writeStarted_ = false;
  Clock::time_point writeEnd_{};
  bool failedEof_ = false;
};

struct Listener {
  helpers::UniqueFd fd;
  std::string description;
};

// Opens a listening socket on the numeric address `host`; the IPv6 wildcard may be dual-stack. None with `error`.
helpers::UniqueFd OpenListener(const std::string& host, int port, bool dualStack, int* boundPort, std::string& error) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
    error = host + ": " + ::gai_strerror(rc);
    return {};
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> info(found, ::freeaddrinfo);
  helpers::UniqueFd sock(::socket(info->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  const int fd = sock.get();
  if (fd < 0) {
    error = "socket: " + std::string(std::strerror(errno));
    return {};
  }
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (info->ai_family == AF_INET6) {
    const int v6only = dualStack ? 0 : 1;
    if (::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only) != 0) {
      error = "IPV6_V6ONLY: " + std::string(std::strerror(errno));
      return {};
    }
  }
  if (::bind(fd, info->ai_addr, info->ai_addrlen) != 0 || ::listen(fd, kBacklog) != 0) {
    error = "bind " + host + " port " + service + ": " + std::strerror(errno);
    return {};
  }
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  AddressText(ss, boundPort);
  return sock;
}

}  // namespace

// ---- The server ----

struct ConsoleServer::Impl {
  ConsoleServer& server;
  const ServerLimits limits;
  const helpers::UniqueFd stopFdOwned;  // readable once Stop() was called; never drained
  const helpers::UniqueFd wakeFdOwned;  // wakes the listening loop; drained by it
  const int stopFd;
  const int wakeFd;
  std::vector<Listener> listeners;
  int port = 0;

  mutable std::mutex mu;
  std::condition_variable workAvailable;
  bool stopping = false;                       // guarded by mu
  std::map<int, std::unique_ptr<Conn>> conns;  // every open connection by descriptor; guarded by mu
  std::map<std::string, size_t> perClient;     // open connections per ClientKey; guarded by mu
  std::deque<Conn*> ready;                     // connections with a request waiting for a worker; guarded by mu
  struct Worker {
    std::thread thread;
    bool done = false;  // guarded by mu
  };
  std::list<Worker> workers;           // guarded by mu
  size_t liveWorkers = 0;              // guarded by mu
  size_t waitingWorkers = 0;           // guarded by mu
  Stats stats;                         // guarded by mu (open and workers are filled in when read)
  size_t refusedUnlogged = 0;          // guarded by mu
  Clock::time_point lastRefusalLog{};  // guarded by mu

  Clock::time_point acceptPausedUntil{};  // listening thread only

  Impl(ConsoleServer& s, ServerLimits l)
      : server(s),
        limits(l),
        stopFdOwned(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
        wakeFdOwned(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
        stopFd(stopFdOwned.get()),
        wakeFd(wakeFdOwned.get()) {}

  // mu held.
  void CloseLocked(Conn* c) {
    if (auto it = perClient.find(c->client); it != perClient.end() && --it->second == 0) {
      perClient.erase(it);
    }
    conns.erase(c->fd.get());  // the connection closes its socket
  }

  // Queues a connection with a request for a worker, starting one when none waits. mu held.
  void HandOverLocked(Conn* c) {
    c->state = ConnState::kReady;
    ready.push_back(c);
    if (waitingWorkers < ready.size() && liveWorkers < std::max<size_t>(limits.maxWorkers, 1)) {
      auto& w = workers.emplace_back();
      ++liveWorkers;
      w.thread = std::thread([this, &w] { WorkerLoop(w); });
    }
    workAvailable.notify_one();
  }

  // The answer to a connection above a cap; the caller drops the connection, which closes it.
  void RefuseLocked(int fd, const std::string& client, std::string_view why) {
    [[maybe_unused]] const ssize_t n = ::send(fd, kBusyAnswer.data(), kBusyAnswer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    ++stats.refused;
    ++refusedUnlogged;
    const auto now = Clock::now();
    if (lastRefusalLog == Clock::time_point{} || now - lastRefusalLog >= kRefusalLogPeriod) {
      QLOGF("web console: refused {} connection(s), the last from {}: {}", refusedUnlogged, helpers::PeerText(client),
            why);
      refusedUnlogged = 0;
      lastRefusalLog = now;
    }
  }

  void Admit(int fd, const sockaddr_storage& peer) {
    auto c = std::make_unique<Conn>();
    c->fd.reset(fd);
    c->remoteAddr = AddressText(peer, &c->remotePort);
    c->client = ClientKey(c->remoteAddr);
    sockaddr_storage local{};
    socklen_t len = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
      c->localAddr = AddressText(local, &c->localPort);
    }
    c->idleSince = Clock::now();

    std::lock_guard lock(mu);
    if (perClient[c->client] >= limits.maxPerClient) {
      RefuseLocked(fd, c->client, "too many connections from that client");
      if (perClient[c->client] == 0) {
        perClient.erase(c->client);
      }
      return;
    }
    if (conns.size() >= limits.maxConnections) {
      // Make room by closing the connection that has waited longest for a request; refuse when every one is busy.
      Conn* oldest = nullptr;
      for (auto& [cfd, other] : conns) {
        if (other->state == ConnState::kIdle && (oldest == nullptr || other->idleSince < oldest->idleSince)) {
          oldest = other.get();
        }
      }
      if (oldest == nullptr) {
        RefuseLocked(fd, c->client, "too many connections");
        if (perClient[c->client] == 0) {
          perClient.erase(c->client);
        }
        return;
      }
      ++stats.evicted;
      CloseLocked(oldest);
    }
    ++perClient[c->client];
    conns.emplace(fd, std::move(c));
  }

  void AcceptFrom(int lfd) {
    for (int i = 0; i < kAcceptsPerRound; ++i) {
      sockaddr_storage peer{};
      socklen_t len = sizeof peer;
      const int fd = ::accept4(lfd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd >= 0) {
        Admit(fd, peer);
        continue;
      }
      if (errno == EINTR || errno == ECONNABORTED) {
        continue;
      }
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        if (Clock::now() >= acceptPausedUntil) {
          QLOG("web console: accept:", std::strerror(errno));
        }
        acceptPausedUntil = Clock::now() + kAcceptPause;
      }
      return;
    }
  }

  void ListenLoop() {
    std::vector<pollfd> fds;
    std::vector<int> idleFds;
    for (;;) {
      fds.clear();
      idleFds.clear();
      fds.push_back({wakeFd, POLLIN, 0});
      const auto now = Clock::now();
      const bool accepting = now >= acceptPausedUntil;
      if (accepting) {
        for (const auto& l : listeners) {
          fds.push_back({l.fd.get(), POLLIN, 0});
        }
      }
      const size_t firstIdle = fds.size();
      auto next = accepting ? now + std::chrono::hours(1) : acceptPausedUntil;
      {
        std::lock_guard lock(mu);
        if (stopping) {
          break;
        }
        for (auto it = conns.begin(); it != conns.end();) {
          Conn* c = (it++)->second.get();
          if (c->state != ConnState::kIdle) {
            continue;
          }
          const auto deadline = c->idleSince + limits.idleTimeout;
          if (deadline <= now) {
            ++stats.timedOut;
            CloseLocked(c);
            continue;
          }
          next = std::min(next, deadline);
          fds.push_back({c->fd.get(), POLLIN, 0});
          idleFds.push_back(c->fd.get());
        }
      }
      const int rc = ::poll(fds.data(), fds.size(), Millis(next - now));
      if (rc < 0 && errno != EINTR) {
        QLOG("web console: poll:", std::strerror(errno));
        std::this_thread::sleep_for(kAcceptPause);
        continue;
      }
      if (rc <= 0) {
        ReapWorkers();
        continue;
      }
      if (fds[0].revents != 0) {
        uint64_t drained = 0;
        [[maybe_unused]] const ssize_t n = ::read(wakeFd, &drained, sizeof drained);
      }
      {
        std::lock_guard lock(mu);
        for (size_t i = firstIdle; i < fds.size(); ++i) {
          if (fds[i].revents == 0) {
            continue;
          }
          const auto it = conns.find(idleFds[i - firstIdle]);
          if (it == conns.end() || it->second->state != ConnState::kIdle) {
            continue;  // evicted meanwhile
          }
          Conn* c = it->second.get();
          char probe = 0;
          const ssize_t n = ::recv(c->fd.get(), &probe, 1, MSG_PEEK | MSG_DONTWAIT);
          if (n > 0) {
            HandOverLocked(c);
          } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            CloseLocked(c);  // the client went away
          }
        }
      }
      if (accepting) {
        for (size_t i = 1; i < firstIdle; ++i) {
          if (fds[i].revents != 0) {
            AcceptFrom(fds[i].fd);
          }
        }
      }
      ReapWorkers();
    }
  }

  // Joins workers that ended for lack of work.
  void ReapWorkers() {
    std::list<Worker> ended;
    {
      std::lock_guard lock(mu);
      for (auto it = workers.begin(); it != workers.end();) {
        auto next = std::next(it);
        if (it->done) {
          ended.splice(ended.end(), workers, it);
        }
        it = next;
      }
    }
    for (auto& w : ended) {
      w.thread.join();
    }
  }

  void WorkerLoop(Worker& self) {
    helpers::NameThisThread("qv-web-w");
    std::unique_lock lock(mu);
    for (;;) {
      ++waitingWorkers;
      const bool work = workAvailable.wait_for(lock, limits.workerIdle, [this] { return stopping || !ready.empty(); });
      --waitingWorkers;
      if (stopping || !work) {
        break;
      }
      Conn* c = ready.front();
      ready.pop_front();
      c->state = ConnState::kBusy;
      lock.unlock();
      const bool keep = ServeOne(*c);
      lock.lock();
      if (!keep || stopping) {
        CloseLocked(c);
        continue;
      }
      if (c->Buffered() > 0) {
        HandOverLocked(c);  // the next request is already here
        continue;
      }
      c->state = ConnState::kIdle;
      c->idleSince = Clock::now();
      Signal(wakeFd);
    }
    --liveWorkers;
    self.done = true;
    Signal(wakeFd);
  }

  // Reads and answers one request; whether the connection stays open for another.
  bool ServeOne(Conn& c) {
    ConnStream stream(c, stopFd, limits);
    const bool last = c.served + 1 >= limits.keepAliveRequests;
    bool closed = false;
    c.closeAfter = false;
    tServing = &c;
    bool ok = false;
    try {
      ok = server.process_request(stream, last, closed, nullptr);
    } catch (const std::exception& e) {
      QLOG("web console: request failed:", helpers::PeerText(e.what()));
    }
    tServing = nullptr;
    ++c.served;
    return ok && !closed && !last && !c.closeAfter;
  }
};

ConsoleServer::ConsoleServer(ServerLimits limits) : impl_(std::make_unique<Impl>(*this, limits)) {
  set_keep_alive_timeout(std::max<time_t>(
      1, static_cast<time_t>(std::chrono::duration_cast<std::chrono::seconds>(limits.idleTimeout).count())));
  set_keep_alive_max_count(std::max<size_t>(limits.keepAliveRequests, 1));
  // An answer that says "Connection: close" (a body left unread, a refused upload) ends its connection.
  set_post_routing_handler([](const httplib::Request&, httplib::Response& res) {
    if (tServing != nullptr && res.get_header_value("Connection") == "close") {
      tServing->closeAfter = true;
    }
  });
}

ConsoleServer::~ConsoleServer() { Stop(); }

std::string ConsoleServer::Listen(const std::string& host, int port) {
  std::string error;
  int bound = 0;
  helpers::UniqueFd fd = OpenListener(host, port, false, &bound, error);
  if (!fd.valid()) {
    return error;
  }
  const bool v6 = host.find(':') != std::string::npos;
  impl_->listeners.push_back({std::move(fd), (v6 ? "[" + host + "]" : host) + ":" + std::to_string(bound)});
  impl_->port = bound;
  return {};
}

std::string ConsoleServer::ListenAllInterfaces(int port) {
  std::string v6error;
  int bound = 0;
  if (helpers::UniqueFd fd = OpenListener("::", port, true, &bound, v6error); fd.valid()) {
    impl_->listeners.push_back({std::move(fd), "[::]:" + std::to_string(bound) + " (IPv6 and IPv4)"});
    impl_->port = bound;
    return {};
  }
  std::string v4error;
  if (helpers::UniqueFd fd = OpenListener("0.0.0.0", port, false, &bound, v4error); fd.valid()) {
    impl_->listeners.push_back(
        {std::move(fd), "0.0.0.0:" + std::to_string(bound) + " (IPv4 only; IPv6: " + v6error + ")"});
    impl_->port = bound;
    return {};
  }
  return v6error + "; " + v4error;
}

int ConsoleServer::port() const { return impl_->port; }

std::string ConsoleServer::Describe() const {
  std::string out;
  for (const auto& l : impl_->listeners) {
    out += (out.empty() ? "" : ", ") + l.description;
  }
  return out;
}

bool ConsoleServer::Serve() {
  if (impl_->listeners.empty() || impl_->stopFd < 0 || impl_->wakeFd < 0) {
    return false;
  }
  helpers::NameThisThread("qv-web");
  impl_->ListenLoop();
  // Stopping: no accepts; workers end at their next wait; what is left open is closed.
  {
    std::lock_guard lock(impl_->mu);
    impl_->workAvailable.notify_all();
  }
  std::list<Impl::Worker> all;
  {
    std::lock_guard lock(impl_->mu);
    all.splice(all.end(), impl_->workers);
  }
  for (auto& w : all) {
    w.thread.join();
  }
  std::lock_guard lock(impl_->mu);
  impl_->ready.clear();
  while (!impl_->conns.empty()) {
    impl_->CloseLocked(impl_->conns.begin()->second.get());
  }
  impl_->listeners.clear();  // closes them
  return true;
}

void ConsoleServer::Stop() {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->stopping) {
      return;
    }
    impl_->stopping = true;
    impl_->workAvailable.notify_all();
  }
  Signal(impl_->stopFd);
  Signal(impl_->wakeFd);
}

ConsoleServer::Stats ConsoleServer::GetStats() const {
  std::lock_guard lock(impl_->mu);
  Stats s = impl_->stats;
  s.open = impl_->conns.size();
  s.workers = impl_->liveWorkers;
  return s;
}

}  // namespace app::web
