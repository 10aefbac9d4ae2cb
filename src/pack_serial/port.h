// The serial line itself: enumeration of the board's serial ports (with their USB details) behind a small
// interface, and one open port on POSIX termios, which drives a real USB-serial adapter and a pseudo-terminal
// alike.
//
// Threads: a SerialPort is shared by the reader thread (Read) and the writers (Drain, Write); the serial link
// serialises Drain and Write under its port lock, and Read may run alongside them. Listers are called from the
// reader thread only.
#pragma once

#include <cstddef>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "helpers/fd.h"

namespace pack_serial {

// One entry of the detailed port list.
struct PortDetail {
  std::string name;     // "/dev/ttyUSB0"
  std::string product;  // USB product name, may be empty
  bool isUSB = false;
  std::string vid;           // USB vendor id as hex text ("10c4")
  std::string pid;           // USB product id as hex text
  std::string serialNumber;  // USB serial number
};

// Where the port lookup gets its lists. Each returns false with an error text when the platform fails.
class PortLister {
 public:
  virtual ~PortLister() = default;
  virtual bool DetailedList(std::vector<PortDetail>& out, std::string& error) = 0;
  virtual bool NameList(std::vector<std::string>& out, std::string& error) = 0;
};

// The platform's lists (libserialport: the ports under /sys/class/tty).
std::shared_ptr<PortLister> SystemPortLister();

// What one read brought.
struct ReadResult {
  enum class Kind { Data, EndOfData, Error, Stopped } kind = Kind::Data;
  size_t bytes = 0;
  std::string error;
};

class SerialPort {
 public:
  // Opens `name` for reading and writing, exclusively (a second opener fails with "Serial port busy"), and sets
  // the line: `baud`, 8 data bits, no parity, one stop bit, no flow control, raw bytes. nullptr with `error`.
  static std::unique_ptr<SerialPort> Open(const std::string& name, int baud, std::string& error);
  ~SerialPort();
  SerialPort(const SerialPort&) = delete;
  SerialPort& operator=(const SerialPort&) = delete;

  const std::string& name() const { return name_; }

  // Waits until bytes arrive, the device reports end of data or fails (a vanished adapter, a hung-up
  // pseudo-terminal), or `stop` is requested. There is no time-out on waiting for data.
  ReadResult Read(char* buf, size_t cap, std::stop_token stop);
  // Waits until pending output has been transmitted, at most kIoBound. Returns "" or the error.
  std::string Drain();
  // Writes all of `data`, giving up after kIoBound. Returns "" or the error.
  std::string Write(std::string_view data);

  // Bound of one drain or write: a few hundred bytes take well under a second even at 2400 baud.
  static constexpr int kIoBoundMs = 3000;

 private:
  SerialPort(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  helpers::UniqueFd fd_;
  std::string name_;
  bool exclusive_ = false;  // TIOCEXCL set by this handle
};

}  // namespace pack_serial
