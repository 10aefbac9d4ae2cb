// Where tests reach into package broker: the calls the control messages make into other packages (one object
// whose default is the real call: the serial link, the controller report, the task dispatcher) and the resets
// that give a test the state of a fresh process. The agent itself never replaces anything here.
//
// Threads: SetControlTargets and the resets are called by tests while no message is handled; the targets are
// read by the control-message, task-command and link threads.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>

namespace broker {

class ControlTargets {
 public:
  virtual ~ControlTargets() = default;
  // Writes one line to the site microcontroller (pack_serial); returns an error text or "".
  virtual std::string SendStringToSerial(const std::string& line);
  // Reports the controller state to the backend (pack_notif).
  virtual void SendNotif_Ctl(int state);
  // Runs a task command (pack_nvr's dispatcher).
  virtual void CallCMD(const std::string& word, const std::string& text, bool suppressed, bool echo);
};
// nullptr: the real calls.
void SetControlTargets(std::shared_ptr<ControlTargets> targets);
std::shared_ptr<ControlTargets> CurrentControlTargets();

// Targets that hand each call to a function; a call without one is the real call.
class ControlFunctions : public ControlTargets {
 public:
  std::function<std::string(const std::string& line)> serial;
  std::function<void(int state)> notifCtl;
  std::function<void(const std::string& word, const std::string& text, bool suppressed, bool echo)> callCmd;

  std::string SendStringToSerial(const std::string& line) override {
    return serial ? serial(line) : ControlTargets::SendStringToSerial(line);
  }
  void SendNotif_Ctl(int state) override { notifCtl ? notifCtl(state) : ControlTargets::SendNotif_Ctl(state); }
  void CallCMD(const std::string& word, const std::string& text, bool suppressed, bool echo) override {
    callCmd ? callCmd(word, text, suppressed, echo) : ControlTargets::CallCMD(word, text, suppressed, echo);
  }
};

// Clears the repeat filter, the echo memory and the targets.
void ResetControlForTest();
// Ends the link and its threads (disconnects without the last will, forgets the client) and clears the state of
// this package. A message handler blocked in a test's target must be released first.
void ShutdownForTest();

}  // namespace broker
