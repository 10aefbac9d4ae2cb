// Starting and stopping the test RTSP server.
#include "support/rtsp_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/spawn.h"

namespace support {
namespace {

// GStreamer's bindings exist for Debian's interpreter only (a pyenv python may come first on PATH).
constexpr const char* kPython = "/usr/bin/python3";
// Starting GStreamer, or encoding the scripted clip first, takes a second or two; a loaded machine more.
constexpr auto kStartTimeout = std::chrono::seconds(60);

}  // namespace

// Runs the server script as a child process and learns its port from the first line it prints. The
// constructor turns the options into arguments and reads the child's standard output through a
// pipe. On a failed start, a time-out or an unexpected first line port_ stays 0, which is what
// ok() tests. The destructor ends the whole process group, and Setups() reads a log from the work
// folder that was passed to the script.
RtspServer::RtspServer(const Options& options) {
  std::vector<std::string> args = {kPython,     std::string(QUORVEX_SOURCE_DIR) + "/tests/support/rtsp_server.py",
                                   "--port",    "0",
                                   "--workdir", workdir_.path().string()};
  if (!options.scripted.empty()) {
    args.insert(args.end(), {"--scripted", options.scripted});
  }
  if (!options.clip.empty()) {
    args.insert(args.end(), {"--clip", options.clip});
  }
  if (!options.user.empty()) {
    args.insert(args.end(), {"--user", options.user, "--password", options.password});
  }
  for (const auto& alias : options.aliases) {
    args.insert(args.end(), {"--alias", alias});
  }
  if (options.drop_udp) {
    args.emplace_back("--drop-udp");
  }
  int fds[2];
  // O_CLOEXEC keeps both pipe ends out of the started program; only the copy made on its standard
  // output survives.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return;
  }
  // The write end is closed here right after the start, or read() could not report end of file
  // when the child dies before printing its line.
  pid_ = Spawn(SpawnPlan{.argv = args, .dups = {{fds[1], STDOUT_FILENO}}});
  ::close(fds[1]);
  if (pid_ < 0) {
    ::close(fds[0]);
    return;
  }

  // Wait for "READY <port>".
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
  while (std::chrono::steady_clock::now() < deadline && out.find('\n') == std::string::npos) {
    pollfd p{fds[0], POLLIN, 0};
    // Waiting in steps of 200 ms lets the loop look at the deadline even when the child prints
    // nothing.
    if (::poll(&p, 1, 200) <= 0) {
      continue;
    }
    char buf[256];
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) {
      break;
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  // "READY 41234" gives 41234: the number starts after the six characters of "READY ", and atoi
  // stops at the newline.
  if (out.rfind("READY ", 0) == 0) {
    port_ = std::atoi(out.c_str() + 6);
  }
}

RtspServer::~RtspServer() {
  if (pid_ <= 0) {
    return;
  }
  ::kill(-pid_, SIGTERM);
  // 100 rounds of 20 ms give the server about two seconds to end after SIGTERM before the group is
  // killed. waitpid also reaps the child, so no zombie is left.
  for (int i = 0; i < 100; ++i) {
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(-pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

std::vector<std::string> RtspServer::Setups() const {
  std::vector<std::string> out;
  std::string text = ReadFile(workdir_.path() / "setups.log");
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t nl = text.find('\n', pos);
    // A last line without a newline still counts, while a final newline adds no empty entry:
    // "udp\ntcp\n" gives two.
    out.push_back(text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos));
    pos = nl == std::string::npos ? text.size() : nl + 1;
  }
  return out;
}

std::string RtspServer::Url(const std::string& path, const std::string& credentials) const {
  return "rtsp://" + (credentials.empty() ? "" : credentials + "@") + "127.0.0.1:" + std::to_string(port_) + path;
}

}  // namespace support
