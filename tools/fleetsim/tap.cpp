// The traffic tap between real agents and the broker.
#include "tap.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <list>
#include <mutex>
#include <thread>

#include "helpers/thread_name.h"
#include "mqtt_wire.h"

namespace fleetsim {

// One thread relays bytes between agents and the broker and counts the MQTT packets in them as
// they pass. AddListener queues a listening socket and wakes that thread; for a connection
// accepted there the tap opens its own one to the broker and keeps both ends as a Pair. forward
// passes on what arrives at either end, after count has cut it into packets and CommandOf has
// named the publications. Packet and connection records are shared under mu and handed out as
// copies, while the pairs belong to the tap thread alone.
std::string CommandOf(std::string_view payload) {
  // Only the first 512 bytes are searched; a "cmd" member that starts further in is not found.
  const std::string_view head = payload.substr(0, 512);
  // A JSON record: its "cmd" member (the agent writes some records with a blank after the colon).
  const size_t at = head.find("\"cmd\":");
  if (at != std::string_view::npos) {
    const size_t quote = head.find_first_not_of(" \t", at + 6);
    if (quote != std::string_view::npos && head[quote] == '"') {
      const size_t end = head.find('"', quote + 1);
      if (end != std::string_view::npos) {
        return std::string(head.substr(quote + 1, end - quote - 1));
      }
    }
  }
  if (!head.empty() && head.front() != '{' && head.front() != '[') {
    // Plain text is named by what stands before its first '#', so "offline#f1ee75" gives
    // "offline". Without a '#' find() returns the largest size_t, and the minimum leaves at most
    // 40 characters.
    return std::string(head.substr(0, std::min(head.find('#'), size_t{40})));
  }
  return "";
}

namespace {

struct Pair;

// What an epoll event points to. The kernel keeps the bare address, so an Endpoint must not move
// while its descriptor is registered.
struct Endpoint {
  enum Kind { Listener, Down, Up, Wake } kind;
  Pair* pair = nullptr;
  int fd = -1;
  int agent = 0;
  int server = 0;
};

struct Pair {
  Endpoint down{Endpoint::Down};
  Endpoint up{Endpoint::Up};
  std::string downParse;  // agent -> broker bytes not yet cut into packets
  std::string upParse;    // broker -> agent
  size_t record = 0;      // index into the connection records
  bool closed = false;
};

int connectTo(const Server& s) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return -1;
  }
  // On Linux this limits connect() as well as later sends to 5 s. Both run on the tap's only
  // thread, so a broker that does not respond holds up every other connection for that long.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(s.port));
  ::inet_pton(AF_INET, s.host.c_str(), &a.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// send() may take only part of the data, so it is repeated for the rest. MSG_NOSIGNAL turns a
// broken connection into an error result instead of a SIGPIPE that would end the process. A send
// that times out also counts as failure.
bool sendAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    const ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
    if (w <= 0) {
      if (w < 0 && errno == EINTR) {
        continue;
      }
      return false;
    }
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

struct Tap::Impl {
  std::vector<Server> upstream;
  int ep = -1;
  Endpoint wake{Endpoint::Wake};
  std::mutex mu;
  std::vector<std::unique_ptr<Endpoint>> listeners;         // guarded by mu
  std::vector<std::unique_ptr<Endpoint>> pendingListeners;  // guarded by mu
  std::list<Pair> pairs;                                    // tap thread only
  std::vector<TapPacket> packets;                           // guarded by mu
  std::vector<TapConnection> connections;                   // guarded by mu
  std::jthread thread;

  void count(Pair& p, bool up, std::string& parse, const char* data, size_t n) {
    parse.append(data, n);
    size_t used = 0;
    // A packet gets the time at which its last bytes were read, not its first.
    const auto now = Clock::now();
    std::vector<TapPacket> found;
    for (;;) {
      bool bad = false;
      // The largest length MQTT can express is 268435455, one less than this limit, so only a
      // malformed length field sets `bad`.
      const auto pk = NextPacket(std::string_view(parse).substr(used), bad, 256u << 20);
      if (bad) {
        parse.clear();  // not MQTT: count nothing more on this direction
        used = 0;
        break;
      }
      if (!pk) {
        break;
      }
      used += pk->wireSize;
      TapPacket t;
      t.at = now;
      t.agent = p.down.agent;
      t.up = up;
      t.type = static_cast<uint8_t>(pk->type());
      t.bytes = static_cast<uint32_t>(pk->wireSize);
      // Gives nothing for other packet types, whose payload size, topic leaf and command stay at
      // their defaults.
      if (const auto pub = ParsePublish(*pk)) {
        t.payloadBytes = static_cast<uint32_t>(pub->payload.size());
        const size_t slash = pub->topic.rfind('/');
        t.topicLeaf = std::string(slash == std::string_view::npos ? pub->topic : pub->topic.substr(slash + 1));
        t.cmd = CommandOf(pub->payload);
      }
      found.push_back(std::move(t));
    }
    // Erased once, after the loop, because the views in pk point into parse. An incomplete packet
    // at the end stays for the next call.
    parse.erase(0, used);
    // The lock is held only to append the results, so a caller copying the records does not wait
    // for the parsing.
    std::lock_guard lock(mu);
    for (auto& t : found) {
      packets.push_back(std::move(t));
    }
  }

  void closePair(Pair& p) {
    if (p.closed) {
      return;
    }
    // The pair is only marked here and stays in the list, since another event of the same batch
    // may still point to one of its ends. run() removes it after the batch.
    p.closed = true;
    for (Endpoint* e : {&p.down, &p.up}) {
      if (e->fd >= 0) {
        ::epoll_ctl(ep, EPOLL_CTL_DEL, e->fd, nullptr);
        ::close(e->fd);
        e->fd = -1;
      }
    }
    std::lock_guard lock(mu);
    connections[p.record].closed = Clock::now();
  }

  void accept(Endpoint& l) {
    const int down = ::accept4(l.fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (down < 0) {
      return;
    }
    const int one = 1;
    ::setsockopt(down, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const int up = connectTo(upstream[static_cast<size_t>(l.server) % upstream.size()]);
    TapConnection rec;
    rec.opened = Clock::now();
    rec.agent = l.agent;
    rec.server = l.server;
    rec.upstreamOk = up >= 0;
    size_t index = 0;
    {
      std::lock_guard lock(mu);
      index = connections.size();
      connections.push_back(rec);
    }
    if (up < 0) {
      // The attempt stays on record with upstreamOk false and equal opening and closing times.
      rec.closed = rec.opened;
      std::lock_guard lock(mu);
      connections[index].closed = rec.opened;
      ::close(down);  // as a refused connection looks to the agent
      return;
    }
    // A std::list keeps its elements in place as it grows, so the back pointers and the addresses
    // given to epoll stay valid.
    auto& p = pairs.emplace_back();
    p.record = index;
    p.down.pair = p.up.pair = &p;
    p.down.fd = down;
    p.up.fd = up;
    p.down.agent = p.up.agent = l.agent;
    p.down.server = p.up.server = l.server;
    for (Endpoint* e : {&p.down, &p.up}) {
      epoll_event ev{};
      ev.events = EPOLLIN | EPOLLRDHUP;
      ev.data.ptr = e;
      ::epoll_ctl(ep, EPOLL_CTL_ADD, e->fd, &ev);
    }
  }

  void forward(Endpoint& from) {
    Pair& p = *from.pair;
    Endpoint& to = from.kind == Endpoint::Down ? p.up : p.down;
    char buf[65536];
    // The sockets are blocking ones, so without MSG_DONTWAIT a wake-up with nothing to read would
    // stall the whole tap.
    const ssize_t n = ::recv(from.fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      closePair(p);
      return;
    }
    if (n < 0) {
      return;
    }
    const bool up = from.kind == Endpoint::Down;
    // Counted before it is sent on, so a packet is already on record when its receiver can react
    // to it.
    count(p, up, up ? p.downParse : p.upParse, buf, static_cast<size_t>(n));
    if (!sendAll(to.fd, buf, static_cast<size_t>(n))) {
      closePair(p);
    }
  }

  void run(std::stop_token stop) {
    helpers::NameThisThread("qv-fs-tap");
    epoll_event evs[64];
    while (!stop.stop_requested()) {
      // A stop request does not wake epoll, so the timeout makes sure that an idle thread notices
      // it within about 100 ms.
      const int n = ::epoll_wait(ep, evs, 64, 100);
      for (int i = 0; i < n; ++i) {
        auto* e = static_cast<Endpoint*>(evs[i].data.ptr);
        if (e->kind == Endpoint::Wake) {
          uint64_t v = 0;
          // Reading resets the eventfd; otherwise epoll would report it again on every round.
          [[maybe_unused]] const ssize_t r = ::read(e->fd, &v, sizeof v);
          std::lock_guard lock(mu);
          for (auto& l : pendingListeners) {
            epoll_event ev{};
            ev.events = EPOLLIN;
            ev.data.ptr = l.get();
            ::epoll_ctl(ep, EPOLL_CTL_ADD, l->fd, &ev);
            // Moving the unique_ptr leaves the Endpoint where it is, so the address just given to
            // epoll remains right.
            listeners.push_back(std::move(l));
          }
          pendingListeners.clear();
        } else if (e->kind == Endpoint::Listener) {
          accept(*e);
        } else if (!e->pair->closed) {
          forward(*e);
        }
      }
      // Only now, with the batch finished, can no event refer to a closed pair any more.
      pairs.remove_if([](const Pair& p) { return p.closed; });
    }
    for (auto& p : pairs) {
      closePair(p);
    }
  }
};

Tap::Tap(std::vector<Server> upstream) : impl_(std::make_unique<Impl>()) {
  impl_->upstream = std::move(upstream);
  impl_->ep = ::epoll_create1(EPOLL_CLOEXEC);
  impl_->wake.fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = &impl_->wake;
  ::epoll_ctl(impl_->ep, EPOLL_CTL_ADD, impl_->wake.fd, &ev);
  // Started last, because run() uses the epoll descriptor and the wake endpoint at once.
  impl_->thread = std::jthread([this](std::stop_token st) { impl_->run(st); });
}

Tap::~Tap() {
  impl_->thread.request_stop();
  // Once the thread has ended nobody else uses the descriptors or the lists, so they can be closed
  // below without the lock.
  impl_->thread.join();
  for (auto& l : impl_->listeners) {
    ::close(l->fd);
  }
  for (auto& l : impl_->pendingListeners) {
    ::close(l->fd);
  }
  ::close(impl_->wake.fd);
  ::close(impl_->ep);
}

// Takes over fd, which the destructor closes. The tap thread registers it with epoll, so this may
// be called while the tap is running.
void Tap::AddListener(int fd, int agent, int server) {
  auto e = std::make_unique<Endpoint>(Endpoint{Endpoint::Listener});
  e->fd = fd;
  e->agent = agent;
  e->server = server;
  {
    std::lock_guard lock(impl_->mu);
    impl_->pendingListeners.push_back(std::move(e));
  }
  // Written after the listener is queued, so the woken thread is sure to find it.
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(impl_->wake.fd, &one, sizeof one);
}

std::vector<TapPacket> Tap::Packets() const {
  std::lock_guard lock(impl_->mu);
  return impl_->packets;
}

std::vector<TapConnection> Tap::Connections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->connections;
}

}  // namespace fleetsim
