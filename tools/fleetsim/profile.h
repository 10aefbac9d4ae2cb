// The traffic profile of one real agent: what crosses its MQTT connection in each phase of a site's life, as
// measured through the tap, kept as a small JSON file (tools/fleetsim/profile.json) that the fleet runs play.
//
// Phases: "start" (the publish window start-up opens), "storm" (UPS alarms and recorder loss, window closed),
// "idle" (window closed, nothing happening), "open" (an operator's application keeps the window open) and
// "open-steady" (its part after the window's first, denser publications), "commands" (get_nvr_info asked a few
// times). Pure data and functions; any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "fleet.h"
#include "tap.h"

namespace fleetsim {

struct Tally {
  uint64_t packets = 0;
  uint64_t bytes = 0;  // on the wire
  uint64_t publishes = 0;
  uint64_t publishBytes = 0;                                    // payloads
  std::map<std::string, std::pair<uint64_t, uint64_t>> byType;  // packet type -> (count, bytes)
  std::map<std::string, std::pair<uint64_t, uint64_t>> byCmd;   // publication cmd -> (count, payload bytes)
};

struct PhaseMeasure {
  std::string name;
  double seconds = 0;
  Tally up;    // agent -> broker
  Tally down;  // broker -> agent
  uint64_t backendRequests = 0;
  uint64_t backendBytes = 0;
};

struct Profile {
  std::string measuredAt;
  std::string load;
  std::string family;
  double listenEverySeconds = 60;  // the operator's window word, as fleetsim's operator sends it
  std::string listenWord = "app-listen";
  std::string command = "get_nvr_info";
  std::vector<PhaseMeasure> phases;

  const PhaseMeasure* Find(const std::string& name) const;
  // Per hour of the phase.
  static double PerHour(uint64_t n, double seconds) { return seconds > 0 ? n * 3600.0 / seconds : 0; }
  // What a simulated site plays in each phase, and the size of its answer to a command.
  PhasePlan Plan(Phase p) const;
  size_t ReplyBytes() const;
};

// Counts the tap's packets of `agent` in [from, to).
Tally TallyOf(const std::vector<TapPacket>& packets, int agent, bool up, TimePoint from, TimePoint to);

std::string ProfileToJson(const Profile& p);
// Throws std::runtime_error on a file that is no profile.
Profile ProfileFromJson(const std::string& text);

// A table of the profile per hour, for the terminal and the sizing page.
std::string DescribeProfile(const Profile& p);

}  // namespace fleetsim
