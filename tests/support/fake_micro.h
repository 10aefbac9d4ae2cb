// A scripted site microcontroller on a pseudo-terminal. The agent opens the terminal side like a serial port; the
// fake answers the UPS queries with the line forms of the controller protocol, sends sensor lines on request,
// cuts what it sends into chunks of its choosing, and can vanish (close its side, so the agent's read fails) and
// come back on a fresh terminal, found through the same stable link name.
//
// Threads: the fake reads on a thread of its own; every method may be called from the test thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace support {

class FakeMicro {
 public:
  // The default answers: status 229.0 229.0 230.0 012 50.0 2.25 31.0 00001001, rating 230.0 004 24.00 50.0,
  // identity ACME LINE-1000 V1.2, each ended by CR LF.
  FakeMicro();
  ~FakeMicro();
  FakeMicro(const FakeMicro&) = delete;
  FakeMicro& operator=(const FakeMicro&) = delete;

  // The terminal the agent opens (/dev/pts/N); changes at every ComeBack.
  std::string TerminalPath();
  // Keeps a symbolic link at `link` pointing at the current terminal (removed while the fake has vanished).
  void LinkAt(const std::filesystem::path& link);

  // The answer to a command (without its CR); "" means no answer. The text is sent as it stands.
  void SetAnswer(const std::string& command, const std::string& answer);
  // Computes the answer to each command instead of the fixed answers (called on the reader thread, outside the
  // fake's lock; "" falls back to the fixed answer of SetAnswer). nullptr removes it.
  void SetResponder(std::function<std::string(const std::string& command)> responder);
  // Cuts everything sent from now on into chunks of 1..maxChunk bytes (0: whole writes).
  void SetMaxChunk(size_t maxChunk);

  // Sends bytes to the agent (in chunks, see SetMaxChunk).
  void Send(std::string_view bytes);

  // Every command received so far (split at CR), oldest first, with the process-clock time it arrived.
  struct Command {
    std::string text;
    std::chrono::system_clock::time_point at;
  };
  std::vector<Command> Commands();
  std::vector<std::string> CommandTexts();
  // Waits (real time) until at least n commands have arrived.
  bool WaitForCommands(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // The line speed the agent set on the terminal.
  int Baud();

  // Closes the fake's side: the agent's reads fail, the link name disappears.
  void Vanish();
  // A fresh terminal behind the same link name.
  void ComeBack();

  static constexpr const char* kStatusLine = "UPS#Q1#(229.0 229.0 230.0 012 50.0 2.25 31.0 00001001\r\n";
  static constexpr const char* kRatingLine = "UPS#F##230.0 004 24.00 50.0\r\n";
  static constexpr const char* kIdentityLine = "UPS#I##ACME LINE-1000 V1.2\r\n";

 private:
  void open();
  void close();
  void readLoop(std::stop_token stop);
  void writeChunked(std::string_view bytes);

  std::mutex mu_;
  std::condition_variable cv_;
  int master_ = -1;                             // guarded by mu_
  int slave_ = -1;                              // guarded by mu_; kept open so the terminal outlives the agent's handle
  std::string path_;                            // guarded by mu_
  std::filesystem::path link_;                  // guarded by mu_
  std::map<std::string, std::string> answers_;  // guarded by mu_
  std::function<std::string(const std::string&)> responder_;  // guarded by mu_
  size_t maxChunk_ = 0;                                       // guarded by mu_
  std::mt19937 rng_{7};                                       // guarded by mu_
  std::string partial_;                                       // guarded by mu_; received bytes after the last CR
  std::vector<Command> commands_;                             // guarded by mu_
  std::mutex writeMu_;  // one Send at a time, so answers and test lines never interleave
  std::jthread reader_;
};

}  // namespace support
