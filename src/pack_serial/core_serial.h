// The serial link to the site microcontroller: finds the USB-serial adapter, opens it, keeps reading it (every
// chunk goes to the line reassembly), writes commands to it and polls the UPS through it. When the port fails it
// starts over with a fresh lookup; when no port is found it reports the UPS as lost.
//
// Threads: Pack_Serial runs on the serial task's thread ("qv-serial") and becomes the dispatcher; it starts one
// reader thread per connection ("qv-serial-rd"). The UPS poller is a job of the shared timer thread
// (helpers::Timer): each of its queries is a short step, the pauses between them are the timer's. The send operations
// are called from the poller, the control- message handler and task-command threads. The flags are atomic; the open
// port is guarded by the port lock, which is held for the drain-and-write of one command so two commands never
// interleave on the wire.
#pragma once

#include <memory>
#include <stop_token>
#include <string>
#include <utility>

#include "pack_serial/channel.h"
#include "pack_serial/port.h"

namespace pack_serial {

// Entry of the serial task: reads monstats.ups.method and monstats.ups.usbdevlock, sets the line speed (2400 baud
// for method 1, else 115200) and runs init_PS. Returns only when `stop` is requested (tests).
void Pack_Serial(std::stop_token stop = {});
// Starts the poller and runs the dispatcher on this thread; the poller stops with it.
void init_PS(std::stop_token stop = {});

// The lookup before the open: lists the ports (printing what it finds) and picks one by vendor id, lock name or
// name; "" when none fits. A vendor-id match becomes the lock name.
std::string ChoosePort();
// The port lookup and open, with its retries; (port, true) or (nullptr, false) once the open has failed more than
// maxRetryOpenCom times in a row (or on a stop request).
std::pair<std::shared_ptr<SerialPort>, bool> setPort(std::stop_token stop = {});
// The reader of one connection; delivers the chunks it reads into `queue` and closes it when the port fails.
void readSerialCom(Rendezvous<std::string>& queue, std::stop_token stop = {});
// The dispatcher: one reader per connection, every chunk to RawSerialToQuorvex, a fresh lookup when the port fails.
void alwaysRun(std::stop_token stop = {});
// The UPS poller on the shared timer: every 5 s, queries the UPS when its data is 10 s old or older. isAuto runs
// it until `stop` (tests).
void StartPoller();
void StopPoller();
void isAuto(std::stop_token stop = {});

// Writes one command followed by CR through `port`. Returns "" or the error.
std::string sendCommand(const std::shared_ptr<SerialPort>& port, const std::string& cmd);
// Write a command through the open port; "serialPort Not Open" while the port is not usable.
std::string SendByteToSerial(const std::string& cmd);
std::string SendStringToSerial(const std::string& cmd);

// Operator command for the UPS: shown to the self-test hook first, then written unchanged (method 1) or behind
// "CMD#UPS#". Always reports success.
std::string CustomCMD(const std::string& cmd);

// Settings and state, for start-up and tests.
struct LinkSettings {
  int method = 0;        // monstats.ups.method
  std::string lockName;  // monstats.ups.usbdevlock
};
// Applies the settings as Pack_Serial does (speed from the method).
void ApplySettings(const LinkSettings& s);
int BaudRate();
bool PortOK();
bool ListenRunning();
int OpenErrorCount();
std::string LockPortName();

// Cadences and limits of the link.
inline constexpr int kMaxRetryOpenCom = 10;
inline constexpr size_t kLenByteBuff = 10000;

}  // namespace pack_serial
