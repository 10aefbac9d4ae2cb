// Where tests reach into package pack_serial: the resets that give a test the state of a fresh process. The
// agent itself never calls these.
//
// Threads: called by tests while nothing of the package runs.
#pragma once

#include <string>

namespace pack_serial {

// Back to the state of a fresh process: flags, counters, settings, lister, pending text (nothing may be
// running).
void ResetForTest();

// The package's pending text, and a fresh one.
std::string PendingTextForTest();
void ResetReassemblyForTest();

}  // namespace pack_serial
