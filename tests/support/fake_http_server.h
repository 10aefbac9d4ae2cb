// What every HTTP stand-in of the tests has in common (the recorders, the backend, one-off servers of a test): a
// cpp-httplib server (plain or TLS) on a free port of 127.0.0.1 answering on threads of its own, the lock and
// condition that guard the stand-in's script and records, and requests held until the test releases them or the
// stand-in stops.
//
// A stand-in derives from it, sets up its routes on a server and hands it to Serve; its destructor calls Stop
// first, before its own members go (the handlers use them). Stop releases every held request and waits for the
// server's threads.
// Thread-safe: the server answers on its own threads while the test scripts and reads the stand-in.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace httplib {
class Server;
}

namespace support {

class FakeHttpServer {
 public:
  FakeHttpServer();
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  // Binds a free port of 127.0.0.1 and serves `server` (its routes and options set) on a thread of its own until
  // Stop; returns once it accepts connections. Throws std::runtime_error naming `what` when it cannot bind.
  void Serve(std::unique_ptr<httplib::Server> server, const std::string& what);

  int port() const { return port_; }
  // "127.0.0.1:PORT".
  std::string Address() const;

  // Lets the requests held right now answer; later ones are held again.
  void ReleaseHung();
  // Requests held right now.
  size_t Hanging() const;

  // Stops answering: held requests and waits are released, the server's threads end. Safe to call again.
  void Stop();

 protected:
  // On a server thread: holds the request until ReleaseHung or Stop.
  void HoldUntilReleased();
  // On a server thread: waits `d`, less when the stand-in stops; true when it stops.
  bool WaitStop(std::chrono::milliseconds d);

  // Guards the stand-in's own script and records as well; cv_ is notified on every record and at stop.
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;

 private:
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  size_t hanging_ = 0;       // guarded by mu_
  unsigned releaseGen_ = 0;  // guarded by mu_
  bool stopping_ = false;    // guarded by mu_
};

}  // namespace support
