// A real mosquitto broker for tests: started on a free loopback port with a configuration file of its own (one
// listener on 127.0.0.1, anonymous access, no persistence), stopped when the object goes away. It can be stopped
// and started again on the same port (broker restart), and frozen with SIGSTOP (a broker that stops answering).
// Options give another loopback address (::1) or a TLS listener. Used from the test's main thread only.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>

#include "support/temp_dir.h"

namespace support {

struct MosquittoOptions {
  std::string address = "127.0.0.1";  // the listener's address: 127.0.0.1 or ::1
  // A TLS listener when certfile is set: the server certificate and key, and the CA file that client
  // certificates are checked against (PEM files; a client certificate is asked for only when requireCertificate).
  std::string cafile;
  std::string certfile;
  std::string keyfile;
  bool requireCertificate = false;
  // More configuration lines (e.g. "max_queued_messages 100000" for a broker of many clients).
  std::string extraConfig;
};

class Mosquitto {
 public:
  // Starts the broker; throws std::runtime_error when it does not accept connections within 10 s.
  explicit Mosquitto(MosquittoOptions options = {});
  ~Mosquitto();
  Mosquitto(const Mosquitto&) = delete;
  Mosquitto& operator=(const Mosquitto&) = delete;

  int port() const { return port_; }
  std::string host() const { return options_.address; }
  // "tcp://127.0.0.1:PORT" ("ssl://..." for a TLS listener, the address in brackets for ::1)
  std::string uri() const;
  // What the broker logged so far (connections name the client id).
  std::string Log() const;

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
  MosquittoOptions options_;
  TempDir dir_;
  int port_ = 0;
  pid_t pid_ = -1;
  bool paused_ = false;
};

// A free TCP port on 127.0.0.1 (bound and released; the caller should use it at once).
int FreeLoopbackPort();
// True when something accepts TCP connections on 127.0.0.1:port (or on `address`, IPv4 or IPv6 loopback).
bool CanConnect(int port, const std::string& address = "127.0.0.1");

}  // namespace support
