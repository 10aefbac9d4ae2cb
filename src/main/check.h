// `quorvex check`: the field-install doctor a technician runs in the agent's working folder
// (`cd /var/lib/quorvex && sudo -u quorvex quorvex check`).
//
// It reads config.yml as the agent would (the environment's overrides included) and names what is wrong with it
// (unknown keys, values of the wrong type, deployment values not set), then tries each link of the site with the
// configured values: the broker (reached, credentials accepted, TLS verified when set), the backend's site lookup
// for this machine, the recorder's login for its family, the serial port found by its lock name and the UPS's
// answer to a status query, and the free space of the working folder. One line per check, OK or FAIL with the
// reason in plain words; every check is bounded to a few seconds. It never writes config.yml and starts none of the
// service's tasks; a serial port the running agent holds is reported as such, not as a failure. The recorder's
// login runs in a temporary folder, so the login files of the running agent (cookie.txt, csrftoken.txt) stay as
// they are; a pinned recorder key is checked against nvr-key-pin.txt but never written.
//
// Threads: the calling thread runs every check; the broker check's MQTT client runs its own library threads, and a
// host-name lookup runs on a helper thread so that it can be bounded.
#pragma once

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace cli {

struct CheckLine {
  bool ok = false;
  std::string name;    // "config.yml", "broker", "backend", "recorder", "serial port", "disk space"
  std::string reason;  // plain words
};

// The problems of the configuration file at `path`, or one OK line when it has none. `getenv` gives the
// environment overrides (as the agent reads them).
std::vector<CheckLine> CheckConfigFile(const std::string& path,
                                       const std::function<const char*(const char*)>& getenv = ::getenv);

// "  OK    broker       ..." as printed.
std::string FormatCheckLine(const CheckLine& line);

// Runs every check in the current folder and prints the lines on standard output; returns the exit status (0 when
// every check passed, 1 otherwise). What the packages print or log while they are tried is not shown.
int RunCheck();

}  // namespace cli
