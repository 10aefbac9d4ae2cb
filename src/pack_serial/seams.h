// Where tests reach into package pack_serial: the port lister the lookup asks, and the resets that give a test the
// state of a fresh process. The agent itself never calls these.
//
// Threads: called by tests while nothing of the package runs.
#pragma once

#include <memory>
#include <string>

#include "pack_serial/port.h"

namespace pack_serial {

// Where the lookup gets its port lists (the platform's by default; nullptr restores it).
void SetPortLister(std::shared_ptr<PortLister> lister);

// Back to the state of a fresh process: flags, counters, settings, lister, pending text (nothing may be
// running).
void ResetForTest();

// The package's pending text, and a fresh one.
std::string PendingTextForTest();
void ResetReassemblyForTest();

}  // namespace pack_serial
