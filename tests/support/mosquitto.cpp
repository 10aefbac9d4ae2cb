// The mosquitto broker fixture.
#include "support/mosquitto.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>
#include <vector>

#include "support/net.h"

// Runs one broker process per object: the constructor picks a port, writes the configuration and
// calls Start, which spawns the broker and polls until it accepts a connection. Stop ends and
// reaps the process but keeps the port and the folder, so a later Start brings it back at the same
// address. pid_ carries the state: above zero there is a child to signal and reap, otherwise Stop,
// Pause and Resume do nothing.
extern char** environ;

namespace support {

using namespace std::chrono_literals;

int FreeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    throw std::runtime_error("socket failed");
  }
  auto a = LoopbackAddress(0);
  socklen_t len = sizeof a;
  // Port 0 lets the kernel choose a free port; getsockname then reads the choice back into the
  // same structure.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("bind failed");
  }
  ::close(fd);
  return ntohs(a.sin_port);
}

bool CanConnect(int port, const std::string& address) {
  const bool v6 = address.find(':') != std::string::npos;
  const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return false;
  }
  bool ok = false;
  if (v6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    ok = ::inet_pton(AF_INET6, address.c_str(), &a.sin6_addr) == 1 &&
         ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
  } else {
    const auto a = LoopbackAddress(port);
    ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
  }
  ::close(fd);
  return ok;
}

Mosquitto::Mosquitto(MosquittoOptions options) : options_(std::move(options)), port_(FreeLoopbackPort()) {
  std::string conf = "listener " + std::to_string(port_) + " " + options_.address +
                     "\n"
                     "allow_anonymous true\n"
                     "persistence false\n"
                     "log_dest file " +
                     (dir_ / "mosquitto.log").string() +
                     "\n"
                     // Started by root, mosquitto drops to its own user, which can neither write the log nor read
                     // a key in the test's private temporary folder. (Without effect for any other user.)
                     "user root\n";
  if (!options_.certfile.empty()) {
    conf += "certfile " + options_.certfile + "\nkeyfile " + options_.keyfile + "\n";
    if (!options_.cafile.empty()) {
      conf += "cafile " + options_.cafile + "\n";
    }
    conf += std::string("require_certificate ") + (options_.requireCertificate ? "true" : "false") + "\n";
  }
  conf += options_.extraConfig;
  WriteFile(dir_ / "mosquitto.conf", conf);
  Start();
}

Mosquitto::~Mosquitto() { Stop(); }

std::string Mosquitto::uri() const {
  const bool v6 = options_.address.find(':') != std::string::npos;
  return std::string(options_.certfile.empty() ? "tcp://" : "ssl://") +
         (v6 ? "[" + options_.address + "]" : options_.address) + ":" + std::to_string(port_);
}

std::string Mosquitto::Log() const {
  std::error_code ec;
  // The log does not exist until the broker has opened it; that counts as nothing logged.
  if (!std::filesystem::exists(dir_ / "mosquitto.log", ec)) {
    return "";
  }
  return ReadFile(dir_ / "mosquitto.log");
}

void Mosquitto::Start() {
  if (pid_ > 0) {
    return;
  }
  const std::string conf = (dir_ / "mosquitto.conf").string();
  std::vector<std::string> args = {"/usr/sbin/mosquitto", "-c", conf};
  std::vector<char*> argv;
  for (auto& a : args) {
    // These pointers refer into the strings of args, which must stay alive and unchanged until the
    // spawn.
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    throw std::runtime_error("cannot start mosquitto");
  }
  // Stored before the wait, so that Stop can find the process if the deadline passes.
  pid_ = pid;
  // A restart may find the port still in TIME_WAIT for a moment; mosquitto sets SO_REUSEADDR, so it binds at once.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (CanConnect(port_, options_.address)) {
      return;
    }
    int status = 0;
    // An early exit, such as on a bad configuration line, is noticed here instead of after 10 s.
    // waitpid has reaped the child, so pid_ is cleared before the throw and no later Stop signals
    // a pid that may be reused.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("mosquitto exited at start");
    }
    std::this_thread::sleep_for(20ms);
  }
  // When the constructor called Start, the throw means no destructor runs, so the child must be
  // ended here.
  Stop();
  throw std::runtime_error("mosquitto did not start listening");
}

void Mosquitto::Stop() {
  if (pid_ <= 0) {
    return;
  }
  // A frozen process does not act on SIGTERM until it is continued; without this, Stop would wait
  // the full 5 s and then kill it.
  if (paused_) {
    Resume();
  }
  ::kill(pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  int status = 0;
  // Zero means the child is still running; its pid, or -1 on an error, ends the loop.
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  pid_ = -1;
}

void Mosquitto::Pause() {
  if (pid_ > 0 && !paused_) {
    ::kill(pid_, SIGSTOP);
    paused_ = true;
  }
}

void Mosquitto::Resume() {
  if (pid_ > 0 && paused_) {
    ::kill(pid_, SIGCONT);
    paused_ = false;
  }
}

}  // namespace support
