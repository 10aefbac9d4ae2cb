// Serial ports: libserialport for the lists, termios for the line.
#include "pack_serial/port.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <libserialport.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace pack_serial {
namespace {

// The error number is a parameter, so a caller can also report a fixed code, as Read does with
// EBADF; a result reads like "open /dev/ttyUSB0: No such file or directory".
std::string errnoText(const std::string& op, const std::string& name, int err) {
  return op + " " + name + ": " + std::strerror(err);
}

std::string spError(sp_return r) {
  if (r == SP_ERR_FAIL) {
    // Only SP_ERR_FAIL stands for an operating system error with its own message. The library
    // allocates that message, so it is copied into text before being freed.
    char* msg = sp_last_error_message();
    std::string text = msg != nullptr ? msg : "serial port enumeration failed";
    sp_free_error_message(msg);
    return text;
  }
  switch (r) {
    case SP_ERR_ARG:
      return "invalid argument";
    case SP_ERR_MEM:
      return "out of memory";
    case SP_ERR_SUPP:
      return "serial port enumeration not supported";
    default:
      return "serial port enumeration failed";
  }
}

// The ports libserialport finds; freed on every path.
struct SpList {
  // Stays null when listing fails, so the destructor has nothing to free.
  sp_port** ports = nullptr;
  ~SpList() {
    if (ports != nullptr) {
      sp_free_port_list(ports);
    }
  }
};

class LibSerialPortLister final : public PortLister {
 public:
  bool DetailedList(std::vector<PortDetail>& out, std::string& error) override {
    out.clear();
    SpList list;
    const sp_return r = sp_list_ports(&list.ports);
    if (r != SP_OK) {
      error = spError(r);
      return false;
    }
    // The library ends the array with a null pointer instead of giving a count.
    for (sp_port** p = list.ports; *p != nullptr; ++p) {
      PortDetail d;
      d.name = text(sp_get_port_name(*p));
      if (sp_get_port_transport(*p) == SP_TRANSPORT_USB) {
        d.isUSB = true;
        int vid = 0;
        int pid = 0;
        if (sp_get_port_usb_vid_pid(*p, &vid, &pid) == SP_OK) {
          // Four lower-case hex digits with leading zeros: vendor id 1027 becomes "0403". Text
          // compared with this field must have the same form.
          d.vid = fmt::format("{:04x}", vid);
          d.pid = fmt::format("{:04x}", pid);
        }
        d.product = text(sp_get_port_usb_product(*p));
        d.serialNumber = text(sp_get_port_usb_serial(*p));
      }
      out.push_back(std::move(d));
    }
    return true;
  }

  bool NameList(std::vector<std::string>& out, std::string& error) override {
    out.clear();
    SpList list;
    const sp_return r = sp_list_ports(&list.ports);
    if (r != SP_OK) {
      error = spError(r);
      return false;
    }
    for (sp_port** p = list.ports; *p != nullptr; ++p) {
      out.push_back(text(sp_get_port_name(*p)));
    }
    return true;
  }

 private:
  // The library returns null for a description it does not have, and building a std::string from
  // null is undefined behaviour.
  static std::string text(const char* s) { return s != nullptr ? s : ""; }
};

// termios takes speed constants, not plain numbers. For a rate outside this list, out is left
// untouched and Open fails before it touches the device.
bool speedOf(int baud, speed_t& out) {
  switch (baud) {
    case 1200:
      out = B1200;
      return true;
    case 2400:
      out = B2400;
      return true;
    case 4800:
      out = B4800;
      return true;
    case 9600:
      out = B9600;
      return true;
    case 19200:
      out = B19200;
      return true;
    case 38400:
      out = B38400;
      return true;
    case 57600:
      out = B57600;
      return true;
    case 115200:
      out = B115200;
      return true;
    default:
      return false;
  }
}

// Never negative, because poll treats a negative time-out as "wait for ever". Fractions are cut
// off, so 0.9 ms left already counts as 0, which Drain and Write take as expired.
int remainingMs(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return static_cast<int>(std::max<int64_t>(0, left.count()));
}

}  // namespace

std::shared_ptr<PortLister> SystemPortLister() { return std::make_shared<LibSerialPortLister>(); }

std::unique_ptr<SerialPort> SerialPort::Open(const std::string& name, int baud, std::string& error) {
  speed_t speed{};
  if (!speedOf(baud, speed)) {
    error = fmt::format("Invalid serial port baud rate {}", baud);
    return nullptr;
  }
  // O_NONBLOCK keeps the open from waiting for a carrier and makes later reads and writes return
  // EAGAIN, which Read and Write depend on. O_NOCTTY stops the line becoming the controlling
  // terminal, and O_CLOEXEC keeps the descriptor, and the lock tied to it, out of executed
  // programs.
  const int fd = ::open(name.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    error = errnoText("open", name, errno);
    return nullptr;
  }
  std::unique_ptr<SerialPort> port(new SerialPort(fd, name));
  termios tio{};
  if (::tcgetattr(fd, &tio) != 0) {
    error = fmt::format("open {}: not a serial port ({})", name, std::strerror(errno));
    return nullptr;
  }
  // Another program holding the line (a terminal, a second agent) makes the port busy; flock also holds against
  // root, which TIOCEXCL does not.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    error = errno == EWOULDBLOCK ? "Serial port busy" : errnoText("lock", name, errno);
    return nullptr;
  }
  // A refused TIOCEXCL does not fail the open; the result is kept so that the destructor releases
  // only what was set here.
  port->exclusive_ = ::ioctl(fd, TIOCEXCL) == 0;
  ::cfmakeraw(&tio);
  // CSIZE is a mask over the size bits, so it must be cleared before CS8 is set. The line ends up
  // with 8 data bits, no parity, one stop bit and no hardware flow control; CLOCAL ignores the
  // modem status lines.
  tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
  tio.c_cflag |= CS8 | CLOCAL | CREAD;
  tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
  // With VMIN at 1, a non-blocking read of an empty line gives EAGAIN, not 0, so Read can take 0
  // as the end of data.
  tio.c_cc[VMIN] = 1;
  tio.c_cc[VTIME] = 0;
  if (::cfsetispeed(&tio, speed) != 0 || ::cfsetospeed(&tio, speed) != 0 || ::tcsetattr(fd, TCSANOW, &tio) != 0) {
    error = errnoText("configure", name, errno);
    return nullptr;
  }
  return port;
}

SerialPort::~SerialPort() {
  // A pseudo-terminal (and a port another process keeps open) stays exclusive until told otherwise.
  if (exclusive_) {
    ::ioctl(fd_.get(), TIOCNXCL);
  }
}

ReadResult SerialPort::Read(char* buf, size_t cap, std::stop_token stop) {
  for (;;) {
    if (stop.stop_requested()) {
      return {ReadResult::Kind::Stopped, 0, ""};
    }
    // The short poll only lets a stop request through; waiting for data itself has no time-out.
    pollfd p{fd_.get(), POLLIN, 0};
    const int r = ::poll(&p, 1, 100);
    if (r < 0) {
      if (errno == EINTR) {
        continue;
      }
      return {ReadResult::Kind::Error, 0, errnoText("read", name_, errno)};
    }
    if (r == 0) {
      continue;
    }
    if ((p.revents & POLLNVAL) != 0) {
      // poll reports a bad descriptor in revents without setting errno, so the code is supplied
      // here.
      return {ReadResult::Kind::Error, 0, errnoText("read", name_, EBADF)};
    }
    // A hang-up is not acted on before this read, so bytes still buffered are delivered first.
    const ssize_t n = ::read(fd_.get(), buf, cap);
    if (n > 0) {
      return {ReadResult::Kind::Data, static_cast<size_t>(n), ""};
    }
    if (n == 0) {
      return {ReadResult::Kind::EndOfData, 0, ""};
    }
    if (errno == EAGAIN || errno == EINTR) {
      // After a hang-up poll returns at once every time, so continuing here would spin without
      // pause.
      if ((p.revents & (POLLHUP | POLLERR)) != 0) {
        return {ReadResult::Kind::Error, 0, "read " + name_ + ": device hung up"};
      }
      continue;
    }
    return {ReadResult::Kind::Error, 0, errnoText("read", name_, errno)};
  }
}

std::string SerialPort::Drain() {
  // tcdrain has no time-out; an adapter that stops taking bytes would hold every writer for ever.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kIoBoundMs);
  for (;;) {
    int queued = 0;
    if (::ioctl(fd_.get(), TIOCOUTQ, &queued) != 0) {
      return errnoText("drain", name_, errno);
    }
    // Checked before the deadline, so a queue that empties at the last moment still counts as
    // drained. Otherwise it is looked at again after a 2 ms sleep.
    if (queued <= 0) {
      return "";
    }
    if (remainingMs(deadline) == 0) {
      return "drain " + name_ + ": timed out";
    }
    ::poll(nullptr, 0, 2);
  }
}

std::string SerialPort::Write(std::string_view data) {
  // One deadline covers the whole command, however many pieces it takes. After an error or
  // time-out, part of it may already have been sent.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kIoBoundMs);
  while (!data.empty()) {
    const ssize_t n = ::write(fd_.get(), data.data(), data.size());
    if (n > 0) {
      // The driver may take only part: if 6 of 10 bytes go out, the next round offers the
      // remaining 4.
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0 && errno != EAGAIN) {
      return errnoText("write", name_, errno);
    }
    const int left = remainingMs(deadline);
    if (left == 0) {
      return "write " + name_ + ": timed out";
    }
    pollfd p{fd_.get(), POLLOUT, 0};
    // A time-out or interrupted wait is not an error here; the loop tries the write again and then
    // rechecks the deadline.
    if (::poll(&p, 1, left) > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
      return "write " + name_ + ": device hung up";
    }
  }
  return "";
}

}  // namespace pack_serial
