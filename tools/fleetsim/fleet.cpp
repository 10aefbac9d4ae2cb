// The simulated fleet: shard threads with epoll and a timer heap, the site clients, the operator client.
#include "fleet.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <queue>
#include <stdexcept>
#include <thread>

#include "helpers/thread_name.h"
#include "mqtt_wire.h"

namespace fleetsim {

using namespace std::chrono_literals;

// Plays thousands of MQTT sites and one operator client over real sockets, with a few threads.
// Each shard thread owns a set of Conn objects and drives them from epoll events and a timer heap
// through connect, CONNACK, SUBACK and publishing; the operator has the last shard to itself.
// Payloads carry their send time, from which the operator's side works out latencies and probe
// round trips. Other threads do not touch a running Conn: they hand work over with post() and read
// copies kept under viewMu, eventMu and recvMu. Start() brings up the operator before the sites.
std::vector<Server> ParseServers(const std::string& text, int defaultPort) {
  std::vector<Server> out;
  size_t at = 0;
  while (at <= text.size()) {
    const size_t comma = text.find(',', at);
    std::string item = text.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
    at = comma == std::string::npos ? text.size() + 1 : comma + 1;
    item.erase(0, item.find_first_not_of(' '));
    // For an item of blanks only, the erase before has emptied it; npos + 1 is 0 here, so this
    // erase is harmless.
    item.erase(item.find_last_not_of(' ') + 1);
    if (item.rfind("tcp://", 0) == 0) {
      item.erase(0, 6);
    }
    if (item.empty()) {
      continue;
    }
    Server s;
    s.port = defaultPort;
    const size_t colon = item.rfind(':');
    if (colon != std::string::npos) {
      s.port = std::atoi(item.c_str() + colon + 1);
      item.erase(colon);
    }
    s.host = item;
    out.push_back(s);
  }
  return out;
}

// With jitter the wait is drawn evenly between the minimum and twice the delay, capped at the
// maximum: a minimum of 1 s and a delay of 4 s give 1 to 8 s. The maximum must not be below the
// minimum, or the distribution's range is invalid.
Millis BackoffWait(const Backoff& b, Millis delay, std::mt19937& rng) {
  if (!b.jitter) {
    return delay;
  }
  std::uniform_int_distribution<int64_t> d(b.min.count(), std::min(delay * 2, b.max).count());
  return Millis(d(rng));
}

// With a minimum of 1 s and a maximum of 10 s the delays run 1, 2, 4, 8, 10, 10.
Millis BackoffNext(const Backoff& b, Millis delay) { return std::min(delay * 2, b.max); }

const char* PhaseName(Phase p) {
  switch (p) {
    case Phase::Idle:
      return "idle";
    case Phase::Open:
      return "open";
    case Phase::Storm:
      return "storm";
  }
  return "?";
}

// Nearest rank, without interpolation: of four values, p = 50 gives rank 2 and so the second
// smallest, p = 95 gives rank 3.8, rounded up to the largest. Takes the vector by value because it
// sorts it.
double Percentile(std::vector<double> v, double p) {
  if (v.empty()) {
    return 0;
  }
  std::sort(v.begin(), v.end());
  const double rank = p / 100.0 * static_cast<double>(v.size());
  size_t i = rank <= 1 ? 0 : static_cast<size_t>(std::ceil(rank)) - 1;
  return v[std::min(i, v.size() - 1)];
}

namespace {

int64_t nanos(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// The marker every simulated payload carries: site, sequence, send time (steady clock, ns) and kind
// (P publication, R answer to a probe).
std::string marker(int site, uint32_t seq, int64_t sentNs, char kind) {
  // The longest possible marker has 49 characters, so it is not cut off.
  char buf[96];
  std::snprintf(buf, sizeof buf, "S%d Q%u T%" PRId64 " K%c", site, seq, sentNs, kind);
  return buf;
}

struct Marker {
  int site = -1;
  uint32_t seq = 0;
  int64_t sentNs = 0;
  char kind = 0;
};

bool parseMarker(std::string_view payload, Marker& m) {
  const size_t at = payload.find("\"sim\":\"S");
  if (at == std::string_view::npos) {
    return false;
  }
  // Skips the 8 characters up to and including the 'S', so that the text starts with the site
  // number. The copy gives sscanf the terminating zero that a string_view lacks.
  const std::string head(payload.substr(at + 8, 80));
  long long t = 0;
  if (std::sscanf(head.c_str(), "%d Q%u T%lld K%c", &m.site, &m.seq, &t, &m.kind) != 4) {
    return false;
  }
  m.sentNs = t;
  return true;
}

// A JSON text of `size` bytes (at least what the fields need) with the marker.
std::string payloadOf(const std::string& cmd, const std::string& mark, size_t size) {
  // Nothing is escaped here, so `cmd` and `mark` must not contain quotes or backslashes. With
  // "all_data" and the marker "S7 Q3 T1000 KP" this part has 48 characters; for a size of 100 the
  // padding is then 50, and the closing two make it exact.
  std::string p = "{\"cmd\":\"" + cmd + "\",\"sim\":\"" + mark + "\",\"pad\":\"";
  const size_t tail = 2;
  if (p.size() + tail < size) {
    p.append(size - p.size() - tail, 'x');
  }
  p += "\"}";
  return p;
}

// One client connection, used only by its shard's thread once that runs. It outlives its sockets:
// a reconnection reuses the object with a new fd and epoch.
struct Conn {
  // The states are passed in this order, and a failure or loss leads back to Waiting. Up is
  // reached with the SUBACK, not the CONNACK, so a site that is up can already be sent commands.
  enum State { Waiting, Connecting, AwaitConnack, AwaitSuback, Up };
  int site = -1;  // -1: the operator
  ConnectSpec spec;
  std::vector<std::pair<std::string, int>> subs;
  std::string pubTopic;
  State state = Waiting;
  int fd = -1;
  int pref = 0;     // server tried first
  int tried = 0;    // servers tried in this attempt
  int server = -1;  // server of the current attempt or connection
  // The back-off to use for the next wait, already doubled for the one after.
  Millis delay{0};
  TimePoint retryAt{};
  TimePoint deadline{};
  TimePoint lastSent{};
  TimePoint lastRecv{};
  TimePoint pingSentAt = TimePoint::max();  // a PINGREQ waiting for its answer
  TimePoint nextPublish = TimePoint::max();
  double publishInterval = 0;  // seconds, 0: never
  size_t publishBytes = 0;
  uint32_t pubSeq = 0;
  uint16_t nextId = 1;
  // Number of the newest heap entry of this connection; entries with a lower number are out of
  // date.
  uint64_t timerGen = 0;
  // Time of the entry now in the heap, so that arm() does not push the same time twice.
  TimePoint armedAt = TimePoint::max();
  std::string in;
  // Bytes the socket did not take yet. While it is not empty, EPOLLOUT is on and send() appends
  // here.
  std::string out;
  Phase phase = Phase::Idle;
  int connects = 0;
  uint64_t epoch = 0;  // one per socket: a packet handler that ended the connection is told apart by it
};

struct TimerEntry {
  TimePoint when;
  Conn* conn;
  uint64_t gen;
  // With std::greater this puts the earliest time on top of the priority queue.
  bool operator>(const TimerEntry& o) const { return when > o.when; }
};

}  // namespace

struct Fleet::Impl {
  // A thread with its own epoll set, timers and random numbers. Only `queue` is shared with other
  // threads; the rest needs no lock.
  struct Shard {
    int id = 0;
    int ep = -1;
    int wake = -1;
    std::vector<Conn*> conns;
    std::priority_queue<TimerEntry, std::vector<TimerEntry>, std::greater<>> timers;
    std::mutex qmu;
    std::vector<std::function<void()>> queue;  // guarded by qmu
    std::jthread thread;
    std::mt19937 rng;
  };

  explicit Impl(Fleet& f) : fleet(f), opts(f.options_) {}

  Fleet& fleet;
  const FleetOptions& opts;
  // Held by pointer because epoll events, heap entries and shards keep raw Conn pointers, which
  // must stay valid while this vector grows.
  std::vector<std::unique_ptr<Conn>> conns;    // sites, then the operator last
  std::vector<std::unique_ptr<Shard>> shards;  // site shards, then the operator's
  Conn* oper = nullptr;
  std::atomic<bool> jitter{false};
  std::atomic<bool> stopping{false};

  mutable std::mutex viewMu;
  std::vector<SiteView> views;  // guarded by viewMu
  bool operatorUp = false;      // guarded by viewMu
  mutable std::condition_variable viewCv;

  mutable std::mutex eventMu;
  std::vector<ConnEvent> events;  // guarded by eventMu

  mutable std::mutex recvMu;
  std::vector<std::pair<TimePoint, double>> latencies;   // guarded by recvMu: (received, ms)
  std::vector<int> wills;                                // guarded by recvMu
  std::map<uint32_t, std::pair<int, TimePoint>> probes;  // guarded by recvMu: seq -> (site, sent)
  std::map<uint32_t, double> answers;                    // guarded by recvMu: seq -> rtt ms
  uint32_t probeSeq = 0;                                 // guarded by recvMu
  std::condition_variable recvCv;

  std::atomic<uint64_t> sitePublishes{0}, sitePublishBytes{0}, siteReceived{0};
  std::atomic<uint64_t> operatorPublishes{0}, operatorReceived{0}, operatorReceivedBytes{0};

  // The operator's window words for the open sites: (due, site).
  std::priority_queue<std::pair<TimePoint, int>, std::vector<std::pair<TimePoint, int>>, std::greater<>> downDue;

  Shard& shardOf(const Conn& c) {
    return *shards[c.site < 0 ? shards.size() - 1 : static_cast<size_t>(c.site) % (shards.size() - 1)];
  }

  // Shards append in the order they get the lock, with times they took earlier, so the list is not
  // strictly sorted by time.
  void record(const Conn& c, ConnEvent::Kind k, TimePoint at) {
    std::lock_guard lock(eventMu);
    events.push_back(ConnEvent{at, c.site, k, c.server});
  }

  // Copies what other threads may see, since they must not read the Conn itself. It runs when a
  // connection comes up or starts to wait, not for the steps between. The notification comes after
  // the lock is released, so a woken waiter can take it at once.
  void updateView(const Conn& c) {
    {
      std::lock_guard lock(viewMu);
      if (c.site < 0) {
        operatorUp = c.state == Conn::Up;
      } else {
        auto& v = views[static_cast<size_t>(c.site)];
        v.up = c.state == Conn::Up;
        v.server = c.server;
        v.retryAt = c.retryAt;
        v.delay = c.delay;
        v.connects = c.connects;
        v.phase = c.phase;
      }
    }
    viewCv.notify_all();
  }

  // ---- timers ----

  TimePoint wakeOf(const Conn& c) const {
    switch (c.state) {
      case Conn::Waiting:
        return c.retryAt;
      case Conn::Connecting:
      case Conn::AwaitConnack:
      case Conn::AwaitSuback:
        return c.deadline;
      case Conn::Up: {
        const auto ka = std::chrono::seconds(opts.keepAliveSeconds);
        // While a ping is open only its answer's deadline counts. Otherwise the direction idle for
        // longer decides: with a keep-alive of 60 s, last sent at 10 s and last received at 40 s,
        // the wake-up is at 70 s.
        TimePoint w = c.pingSentAt != TimePoint::max() ? c.pingSentAt + ka : std::min(c.lastSent, c.lastRecv) + ka;
        w = std::min(w, c.nextPublish);
        // downDue has no lock: the constructor fills it before the threads start, and after that
        // only the operator's thread uses it.
        if (c.site < 0 && !downDue.empty()) {
          w = std::min(w, downDue.top().first);
        }
        return w;
      }
    }
    return TimePoint::max();
  }

  // The heap cannot remove an entry, so a changed time pushes a new one under a new generation and
  // run() drops the old one when it comes up. Posted work sends without calling this: it only
  // moves lastSent later, so the old entry wakes too early, finds nothing due and is armed again.
  void arm(Shard& s, Conn& c) {
    const TimePoint w = wakeOf(c);
    if (w == c.armedAt) {
      return;
    }
    c.armedAt = w;
    s.timers.push(TimerEntry{w, &c, ++c.timerGen});
  }

  // ---- sending ----

  void send(Shard& s, Conn& c, const std::string& bytes, TimePoint now) {
    if (c.fd < 0) {
      return;
    }
    c.lastSent = now;
    // Earlier bytes are still waiting. Writing past them would mix up the stream, so the new ones
    // join the end.
    if (!c.out.empty()) {
      c.out += bytes;
      return;
    }
    const ssize_t n = ::send(c.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n == static_cast<ssize_t>(bytes.size())) {
      return;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      return;  // the read side sees the broken connection
    }
    // Keeps the part not sent: if 60 of 100 bytes went out, bytes 60 to 99 stay; if the socket was
    // full, all 100. From here on flush() sends them when epoll reports room.
    c.out.assign(bytes, n > 0 ? static_cast<size_t>(n) : 0);
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT;
    ev.data.ptr = &c;
    ::epoll_ctl(s.ep, EPOLL_CTL_MOD, c.fd, &ev);
  }

  void flush(Shard& s, Conn& c) {
    while (!c.out.empty()) {
      const ssize_t n = ::send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n <= 0) {
        return;
      }
      c.out.erase(0, static_cast<size_t>(n));
    }
    // Drained, so EPOLLOUT goes off again. A socket is writable nearly all the time, and the loop
    // would otherwise wake without pause.
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = &c;
    ::epoll_ctl(s.ep, EPOLL_CTL_MOD, c.fd, &ev);
  }

  // ---- connection life ----

  void closeFd(Shard& s, Conn& c) {
    // Callers up the stack compare the epoch to learn that the socket they were working on is
    // gone.
    ++c.epoch;
    if (c.fd >= 0) {
      ::epoll_ctl(s.ep, EPOLL_CTL_DEL, c.fd, nullptr);
      ::close(c.fd);
      c.fd = -1;
    }
    // Half a packet left from the old socket would spoil the stream of the next one.
    c.in.clear();
    c.out.clear();
  }

  void startAttempt(Shard& s, Conn& c, TimePoint now) {
    const auto& servers = opts.servers;
    // Walks the list in a circle from the preferred server: of three servers with pref 2, the
    // order is 2, 0, 1.
    c.server = static_cast<int>((static_cast<size_t>(c.pref) + static_cast<size_t>(c.tried)) % servers.size());
    const Server& srv = servers[static_cast<size_t>(c.server)];
    record(c, ConnEvent::Attempt, now);
    c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (c.fd < 0) {
      attemptFailed(s, c, now);
      return;
    }
    const int one = 1;
    ::setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // The host has to be an IPv4 address in dotted form, since no name is looked up here.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(srv.port));
    ::inet_pton(AF_INET, srv.host.c_str(), &a.sin_addr);
    const int rc = ::connect(c.fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // On a non-blocking socket EINPROGRESS is the normal result; onWritable() learns the outcome
    // later.
    if (rc != 0 && errno != EINPROGRESS) {
      attemptFailed(s, c, now);
      return;
    }
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT;
    ev.data.ptr = &c;
    ::epoll_ctl(s.ep, EPOLL_CTL_ADD, c.fd, &ev);
    c.state = Conn::Connecting;
    // The connect, the CONNACK and the SUBACK each get 30 s of their own.
    c.deadline = now + 30s;
  }

  // One server of the attempt failed: the next one of the list at once, or the back-off when all have.
  void attemptFailed(Shard& s, Conn& c, TimePoint now) {
    closeFd(s, c);
    record(c, ConnEvent::Failed, now);
    // Calls startAttempt(), which may come back here at once. The recursion ends because `tried`
    // grows with each step and is bounded by the number of servers.
    if (c.tried + 1 < static_cast<int>(opts.servers.size()) && !stopping) {
      ++c.tried;
      startAttempt(s, c, now);
      return;
    }
    c.tried = 0;
    Backoff b = opts.backoff;
    b.jitter = jitter.load();
    // The wait uses the present delay, and only then is it doubled for the next round. Jitter is
    // read at this moment, so SetJitter() acts from the next back-off on.
    c.retryAt = now + BackoffWait(b, c.delay, s.rng);
    c.delay = BackoffNext(b, c.delay);
    c.state = Conn::Waiting;
    updateView(c);
  }

  void lost(Shard& s, Conn& c, TimePoint now) {
    closeFd(s, c);
    record(c, ConnEvent::Lost, now);
    // Stops the publishing while the site is down; connected() draws a new start time.
    c.nextPublish = TimePoint::max();
    c.tried = 0;
    Backoff b = opts.backoff;
    b.jitter = jitter.load();
    // A loss starts the back-off from the minimum, and even the first reconnection waits. With a
    // minimum of 1 s and no jitter the attempts follow after 1 s, then 2 s, then 4 s.
    c.delay = b.min;
    c.retryAt = now + BackoffWait(b, c.delay, s.rng);
    c.delay = BackoffNext(b, c.delay);
    c.state = Conn::Waiting;
    updateView(c);
  }

  void connected(Shard& s, Conn& c, TimePoint now) {
    c.state = Conn::Up;
    // A ping left open by the lost connection would otherwise count against this one.
    c.pingSentAt = TimePoint::max();
    c.delay = opts.backoff.min;
    // As the agent: after a loss the attempt starts with the next broker of the list, not the one that went away.
    c.pref = static_cast<int>((static_cast<size_t>(c.server) + 1) % opts.servers.size());
    c.tried = 0;
    ++c.connects;
    record(c, ConnEvent::Connected, now);
    if (c.site >= 0 && c.publishInterval > 0) {
      // The first publication falls at a random point of the interval, so that sites that connect
      // together do not publish together.
      std::uniform_real_distribution<double> phase(0, c.publishInterval);
      c.nextPublish = now + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(phase(s.rng)));
    }
    updateView(c);
  }

  // ---- reading ----

  void onPacket(Shard& s, Conn& c, const Packet& p, TimePoint now) {
    switch (static_cast<PacketType>(p.type())) {
      case PacketType::Connack:
        // A refusal by the broker is treated like an unreachable server: the attempt moves on to
        // the next one.
        if (c.state != Conn::AwaitConnack || ConnackCode(p) != 0) {
          attemptFailed(s, c, now);
          return;
        }
        send(s, c, EncodeSubscribe(c.nextId++, c.subs), now);
        c.state = Conn::AwaitSuback;
        c.deadline = now + 30s;
        return;
      case PacketType::Suback:
        if (c.state == Conn::AwaitSuback) {
          connected(s, c, now);
        }
        return;
      case PacketType::Publish: {
        const auto pub = ParsePublish(p);
        if (!pub) {
          return;
        }
        if (pub->qos == 1) {
          send(s, c, EncodePuback(pub->packetId), now);
        }
        if (c.site < 0) {
          onOperatorMessage(*pub, now);
        } else {
          onSiteMessage(s, c, *pub, now);
        }
        return;
      }
      default:
        return;  // PINGRESP, PUBACK: lastRecv is enough
    }
  }

  // Reads until the socket is empty, then takes whole packets from the buffer. A packet that is
  // still incomplete stays there for the next call.
  void onReadable(Shard& s, Conn& c, TimePoint batchStart) {
    TimePoint now = batchStart;
    char buf[16384];
    for (;;) {
      const ssize_t n = ::recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        c.in.append(buf, static_cast<size_t>(n));
        c.lastRecv = now;
        // Anything received proves the connection alive, so an open ping is settled by it, not
        // just by a PINGRESP.
        c.pingSentAt = TimePoint::max();
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        // Everything read so far had arrived by now (the batch's start may be older: a latency measured from it
        // could come out below zero).
        now = Clock::now();
        break;
      }
      // Closed by the broker or broken.
      if (c.state == Conn::Up) {
        lost(s, c, now);
      } else {
        attemptFailed(s, c, now);
      }
      return;
    }
    size_t used = 0;
    for (;;) {
      bool bad = false;
      const auto p = NextPacket(std::string_view(c.in).substr(used), bad);
      if (bad) {
        // After a malformed packet the start of the next one cannot be found, so the connection is
        // given up.
        c.state == Conn::Up ? lost(s, c, now) : attemptFailed(s, c, now);
        return;
      }
      if (!p) {
        break;
      }
      used += p->wireSize;
      const uint64_t epochBefore = c.epoch;
      onPacket(s, c, *p, now);
      // closeFd() has emptied c.in, so `used` no longer fits it and the erase below must not run.
      if (c.epoch != epochBefore) {
        return;  // the connection ended while handling the packet
      }
    }
    c.in.erase(0, used);
  }

  void onWritable(Shard& s, Conn& c, TimePoint now) {
    if (c.state == Conn::Connecting) {
      // Writable only says that the connect is over; SO_ERROR tells whether it worked.
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err != 0) {
        attemptFailed(s, c, now);
        return;
      }
      // EPOLLOUT goes off before the CONNECT is sent. The other way round, this would undo the
      // EPOLLOUT that send() sets when bytes are left over.
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.ptr = &c;
      ::epoll_ctl(s.ep, EPOLL_CTL_MOD, c.fd, &ev);
      c.state = Conn::AwaitConnack;
      c.deadline = now + 30s;
      c.lastRecv = now;
      send(s, c, EncodeConnect(c.spec), now);
      return;
    }
    flush(s, c);
  }

  // ---- behaviour ----

  void onSiteMessage(Shard& s, Conn& c, const PublishView& pub, TimePoint now) {
    ++siteReceived;
    const std::string_view text = pub.payload;
    if (text.rfind("fleetsim-probe#", 0) != 0) {
      return;  // window words and the like: the agent answers them by publishing more, which its phase plays
    }
    unsigned seq = 0;
    long long sent = 0;
    // "fleetsim-probe#" has 15 characters, so "fleetsim-probe#12#5000" gives seq 12 and sent 5000.
    if (std::sscanf(std::string(text.substr(15, 60)).c_str(), "%u#%lld", &seq, &sent) != 2) {
      return;
    }
    // The reply carries the probe's own send time, not the present one, so the operator gets the
    // round trip by subtracting it on arrival.
    const std::string reply = payloadOf("fleetsim-probe", marker(c.site, seq, sent, 'R'), opts.replyBytes);
    send(s, c, EncodePublish(c.pubTopic, reply, 0, 0), now);
    ++sitePublishes;
    sitePublishBytes += reply.size();
  }

  void onOperatorMessage(const PublishView& pub, TimePoint now) {
    ++operatorReceived;
    operatorReceivedBytes += pub.payload.size();
    // Wills are told apart by topic, since their payload has no marker. One that names no site of
    // this fleet is stored as -1, so it still counts.
    if (pub.topic == opts.willTopic) {
      const std::string text(pub.payload);
      int site = -1;
      if (text.rfind("offline#", 0) == 0) {
        site = siteOfMac(text.substr(8));
      }
      std::lock_guard lock(recvMu);
      wills.push_back(site);
      return;
    }
    Marker m;
    if (!parseMarker(pub.payload, m)) {
      return;
    }
    // For a publication this is the one-way time through the broker, for a probe's answer the
    // whole round trip.
    const double ms = static_cast<double>(nanos(now) - m.sentNs) / 1e6;
    std::lock_guard lock(recvMu);
    if (m.kind == 'P') {
      latencies.emplace_back(now, ms);
    } else if (m.kind == 'R' && probes.count(m.seq) != 0 && answers.count(m.seq) == 0) {
      answers[m.seq] = ms;
      recvCv.notify_all();
    }
  }

  int siteOfMac(const std::string& mac) const {
    // The reverse of MacOf(): the prefix, then 26 hex digits. Digits too large for the type
    // saturate in strtoll, fail the range check and give -1.
    if (mac.size() != 32 || mac.rfind("f1ee75", 0) != 0) {
      return -1;
    }
    const long long n = std::strtoll(mac.substr(6).c_str(), nullptr, 16);
    return n >= 0 && n < opts.sites ? static_cast<int>(n) : -1;
  }

  void onTimer(Shard& s, Conn& c, TimePoint now) {
    switch (c.state) {
      case Conn::Waiting:
        if (now >= c.retryAt && !stopping) {
          startAttempt(s, c, now);
        }
        return;
      case Conn::Connecting:
      case Conn::AwaitConnack:
      case Conn::AwaitSuback:
        if (now >= c.deadline) {
          attemptFailed(s, c, now);
        }
        return;
      case Conn::Up:
        break;
    }
    // Keep-alive as the agent's client keeps it: a PINGREQ when nothing was sent or received for the interval,
    // and the connection given up when its answer has not come within another interval.
    const auto ka = std::chrono::seconds(opts.keepAliveSeconds);
    // Checked before anything is published, so nothing more is written to a connection that has
    // gone silent.
    if (c.pingSentAt != TimePoint::max() && now >= c.pingSentAt + ka) {
      lost(s, c, now);
      return;
    }
    if (now >= c.nextPublish) {
      // Stamped just before it is sent, not at the loop pass's start.
      const std::string body =
          payloadOf("all_data", marker(c.site, ++c.pubSeq, nanos(Clock::now()), 'P'), c.publishBytes);
      send(s, c, EncodePublish(c.pubTopic, body, 0, 0), now);
      ++sitePublishes;
      sitePublishBytes += body.size();
      const auto step = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(c.publishInterval));
      // Keeps to the planned rhythm but does not make up a long delay: with a step of 10 s, a
      // publication planned for 100 s and sent at 125 s is followed by one more at once, then by
      // the next at 135 s.
      c.nextPublish = std::max(c.nextPublish + step, now);
    }
    if (c.site < 0) {
      while (!downDue.empty() && downDue.top().first <= now) {
        // Copied, because the entry is popped before its values are used.
        const auto [due, site] = downDue.top();
        downDue.pop();
        const auto& plan = opts.plans[static_cast<int>(Phase::Open)];
        send(s, c, EncodePublish(cmdTopic(site), plan.downWord, 0, 0), now);
        ++operatorPublishes;
        const auto step =
            std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(3600.0 / plan.downPerHour));
        downDue.emplace(std::max(due + step, now), site);
      }
    }
    // Either direction being idle is enough. A site that publishes often but receives nothing
    // still pings, which is how it notices a dead broker.
    if (c.pingSentAt == TimePoint::max() && (now >= c.lastSent + ka || now >= c.lastRecv + ka)) {
      send(s, c, EncodePingreq(), now);
      c.pingSentAt = now;
    }
  }

  std::string cmdTopic(int site) const { return opts.topicRoot + "/" + fleet.MacOf(site) + "/cmd"; }

  // ---- the shard loop ----

  void post(Shard& s, std::function<void()> f) {
    {
      // May be called from other threads; the work then runs on the shard's own thread. It is
      // queued before the write below, or the loop could wake to an empty queue.
      std::lock_guard lock(s.qmu);
      s.queue.push_back(std::move(f));
    }
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(s.wake, &one, sizeof one);
  }

  void run(Shard& s, std::stop_token stop) {
    helpers::NameThisThread(s.id == static_cast<int>(shards.size()) - 1 ? "qv-fs-oper"
                                                                        : "qv-fs-shard" + std::to_string(s.id));
    // The heap starts empty, so without this first round no connection would begin its attempt.
    for (Conn* c : s.conns) {
      arm(s, *c);
    }
    epoll_event evs[256];
    while (!stop.stop_requested()) {
      // Up to the next timer, rounded up (a wait cut down to 0 ms would spin until it is due); Stop() and posted
      // work wake the loop through the event descriptor.
      int timeout = 1000;
      if (!s.timers.empty()) {
        const auto until = std::chrono::ceil<Millis>(s.timers.top().when - Clock::now()).count();
        timeout = static_cast<int>(std::clamp<int64_t>(until, 0, 1000));
      }
      const int n = ::epoll_wait(s.ep, evs, 256, timeout);
      TimePoint now = Clock::now();
      for (int i = 0; i < n; ++i) {
        // The event descriptor was registered with a null pointer, which sets it apart from the
        // connections.
        if (evs[i].data.ptr == nullptr) {
          uint64_t v = 0;
          // The counter is reset before the queue is taken. Work posted after the swap sets it
          // again and wakes the next pass.
          [[maybe_unused]] const ssize_t r = ::read(s.wake, &v, sizeof v);
          std::vector<std::function<void()>> work;
          {
            std::lock_guard lock(s.qmu);
            // Taken out under the lock and run without it, so posting threads do not wait for the
            // work.
            work.swap(s.queue);
          }
          for (auto& f : work) {
            f();
          }
          continue;
        }
        Conn& c = *static_cast<Conn*>(evs[i].data.ptr);
        if (c.fd < 0) {
          continue;
        }
        // A failed connect may show up as an error or hang-up alone, so those go to onWritable()
        // as well, which reads the cause.
        if ((evs[i].events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) != 0 && c.state == Conn::Connecting) {
          onWritable(s, c, now);
        } else {
          const uint64_t epoch = c.epoch;
          if ((evs[i].events & EPOLLOUT) != 0) {
            onWritable(s, c, now);
          }
          if (c.epoch == epoch && (evs[i].events & (EPOLLIN | EPOLLERR | EPOLLHUP)) != 0) {
            onReadable(s, c, now);
          }
        }
        arm(s, c);
      }
      // Handling the events took time; a fresh clock also catches the timers that fell due
      // meanwhile.
      now = Clock::now();
      while (!s.timers.empty() && s.timers.top().when <= now) {
        const TimerEntry e = s.timers.top();
        s.timers.pop();
        if (e.gen != e.conn->timerGen) {
          continue;
        }
        // This entry has left the heap. If armedAt kept its time, arm() could take it for still
        // pending and the connection would not wake again.
        e.conn->armedAt = TimePoint::max();
        onTimer(s, *e.conn, now);
        arm(s, *e.conn);
      }
    }
    for (Conn* c : s.conns) {
      if (c->fd >= 0 && c->state == Conn::Up) {
        // A DISCONNECT makes the broker discard the last will, so an orderly end does not look
        // like a lost site.
        const std::string bye = EncodeDisconnect();
        [[maybe_unused]] const ssize_t w = ::send(c->fd, bye.data(), bye.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      }
      closeFd(s, *c);
    }
  }
};

// Builds all connections and their plans but starts no thread; Start() does that.
Fleet::Fleet(FleetOptions options) : options_(std::move(options)), impl_(std::make_unique<Impl>(*this)) {
  if (options_.servers.empty()) {
    throw std::runtime_error("no broker given");
  }
  auto& I = *impl_;
  const int shardCount = std::max(1, options_.shards);
  // One round more than the site shards: the last shard belongs to the operator.
  for (int i = 0; i <= shardCount; ++i) {
    auto s = std::make_unique<Impl::Shard>();
    s->id = i;
    s->ep = ::epoll_create1(EPOLL_CLOEXEC);
    s->wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    // Each shard has its own fixed sequence, so the same seed repeats the same random draws: seed
    // 1 and shard 2 give 7921.
    s->rng.seed(options_.seed * 7919u + static_cast<unsigned>(i));
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = nullptr;
    ::epoll_ctl(s->ep, EPOLL_CTL_ADD, s->wake, &ev);
    I.shards.push_back(std::move(s));
  }

  // Phases: a shuffled assignment with the configured shares.
  std::vector<Phase> phases(static_cast<size_t>(options_.sites), Phase::Idle);
  const double total = options_.shares[0] + options_.shares[1] + options_.shares[2];
  // Rounded to the nearest site, and idle takes the rest: 100 sites with shares 80, 15 and 5 give
  // 15 open, 5 storm and 80 idle. The shares must not add up to zero.
  const int open = static_cast<int>(options_.sites * options_.shares[1] / total + 0.5);
  const int storm = static_cast<int>(options_.sites * options_.shares[2] / total + 0.5);
  for (int i = 0; i < options_.sites; ++i) {
    phases[static_cast<size_t>(i)] = i < open ? Phase::Open : i < open + storm ? Phase::Storm : Phase::Idle;
  }
  std::mt19937 rng(options_.seed);
  std::shuffle(phases.begin(), phases.end(), rng);

  const auto start = Clock::now() + 200ms;
  I.views.resize(static_cast<size_t>(options_.sites));
  for (int i = 0; i < options_.sites; ++i) {
    auto c = std::make_unique<Conn>();
    c->site = i;
    const std::string mac = MacOf(i);
    c->spec.clientId = ClientIdOf(i);
    c->spec.keepAliveSeconds = options_.keepAliveSeconds;
    c->spec.username = options_.username;
    c->spec.password = options_.password;
    c->spec.willTopic = options_.willTopic;
    c->spec.willPayload = "offline#" + mac;
    c->subs = {{options_.topicRoot + "/" + mac + "/cmd", 0}};
    c->pubTopic = options_.topicRoot + "/" + mac + "/msg";
    c->phase = phases[static_cast<size_t>(i)];
    const auto& plan = options_.plans[static_cast<int>(c->phase)];
    // From a rate per hour to seconds between publications: 360 per hour is one in 10 s. A rate of
    // zero leaves the site silent.
    c->publishInterval = plan.upPerHour > 0 ? 3600.0 / plan.upPerHour : 0;
    c->publishBytes = plan.upBytes;
    // Sites whose list names several brokers start at different ones, as an operator spreads them.
    c->pref = static_cast<int>(static_cast<size_t>(i) % options_.servers.size());
    c->delay = options_.backoff.min;
    c->retryAt = start + std::chrono::duration_cast<Clock::duration>(
                             std::chrono::duration<double>(i / std::max(1.0, options_.connectPerSecond)));
    I.views[static_cast<size_t>(i)].phase = c->phase;
    I.views[static_cast<size_t>(i)].retryAt = c->retryAt;
    I.shards[static_cast<size_t>(i % shardCount)]->conns.push_back(c.get());
    I.conns.push_back(std::move(c));
  }
  auto op = std::make_unique<Conn>();
  op->site = -1;
  // The process id keeps two runs on one broker apart; a broker drops the older client when a
  // second one uses the same id.
  op->spec.clientId = "fleetsim-operator-" + std::to_string(::getpid());
  op->spec.keepAliveSeconds = options_.keepAliveSeconds;
  op->spec.username = options_.username;
  op->spec.password = options_.password;
  op->subs = {{options_.topicRoot + "/+/msg", 0}, {options_.willTopic, 0}};
  op->delay = options_.backoff.min;
  op->retryAt = Clock::now();
  // The operator talks to the last broker of the list: a cluster test stops the first.
  op->pref = static_cast<int>(options_.servers.size()) - 1;
  I.oper = op.get();
  I.shards.back()->conns.push_back(op.get());
  I.conns.push_back(std::move(op));

  const auto& openPlan = options_.plans[static_cast<int>(Phase::Open)];
  if (openPlan.downPerHour > 0 && !openPlan.downWord.empty()) {
    // The first window words are spread over one whole period, so the open sites do not all get
    // theirs at the same moment.
    std::uniform_real_distribution<double> first(0, 3600.0 / openPlan.downPerHour);
    for (int i = 0; i < options_.sites; ++i) {
      if (phases[static_cast<size_t>(i)] == Phase::Open) {
        I.downDue.emplace(
            start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(first(rng))), i);
      }
    }
  }
}

Fleet::~Fleet() { Stop(); }

std::string Fleet::MacOf(int site) const {
  char buf[40];
  // Six fixed characters and 26 hex digits make 32: site 10 ends in "a" after 25 zeros.
  // siteOfMac() relies on this form.
  std::snprintf(buf, sizeof buf, "f1ee75%026x", static_cast<unsigned>(site));
  return buf;
}

std::string Fleet::ClientIdOf(int site) const {
  return "site_" + std::to_string(options_.firstSiteId + site) + "-ctl_" + MacOf(site);
}

bool Fleet::Start(std::chrono::seconds operatorTimeout) {
  auto& I = *impl_;
  // The operator first: it must hear the sites from their first publication on.
  auto& opShard = *I.shards.back();
  opShard.thread = std::jthread([&I, &opShard](std::stop_token st) { I.run(opShard, st); });
  {
    std::unique_lock lock(I.viewMu);
    if (!I.viewCv.wait_for(lock, operatorTimeout, [&] { return I.operatorUp; })) {
      // The operator's thread keeps running and trying after this; Stop() ends it.
      return false;
    }
  }
  // The sites' first attempts were planned from construction on; move them to now.
  const auto start = Clock::now();
  // The connections are changed without a lock, which is allowed only because the site threads
  // start below.
  for (auto& c : I.conns) {
    if (c->site >= 0) {
      c->retryAt = start + std::chrono::duration_cast<Clock::duration>(
                               std::chrono::duration<double>(c->site / std::max(1.0, options_.connectPerSecond)));
    }
  }
  for (size_t i = 0; i + 1 < I.shards.size(); ++i) {
    auto& s = *I.shards[i];
    s.thread = std::jthread([&I, &s](std::stop_token st) { I.run(s, st); });
  }
  return true;
}

void Fleet::Stop() {
  auto& I = *impl_;
  I.stopping = true;
  for (auto& s : I.shards) {
    if (s->thread.joinable()) {
      s->thread.request_stop();
      // Empty work, only to wake the loop: it may be asleep in epoll_wait for up to a second
      // before it looks at the stop request.
      I.post(*s, [] {});
      s->thread.join();
    }
  }
  for (auto& s : I.shards) {
    if (s->ep >= 0) {
      ::close(s->ep);
      ::close(s->wake);
      // With the descriptors at -1 and the threads joined, a second Stop(), such as the
      // destructor's, does nothing.
      s->ep = s->wake = -1;
    }
  }
}

int Fleet::CountUp() const {
  std::lock_guard lock(impl_->viewMu);
  return static_cast<int>(std::count_if(impl_->views.begin(), impl_->views.end(), [](auto& v) { return v.up; }));
}

bool Fleet::OperatorUp() const {
  std::lock_guard lock(impl_->viewMu);
  return impl_->operatorUp;
}

bool Fleet::WaitAllUp(std::chrono::seconds timeout) const {
  std::unique_lock lock(impl_->viewMu);
  // All sites have to be up at the same moment; one that came up and was lost again holds this
  // back.
  return impl_->viewCv.wait_for(lock, timeout, [&] {
    return std::all_of(impl_->views.begin(), impl_->views.end(), [](auto& v) { return v.up; });
  });
}

SiteView Fleet::Site(int site) const {
  std::lock_guard lock(impl_->viewMu);
  // A site number outside the fleet throws std::out_of_range.
  return impl_->views.at(static_cast<size_t>(site));
}

std::vector<SiteView> Fleet::Sites() const {
  std::lock_guard lock(impl_->viewMu);
  return impl_->views;
}

void Fleet::SetJitter(bool on) { impl_->jitter = on; }

std::vector<ConnEvent> Fleet::Events() const {
  std::lock_guard lock(impl_->eventMu);
  return impl_->events;
}

std::vector<double> Fleet::PublishLatencies(TimePoint from, TimePoint to) const {
  std::vector<double> out;
  std::lock_guard lock(impl_->recvMu);
  for (const auto& [at, ms] : impl_->latencies) {
    // Selects by time of receipt and leaves out `to` itself, so adjoining windows do not count a
    // message twice.
    if (at >= from && at < to) {
      out.push_back(ms);
    }
  }
  return out;
}

Fleet::Counters Fleet::Totals() const {
  const auto& I = *impl_;
  Counters c;
  // The counters are read one after another while the shards go on, so they are not one exact
  // moment.
  c.sitePublishes = I.sitePublishes;
  c.sitePublishBytes = I.sitePublishBytes;
  c.siteReceived = I.siteReceived;
  c.operatorPublishes = I.operatorPublishes;
  c.operatorReceived = I.operatorReceived;
  c.operatorReceivedBytes = I.operatorReceivedBytes;
  std::lock_guard lock(I.recvMu);
  c.wills = I.wills.size();
  return c;
}

// Blocks the caller until all sites have answered or the time is up. It must not run on the
// operator's shard thread, which has to send the probes and take in the answers.
ProbeResult Fleet::ProbeSites(const std::vector<int>& sites, std::chrono::seconds timeout) {
  auto& I = *impl_;
  std::vector<std::pair<uint32_t, int>> sent;
  {
    std::lock_guard lock(I.recvMu);
    for (const int site : sites) {
      const uint32_t seq = ++I.probeSeq;
      // Entered before the probe is posted, since onOperatorMessage() ignores answers to numbers
      // it does not know. A site listed twice gets two numbers.
      I.probes[seq] = {site, Clock::now()};
      sent.emplace_back(seq, site);
    }
  }
  auto& opShard = *I.shards.back();
  // `sent` is copied into the work, because this call may time out and return before the
  // operator's thread runs it.
  I.post(opShard, [&I, &opShard, sent] {
    for (const auto& [seq, site] : sent) {
      const auto now = Clock::now();
      const std::string text = "fleetsim-probe#" + std::to_string(seq) + "#" + std::to_string(nanos(now));
      I.send(opShard, *I.oper, EncodePublish(I.cmdTopic(site), text, 0, 0), now);
      ++I.operatorPublishes;
    }
  });
  ProbeResult r;
  r.sent = static_cast<int>(sent.size());
  std::unique_lock lock(I.recvMu);
  I.recvCv.wait_for(lock, timeout, [&] {
    return std::all_of(sent.begin(), sent.end(), [&](auto& p) { return I.answers.count(p.first) != 0; });
  });
  // After a timeout this gives a partial result: the answers so far, and the silent sites by
  // number.
  for (const auto& [seq, site] : sent) {
    const auto it = I.answers.find(seq);
    if (it == I.answers.end()) {
      r.unanswered.push_back(site);
    } else {
      ++r.answered;
      r.rttMs.push_back(it->second);
    }
  }
  return r;
}

std::vector<int> Fleet::WillsReceived() const {
  std::lock_guard lock(impl_->recvMu);
  return impl_->wills;
}

void Fleet::OperatorPublish(const std::string& topic, const std::string& payload) {
  auto& I = *impl_;
  auto& opShard = *I.shards.back();
  // Returns before anything is sent, so the texts are captured by value. If the operator has no
  // socket when the work runs, send() drops the message.
  I.post(opShard, [&I, &opShard, topic, payload] {
    I.send(opShard, *I.oper, EncodePublish(topic, payload, 0, 0), Clock::now());
    ++I.operatorPublishes;
  });
}

}  // namespace fleetsim
