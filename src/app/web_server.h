// The console's HTTP server: its own listening sockets, a bound on open connections (overall and per client), short
// idle times, and a small worker pool that grows with the load and shrinks back when the console is idle.
//
// cpp-httplib parses requests and routes them (ConsoleServer is an httplib::Server, so routes, handlers and
// limits are set on it as usual), but its own accept loop takes every connection and queues it without a cap, and
// its keep-alive wait polls a sleeping connection every few milliseconds. Here one listening thread ("qv-web") owns
// every socket that waits for a request: it accepts, refuses above the caps, closes connections that stay silent,
// and hands a connection to a worker ("qv-web-w") only once the client has sent something. The worker reads and
// answers one request through httplib's request processing, then gives a kept-alive connection back.
//
// Threads: Serve() runs the listening loop on the calling thread (it names it "qv-web") and starts the workers;
// Stop() and Stats() may be called from any thread. One mutex guards the connection table, the ready queue and the
// worker list.
#pragma once

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace app::web {

struct ServerLimits {
  // Open connections of the console, and of one client (see ClientKey). A connection above either cap is answered
  // 503 and closed at once; at the overall cap the connection that has waited longest for a request is closed
  // first to make room.
  size_t maxConnections = 64;
  size_t maxPerClient = 16;
  // A connection that sends nothing for this long (before its first request or between two) is closed.
  std::chrono::milliseconds idleTimeout{std::chrono::seconds(5)};
  // A request must arrive whole within this time from its first byte.
  std::chrono::milliseconds requestTimeout{std::chrono::seconds(10)};
  // An answer must make progress within stallTimeout and be sent whole within responseTimeout.
  std::chrono::milliseconds stallTimeout{std::chrono::seconds(10)};
  std::chrono::milliseconds responseTimeout{std::chrono::seconds(60)};
  // Bytes one request may carry, head and body (the handlers' own body cap is lower).
  size_t maxRequestBytes = 64 * 1024 + 512 * 1024;
  // Requests served on one connection before it is closed.
  size_t keepAliveRequests = 100;
  // Workers at most; each ends after workerIdle without work, so an idle console runs its listening thread alone.
  size_t maxWorkers = 4;
  std::chrono::milliseconds workerIdle{std::chrono::seconds(30)};
};

// The client a connection is counted against: an IPv4 address as it stands (also when it comes IPv4-mapped over
// an IPv6 socket), an IPv6 address by its /64 network, since one host commonly holds a whole /64. Text that is no
// address is its own key.
std::string ClientKey(std::string_view address);

// The post-routing handler is the server's own (an answer carrying "Connection: close" ends its connection); set
// routes, the pre-routing handler and the rest as on any httplib::Server, before Serve().
class ConsoleServer : public httplib::Server {
 public:
  explicit ConsoleServer(ServerLimits limits = {});
  ~ConsoleServer() override;
  ConsoleServer(const ConsoleServer&) = delete;
  ConsoleServer& operator=(const ConsoleServer&) = delete;

  // Listens on the numeric address `host` (IPv4 or IPv6) at `port`; port 0 picks a free one. Returns "" or why not.
  std::string Listen(const std::string& host, int port);
  // Listens on every interface: one dual-stack socket (IPv6 and IPv4) where the machine has IPv6, IPv4 alone where
  // it has not. Returns "" or why not.
  std::string ListenAllInterfaces(int port);
  // The port listened on (0 before Listen).
  int port() const;
  // What the listening socket serves, for the start-up log line ("[::]:8080 (IPv6 and IPv4)").
  std::string Describe() const;

  // Serves until Stop(): returns once the workers have ended and every connection is closed. False when nothing
  // listens.
  bool Serve();
  // Ends Serve(): no more accepts, requests in progress are cut off at their next wait. Any thread, any time (also
  // before Serve starts).
  void Stop();

  struct Stats {
    size_t open = 0;      // connections open now
    size_t workers = 0;   // worker threads alive
    size_t refused = 0;   // connections refused above a cap since start
    size_t evicted = 0;   // idle connections closed to make room
    size_t timedOut = 0;  // idle connections closed for silence
  };
  Stats GetStats() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace app::web
