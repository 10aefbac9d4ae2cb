// The NVR driver frame: the family table and the entry point every NVR command goes through.
// Called from the NVR poller's poll tasks and from task-command tasks (any thread).
#pragma once

#include <string>

namespace pack_nvr {

// Picks the driver of the configured NVR family and runs one command through it. Returns the reply envelope,
// or "" (an unknown family prints "Unknown NVR Type"; a failed command clears ReadNvrRunning).
std::string GetNVR_Exec(const std::string& word, const std::string& text, bool blPubNow);

}  // namespace pack_nvr
