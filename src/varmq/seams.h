// Where tests reach into package varmq: the resets that give a test the state of a fresh process. The
// agent itself never calls these.
//
// Threads: called by tests while nothing of the package runs.
#pragma once

namespace varmq {

// Back to the state of a fresh process: window closed (unset), count 0, no publisher, empty MQTT settings.
void ResetForTest();

}  // namespace varmq
