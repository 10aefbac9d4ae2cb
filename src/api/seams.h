// Where tests reach into package api: the resets that give a test the state of a fresh process. The
// agent itself never calls these.
//
// Threads: called by tests while nothing of the package runs.
#pragma once

namespace api {

// Back to the empty command context of a fresh process.
void ResetCommandContext();

}  // namespace api
