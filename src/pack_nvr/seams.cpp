// The package's calls into other packages, each behind its seam (see seams.h).
#include "pack_nvr/seams.h"

#include "bandwidth/bandwidth.h"
#include "handler/custom_log.h"
#include "handler/schedule_and_task.h"
#include "helpers/seam.h"
#include "pack_notif/notifications.h"
#include "pack_nvr/capture_common.h"
#include "pack_nvr/driver.h"
#include "pack_nvr/frame.h"
#include "pack_serial/core_serial.h"

namespace pack_nvr {
namespace {

// Never freed: command threads may still use them while the process ends.
helpers::Seam<CommandTargets>& commandTargets() {
  static auto* s = new helpers::Seam<CommandTargets>();
  return *s;
}

// The function-local static is built on first use, and C++ makes that construction thread-safe, so
// no start-up order between source files matters.
helpers::Seam<StateReports>& stateReports() {
  static auto* s = new helpers::Seam<StateReports>();
  return *s;
}

helpers::Seam<CaptureTargets>& captureTargets() {
  static auto* s = new helpers::Seam<CaptureTargets>();
  return *s;
}

}  // namespace

// The base class methods are the real calls. A replacement given to SetCommandTargets can override
// them and so divert commands from the other packages.
std::string CommandTargets::CustomCMD(const std::string& command) { return pack_serial::CustomCMD(command); }

void CommandTargets::DoScheduler() { handler::DoScheduler(); }

void CommandTargets::ManageCustomLog(const std::string& fileName) { handler::ManageCustomLog(fileName); }

std::string CommandTargets::UpdateBandwidth(const std::string& interfaceName) {
  std::string error;  // always empty: the report carries its failures
  return bandwidth::UpdateBandwidth(interfaceName, error);
}

// Stays within this package, yet goes through the seam so that a replacement can answer NVR
// commands too.
std::string CommandTargets::NvrExec(const std::string& word, const std::string& text, bool publish) {
  return GetNVR_Exec(word, text, publish);
}

void SetCommandTargets(std::shared_ptr<CommandTargets> targets) { commandTargets().Set(std::move(targets)); }

// The caller shares ownership, so a target it holds stays alive even if another is installed
// meanwhile.
std::shared_ptr<CommandTargets> CurrentCommandTargets() { return commandTargets().Get(); }

void StateReports::Nvr(int state, const std::string& msg) { pack_notif::SendNotif_Nvr(state, msg); }

void StateReports::Cctv(int state, const std::string& msg) { pack_notif::SendNotif_Cctv(state, msg); }

void SetStateReports(std::shared_ptr<StateReports> reports) { stateReports().Set(std::move(reports)); }

// The pointer returned by Get lives until the end of the statement, which keeps the report object
// alive for the whole call.
void NotifyNvr(int state, const std::string& msg) { stateReports().Get()->Nvr(state, msg); }

void NotifyCctv(int state, const std::string& msg) { stateReports().Get()->Cctv(state, msg); }

void SetCaptureTargets(std::shared_ptr<CaptureTargets> targets) { captureTargets().Set(std::move(targets)); }

// Returns whatever address the installed target gives for the camera URL, so captures can be
// pointed elsewhere without changing their callers.
std::string RtspCaptureTarget(const std::string& url) { return captureTargets().Get()->RtspUrl(url); }

}  // namespace pack_nvr
