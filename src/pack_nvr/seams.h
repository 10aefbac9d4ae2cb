// Where tests reach into package pack_nvr: the calls it makes into other packages (each a helpers::Seam whose
// default is the real call), the request limits, and the resets that give a test the state of a fresh process.
// The agent itself never replaces anything here.
//
// Threads: the Set* and Reset* functions are called by tests before the commands they start (nothing of the
// package may be running for a reset); the seams are read by the command and poll threads.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "api/api.h"
#include "pack_nvr/nvr_http.h"
#include "pack_nvr/spc/client.h"

namespace pack_nvr {

// What the task dispatcher runs outside its own words: the UPS operator command (pack_serial), the schedule
// reload and the self-test log upload (handler), the bandwidth report (bandwidth) and the NVR driver frame.
class CommandTargets {
 public:
  virtual ~CommandTargets() = default;
  virtual std::string CustomCMD(const std::string& command);
  virtual void DoScheduler();
  virtual void ManageCustomLog(const std::string& fileName);
  virtual std::string UpdateBandwidth(const std::string& interfaceName);
  virtual std::string NvrExec(const std::string& word, const std::string& text, bool publish);
};
void SetCommandTargets(std::shared_ptr<CommandTargets> targets);
// The real targets, except that every word for the NVR frame goes to a function (a test's recorder).
class NvrFrameFunction : public CommandTargets {
 public:
  using Fn = std::function<std::string(const std::string& word, const std::string& text, bool publish)>;
  explicit NvrFrameFunction(Fn fn) : fn_(std::move(fn)) {}
  std::string NvrExec(const std::string& word, const std::string& text, bool publish) override {
    return fn_(word, text, publish);
  }

 private:
  Fn fn_;
};

// The backend notifications of the recorder's and the cameras' states (pack_notif).
class StateReports {
 public:
  virtual ~StateReports() = default;
  virtual void Nvr(int state, const std::string& msg);
  virtual void Cctv(int state, const std::string& msg);
};
void SetStateReports(std::shared_ptr<StateReports> reports);
// Reports handed to two functions (a test records them, or drops them).
class StateReportFunctions : public StateReports {
 public:
  using Fn = std::function<void(int state, const std::string& msg)>;
  StateReportFunctions(Fn nvr, Fn cctv) : nvr_(std::move(nvr)), cctv_(std::move(cctv)) {}
  // Reports dropped.
  static std::shared_ptr<StateReports> Dropped() {
    return std::make_shared<StateReportFunctions>([](int, const std::string&) {}, [](int, const std::string&) {});
  }
  void Nvr(int state, const std::string& msg) override { nvr_(state, msg); }
  void Cctv(int state, const std::string& msg) override { cctv_(state, msg); }

 private:
  Fn nvr_;
  Fn cctv_;
};

// The address a capture opens for an RTSP URL a driver built: the URL itself, unless a test points captures at its
// own RTSP server.
class CaptureTargets {
 public:
  virtual ~CaptureTargets() = default;
  virtual std::string RtspUrl(const std::string& url) { return url; }
};
void SetCaptureTargets(std::shared_ptr<CaptureTargets> targets);
// Capture addresses chosen by a function.
class CaptureTargetFunction : public CaptureTargets {
 public:
  explicit CaptureTargetFunction(std::function<std::string(const std::string&)> fn) : fn_(std::move(fn)) {}
  std::string RtspUrl(const std::string& url) override { return fn_(url); }

 private:
  std::function<std::string(const std::string&)> fn_;
};
// Points captures at `fn(url)`; nullptr: the URLs themselves.
inline void SetCaptureTargetFunction(std::function<std::string(const std::string&)> fn) {
  SetCaptureTargets(fn ? std::make_shared<CaptureTargetFunction>(std::move(fn)) : nullptr);
}

// Shorter request limits (the defaults in nvr_http.h are what the agent runs with).
void SetNvrRequestLimits(const NvrRequestLimits& limits);

// The implementations in use (the package's own calls go through these).
std::shared_ptr<CommandTargets> CurrentCommandTargets();

// Back to the state of a fresh process.
void ResetCaptureArgs();       // the capture arguments
void ResetHikvisionForTest();  // the disk-fault flag
void ResetHuaweiForTest();     // no login values or key pin in memory, flag cleared, idle connections closed
void ResetSpcForTest();        // empty login values and command word
// A copy of the SPC login values.
SpcLoginData SpcLoginValuesForTest();

}  // namespace pack_nvr
