// The NVR driver frame: the family table, the entry point every NVR command goes through, the procedure shared by
// all drivers, and the NVR poller.
//
// Threads: Pack_NVR runs on its own monitor thread (started through app::Run_Monitor_Device) and starts at most one
// poll thread at a time. GetNVR_Exec is called from that poll thread and from task-command threads (any thread,
// several at once).
#pragma once

#include <stop_token>
#include <string>
#include <string_view>

#include "pack_nvr/driver.h"

namespace pack_nvr {

// Picks the driver of the configured NVR family and runs one command through it. Returns the reply envelope,
// or "" (an unknown family prints "Unknown NVR Type"; a failed command clears ReadNvrRunning).
std::string GetNVR_Exec(const std::string& word, const std::string& text, bool blPubNow);

// One row of the family table.
struct Family {
  std::string_view tipe;    // NVRSetData.Tipe, compared exactly
  std::string_view scheme;  // BaseURL = scheme + Ip + apiPath
  std::string_view apiPath;
  std::string_view envelope;          // fmt format: the command word, then the data
  std::string_view loginFailureLine;  // logged before the error text
  std::string_view failureLine;       // logged before the error text ("" logs the error alone)
  bool emptyWordIsNoop = false;       // an empty command word returns "" before the login
  bool setsLoginURL = false;          // the family needs monstats.nvr.login-url
  DriverFactory factory = nullptr;
};
// The row of `tipe`, or nullptr for a family outside the table.
const Family* FindFamily(std::string_view tipe);

// The reply envelope of a family: the format filled with the word and the data ("{}" for empty data), every tab,
// line feed and carriage return removed. The word is written as JSON text content (quotes, backslashes and control
// bytes escaped), so it is the envelope's "cmd" whatever it holds.
std::string BuildEnvelope(const Family& family, const std::string& word, const std::string& data);

// The NVR monitor task: runs the polling loop, and again 30 s after it ends, until `stop`. Guarded: an unexpected
// failure is printed as "Recovered from panic:" and ends the task. At most one poll runs at a time: a pass that
// finds the previous poll still running skips its poll and logs so.
void Pack_NVR(std::stop_token stop = {});
// True while a poll started by Pack_NVR is still running.
bool NvrPollRunning();

}  // namespace pack_nvr
