// Where tests reach into package app: the resets that give a test the state of a fresh process. The
// agent itself never calls these.
//
// Threads: called by tests while nothing of the package runs.
#pragma once

namespace app {

// Stops the watchdog's pinger and forgets every loop.
void StopWatchdogForTest();

// Forgets the day of the last recording-day request.
void ResetPublisherForTest();

// Forgets the grant token without touching the store (a clean console).
void ResetGrantToken();

}  // namespace app
