// A TCP front door on a fixed loopback port that forwards every connection to a peer behind it, so a simulated
// device keeps its address while it goes away and comes back (Down closes the port and cuts open connections; Up
// listens on the same port again). With an RTSP target set, a connection whose first line is an RTSP request goes
// there instead: a recorder answers HTTP and RTSP on one address, as the agent's camera URLs expect.
//
// Threads: one accept thread, and one thread per forwarded connection; every method may be called from any thread.
#pragma once

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

namespace sitesim {

class TcpFront {
 public:
  // Listens on 127.0.0.1 (a free port), forwarding to 127.0.0.1:targetPort; rtspPort 0 sends everything there.
  explicit TcpFront(int targetPort, int rtspPort = 0);
  ~TcpFront();
  TcpFront(const TcpFront&) = delete;
  TcpFront& operator=(const TcpFront&) = delete;

  int port() const { return port_; }
  // Stops accepting (connections are refused) and cuts every open connection.
  void Down();
  // Listens again on the same port; false when the port cannot be bound again.
  bool Up();
  bool IsUp() const;

 private:
  bool listen();
  void acceptLoop(std::stop_token stop, int fd);
  void forward(int client);
  int chooseTarget(int client) const;
  void reap();

  const int targetPort_;
  const int rtspPort_;
  int port_ = 0;

  mutable std::mutex mu_;
  int listenFd_ = -1;      // guarded by mu_
  std::jthread acceptor_;  // guarded by mu_
  std::set<int> open_;     // guarded by mu_: sockets of forwarded connections, both ends
  struct Worker {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  std::list<Worker> workers_;  // guarded by mu_; ended ones are joined at the next accept
};

}  // namespace sitesim
