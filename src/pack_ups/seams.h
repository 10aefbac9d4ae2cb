// Where tests reach into package pack_ups: the resets that give a test the state of a fresh process. The
// agent itself never calls these.
//
// Threads: called by tests while nothing of the package runs.
#pragma once

namespace pack_ups {

// The decoder back to the state of a fresh process.
void ResetDecoderForTest();

}  // namespace pack_ups
