// The scripted microcontroller on a pseudo-terminal.
#include "support/fake_micro.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <stdexcept>

#include "helpers/clock.h"

namespace support {

// Plays a serial device on a pseudo-terminal: it splits what the agent writes into commands and
// writes back scripted answers. open creates the terminal and starts the reader thread; close ends
// the thread and then the descriptors, so Vanish and ComeBack can repeat the cycle. Script, log
// and descriptors are guarded by mu_, while writeMu_ covers a whole Send. Where both are needed,
// writeMu_ is taken first.
FakeMicro::FakeMicro() {
  answers_["CMD#UPS#Q1"] = kStatusLine;
  answers_["CMD#UPS#F"] = kRatingLine;
  answers_["CMD#UPS#I"] = kIdentityLine;
  open();
}

FakeMicro::~FakeMicro() {
  close();
  std::lock_guard lock(mu_);
  if (!link_.empty()) {
    std::error_code ec;
    std::filesystem::remove(link_, ec);
  }
}

void FakeMicro::open() {
  int master = -1;
  int slave = -1;
  if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
    throw std::runtime_error("openpty failed");
  }
  // Raw until the agent sets the line itself: no echo, no CR/LF translation.
  termios tio{};
  ::tcgetattr(slave, &tio);
  ::cfmakeraw(&tio);
  ::tcsetattr(slave, TCSANOW, &tio);
  ::fcntl(master, F_SETFD, FD_CLOEXEC);
  ::fcntl(slave, F_SETFD, FD_CLOEXEC);
  const char* name = ::ttyname(slave);
  {
    std::lock_guard lock(mu_);
    master_ = master;
    slave_ = slave;
    path_ = name != nullptr ? name : "";
    // Drops a half-received command of the previous terminal, which would otherwise become the
    // start of the first new one.
    partial_.clear();
    if (!link_.empty()) {
      std::error_code ec;
      std::filesystem::remove(link_, ec);
      std::filesystem::create_symlink(path_, link_, ec);
    }
  }
  // Started last, because readLoop picks up master_ once at its beginning and keeps that
  // descriptor until it ends.
  reader_ = std::jthread([this](std::stop_token st) { readLoop(st); });
}

void FakeMicro::close() {
  if (reader_.joinable()) {
    reader_.request_stop();
    // Joined before any lock is taken: the reader may be inside Send or waiting for mu_, and could
    // not finish if this thread held them.
    reader_.join();
  }
  // Waits for a running Send, which uses its copy of the descriptor outside mu_; closing earlier
  // could pull it away in mid-write.
  std::lock_guard wlock(writeMu_);
  std::lock_guard lock(mu_);
  if (master_ >= 0) {
    ::close(master_);
    master_ = -1;
  }
  if (slave_ >= 0) {
    ::close(slave_);
    slave_ = -1;
  }
}

std::string FakeMicro::TerminalPath() {
  std::lock_guard lock(mu_);
  return path_;
}

void FakeMicro::LinkAt(const std::filesystem::path& link) {
  std::lock_guard lock(mu_);
  link_ = link;
  std::error_code ec;
  std::filesystem::remove(link_, ec);
  // While the terminal is gone the name is just remembered, and open creates the link on return.
  if (master_ >= 0) {
    std::filesystem::create_symlink(path_, link_, ec);
  }
}

void FakeMicro::SetAnswer(const std::string& command, const std::string& answer) {
  std::lock_guard lock(mu_);
  answers_[command] = answer;
}

void FakeMicro::SetResponder(std::function<std::string(const std::string& command)> responder) {
  std::lock_guard lock(mu_);
  responder_ = std::move(responder);
}

void FakeMicro::SetMaxChunk(size_t maxChunk) {
  std::lock_guard lock(mu_);
  maxChunk_ = maxChunk;
}

void FakeMicro::Send(std::string_view bytes) {
  std::lock_guard wlock(writeMu_);
  writeChunked(bytes);
}

// The caller holds writeMu_. mu_ is taken anew for every chunk, so SetMaxChunk or a new terminal
// state takes effect in the middle of a long text.
void FakeMicro::writeChunked(std::string_view bytes) {
  while (!bytes.empty()) {
    int fd = -1;
    size_t n = bytes.size();
    {
      std::lock_guard lock(mu_);
      fd = master_;
      if (maxChunk_ > 0) {
        // With maxChunk_ 4 and 10 bytes left, a draw of 3 sends 3 and leaves 7; min stops a draw
        // from passing the end. The fixed seed of rng_ makes the draws repeatable.
        n = std::min(n, std::uniform_int_distribution<size_t>(1, maxChunk_)(rng_));
      }
    }
    if (fd < 0) {
      return;  // vanished: the bytes are lost, as on a pulled cable
    }
    const ssize_t w = ::write(fd, bytes.data(), n);
    if (w <= 0) {
      if (errno == EINTR || errno == EAGAIN) {
        ::poll(nullptr, 0, 1);
        continue;
      }
      return;
    }
    bytes.remove_prefix(static_cast<size_t>(w));
    if (!bytes.empty()) {
      // A short pause lets the agent's read return the chunk on its own.
      ::poll(nullptr, 0, 1);
    }
  }
}

void FakeMicro::readLoop(std::stop_token stop) {
  int fd = -1;
  {
    std::lock_guard lock(mu_);
    fd = master_;
  }
  char buf[512];
  while (!stop.stop_requested()) {
    pollfd p{fd, POLLIN, 0};
    // The 20 ms limit lets the loop notice a stop request soon even when the line is silent.
    if (::poll(&p, 1, 20) <= 0 || (p.revents & POLLIN) == 0) {
      // POLLHUP alone: nobody has the terminal open besides us; wait for the agent.
      if ((p.revents & POLLHUP) != 0) {
        ::poll(nullptr, 0, 20);
      }
      continue;
    }
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) {
      ::poll(nullptr, 0, 20);
      continue;
    }
    std::vector<std::pair<std::string, std::string>> answers;  // command, fixed answer
    std::function<std::string(const std::string&)> responder;
    {
      std::lock_guard lock(mu_);
      partial_.append(buf, static_cast<size_t>(n));
      // One read may hold several commands or part of one. From "CMD#UPS#Q1\rCMD#UPS" the first is
      // logged, and "CMD#UPS" stays in partial_ until its CR arrives.
      for (size_t cr = partial_.find('\r'); cr != std::string::npos; cr = partial_.find('\r')) {
        const std::string cmd = partial_.substr(0, cr);
        partial_.erase(0, cr + 1);
        commands_.push_back({cmd, helpers::Now()});
        const auto it = answers_.find(cmd);
        // The fixed answer is chosen as the command arrives; a command without an entry gets ""
        // and no reply.
        answers.emplace_back(cmd, it != answers_.end() ? it->second : std::string());
      }
      responder = responder_;
      cv_.notify_all();
    }
    // Runs after mu_ is released, because Send locks it again and the responder is the test's own
    // code. Commands are answered in order of arrival.
    for (const auto& [cmd, fixed] : answers) {
      std::string a = responder ? responder(cmd) : std::string();
      if (a.empty()) {
        a = fixed;
      }
      if (!a.empty()) {
        Send(a);
      }
    }
  }
}

std::vector<FakeMicro::Command> FakeMicro::Commands() {
  std::lock_guard lock(mu_);
  return commands_;
}

std::vector<std::string> FakeMicro::CommandTexts() {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& c : commands_) {
    out.push_back(c.text);
  }
  return out;
}

bool FakeMicro::WaitForCommands(size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return commands_.size() >= n; });
}

// Reads the speed from the terminal side, whose settings the agent shares. Returns 0 when there is
// no terminal or its settings cannot be read, and -1 for a speed other than the three listed.
int FakeMicro::Baud() {
  std::lock_guard lock(mu_);
  termios tio{};
  if (slave_ < 0 || ::tcgetattr(slave_, &tio) != 0) {
    return 0;
  }
  switch (::cfgetospeed(&tio)) {
    case B2400:
      return 2400;
    case B9600:
      return 9600;
    case B115200:
      return 115200;
    default:
      return -1;
  }
}

// Removes the link but keeps its name in link_, from which open makes it again for the next
// terminal.
void FakeMicro::Vanish() {
  close();
  std::lock_guard lock(mu_);
  if (!link_.empty()) {
    std::error_code ec;
    std::filesystem::remove(link_, ec);
  }
}

void FakeMicro::ComeBack() { open(); }

}  // namespace support
