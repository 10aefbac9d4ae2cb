// The task command dispatcher: runs one remote task command ("word#arg#arg..."), handling the file, log, UPS
// self-test, shell, bandwidth and schedule words itself (the local files it answers with: local_files.h) and
// forwarding every other word to the NVR driver frame. The words it hands to other packages go through the
// CommandTargets seam (seams.h).
//
// Threads: CallCMD runs on a task-command thread of the control-message handler (several at once) or on the
// publisher's daily-request thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace pack_nvr {

// The setting that bounds an operator's shell command (command_app), in seconds; the child and what it started
// are killed when it runs longer. Unset, zero or negative means the default.
inline constexpr const char* kCommandAppTimeoutKey = "monstats.app.command-timeout";
inline constexpr std::chrono::seconds kDefaultCommandAppTimeout{600};

// Runs one task command: `word` is the first "#"-field of `text`. `suppressed` turns off the NVR frame's own
// reply publication (the daily recording-day request). `echo` marks a text that this program itself published on
// the command topic and received back: it goes to the NVR frame as an unlisted word with publishing off, never
// to the words handled here, so a reply can never feed itself.
void CallCMD(const std::string& word, const std::string& text, bool suppressed, bool echo = false);

// Refreshes, from the configuration, SiteID of the status record and Ip, Username, Password, Tipe of the NVR
// connection settings (before every task command and at the start of the publisher).
void RefreshSettingsFromConfig();

// The reply topic of the log words: the publish topic with every "msg" replaced by "cmd".
std::string ReplyTopic();

}  // namespace pack_nvr
