// The common part of the tests' HTTP stand-ins (see fake_http_server.h).
#include "support/fake_http_server.h"

#include <httplib.h>

#include <csignal>
#include <stdexcept>

namespace support {

// Runs a server on its own thread and parks requests until a test lets them go. Serve binds first,
// so the port is known before the thread starts, then polls up to 2500 times at 2 ms, about 5
// seconds. Handlers wait on cv_ under mu_, and ReleaseHung or Stop wakes them.
FakeHttpServer::FakeHttpServer() = default;
FakeHttpServer::~FakeHttpServer() { Stop(); }

void FakeHttpServer::Serve(std::unique_ptr<httplib::Server> server, const std::string& what) {
  // A client that hangs up mid-answer must not end the test program.
  std::signal(SIGPIPE, SIG_IGN);
  server_ = std::move(server);
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) {
    throw std::runtime_error(what + ": cannot bind a loopback port");
  }
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  for (int i = 0; i < 2500 && !server_->is_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

std::string FakeHttpServer::Address() const { return "127.0.0.1:" + std::to_string(port_); }

void FakeHttpServer::ReleaseHung() {
  std::lock_guard lock(mu_);
  ++releaseGen_;
  cv_.notify_all();
}

size_t FakeHttpServer::Hanging() const {
  std::lock_guard lock(mu_);
  return hanging_;
}

void FakeHttpServer::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    cv_.notify_all();
  }
  // The lock is released by now: held handlers need mu_ to leave their wait, and join would
  // otherwise never return.
  if (server_) {
    server_->stop();
  }
  if (thread_.joinable()) {
    thread_.join();
  }
}

void FakeHttpServer::HoldUntilReleased() {
  std::unique_lock lock(mu_);
  ++hanging_;
  // Remembers the current generation: a request held at 3 leaves when ReleaseHung makes it 4,
  // while one arriving afterwards waits for 5.
  const unsigned gen = releaseGen_;
  cv_.wait(lock, [&] { return stopping_ || releaseGen_ != gen; });
  --hanging_;
}

bool FakeHttpServer::WaitStop(std::chrono::milliseconds d) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, d, [&] { return stopping_; });
}

}  // namespace support
