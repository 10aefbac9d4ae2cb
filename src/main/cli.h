// The agent's command line. Without arguments the program is the service (main.cpp); `check` runs the field-install
// doctor (check.h), `--version` and `--help` print and end, and anything else prints the usage and ends with status 2.
//
// The command line of package `main` lives in namespace `cli`: `main` itself cannot name a namespace beside the
// function main. Called from the entry thread before anything else runs.
#pragma once

namespace cli {

// The program version, reported as "verbin" in the status record.
inline constexpr const char* kVersion = "1.0.0";

// Runs the command the arguments name (argc > 1) and returns the exit status.
int Main(int argc, char** argv);

}  // namespace cli
