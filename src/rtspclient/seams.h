// Where tests reach into package rtspclient: the resets that give a test the state of a fresh process and the
// settings a test shortens. The agent itself never calls these.
//
// Threads: called by tests while nothing of the package runs.
#pragma once

#include <chrono>

namespace rtspclient {

// A shorter start grace, so a hanging stand-in is killed in a second; a zero restores kStartGrace.
void SetStartGraceForTests(std::chrono::milliseconds grace);

}  // namespace rtspclient
