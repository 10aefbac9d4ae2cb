// The UPS battery self-test: the hook that sees every operator command before it is written to the UPS, the
// countdown that records the UPS record once a second into new_test_ups_log.json and forces frequent status
// publications, and the upload of that log when the test ends or is cancelled.
//
// Threads: ManageEvt and handleSelfTest run on the caller's thread (task-command threads, through the operator
// command); each started test counts down on a thread of its own. Starts are serialised by one package lock; the
// countdowns share only the status record (status-model lock) and the log file (serialised by its appender).
#pragma once

#include <string>
#include <utility>

namespace pack_ups {

inline constexpr const char* kSelfTestLog = "new_test_ups_log.json";

// "CT" cancels (flag cleared, log uploaded at once); "T" and two digits starts a test; anything else: nothing.
void ManageEvt(const std::string& cmd);

// Starts a self-test of the minutes in `cmd` ("T05"); prints "Invalid command in handleSelfTest:" otherwise.
void handleSelfTest(const std::string& cmd);

// Minutes of a "T<n>" command and whether the text is one.
std::pair<int, bool> extractDurationFromCommand(const std::string& cmd);

// Tests: wait until every countdown started so far has ended, or stop them all and wait.
void WaitForSelfTests();
void StopSelfTests();

}  // namespace pack_ups
