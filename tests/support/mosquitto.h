// A real mosquitto broker for tests: started on a free loopback port with a configuration file of its own (one
// listener on 127.0.0.1, anonymous access, no persistence), stopped when the object goes away. It can be stopped
// and started again on the same port (broker restart), and frozen with SIGSTOP (a broker that stops answering).
// Used from the test's main thread only.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>

#include "support/temp_dir.h"

namespace support {

class Mosquitto {
 public:
  // Starts the broker; throws std::runtime_error when it does not accept connections within 10 s.
  Mosquitto();
  // The same with more configuration lines (e.g. "max_queued_messages 100000" for a broker of many clients).
  explicit Mosquitto(const std::string& extraConfig);
  ~Mosquitto();
  Mosquitto(const Mosquitto&) = delete;
  Mosquitto& operator=(const Mosquitto&) = delete;

  int port() const { return port_; }
  std::string host() const { return "127.0.0.1"; }
  // "tcp://127.0.0.1:PORT"
  std::string uri() const;

  // Ends the broker (SIGTERM, then SIGKILL after 5 s) and waits for it.
  void Stop();
  // Starts it again on the same port.
  void Start();
  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // Freezes and thaws the broker process: it keeps its connections but answers nothing meanwhile.
  void Pause();
  void Resume();

 private:
  TempDir dir_;
  int port_ = 0;
  pid_t pid_ = -1;
  bool paused_ = false;
};

// A free TCP port on 127.0.0.1 (bound and released; the caller should use it at once).
int FreeLoopbackPort();
// True when something accepts TCP connections on 127.0.0.1:port.
bool CanConnect(int port);

}  // namespace support
