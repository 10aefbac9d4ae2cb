// Where tests reach into package handler: the resets that give a test the state of a fresh process. The
// agent itself never calls these.
//
// Threads: called by tests while nothing of the package runs.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "helpers/clock.h"

namespace handler {

// Back to a fresh process: the timed jobs stopped, the upload worker idle, the midnight job not yet run.
void ResetLogSyncForTest();

// The scheduler's job table: a copy of jobMap (kind to job id).
std::vector<std::pair<std::string, int>> JobMapForTest();
// Stops and forgets every job and replay, and waits for the commands being sent.
void ResetSchedulerForTest();

}  // namespace handler
