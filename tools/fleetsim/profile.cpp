// The traffic profile file and its tallies.
#include "profile.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "mqtt_wire.h"

namespace fleetsim {
namespace {

// Counts tap packets into tallies, keeps the tallies of each phase as JSON, and derives from a
// loaded profile the rates and sizes a simulated site plays. tallyJson and tallyFrom must agree on
// the key names, because a missing key is read as zero and not reported. Plan and ReplyBytes find
// phases by name, so those names are part of the file format. The per_hour block is written but
// not read back; rates are always worked out again from counts and seconds.
nlohmann::json tallyJson(const Tally& t) {
  nlohmann::json j;
  j["packets"] = t.packets;
  j["bytes"] = t.bytes;
  j["publishes"] = t.publishes;
  j["publish_payload_bytes"] = t.publishBytes;
  for (const auto& [k, v] : t.byType) {
    // The first entry creates the by_type object, so an empty map leaves no such key; tallyFrom
    // therefore tests for it before reading.
    j["by_type"][k] = {{"count", v.first}, {"bytes", v.second}};
  }
  for (const auto& [k, v] : t.byCmd) {
    j["by_cmd"][k] = {{"count", v.first}, {"payload_bytes", v.second}};
  }
  return j;
}

Tally tallyFrom(const nlohmann::json& j) {
  Tally t;
  // The type of the default decides what value() returns: a plain 0 would give an int and cut
  // large counts.
  t.packets = j.value("packets", uint64_t{0});
  t.bytes = j.value("bytes", uint64_t{0});
  t.publishes = j.value("publishes", uint64_t{0});
  t.publishBytes = j.value("publish_payload_bytes", uint64_t{0});
  if (j.contains("by_type")) {
    for (const auto& [k, v] : j["by_type"].items()) {
      t.byType[k] = {v.value("count", uint64_t{0}), v.value("bytes", uint64_t{0})};
    }
  }
  if (j.contains("by_cmd")) {
    for (const auto& [k, v] : j["by_cmd"].items()) {
      t.byCmd[k] = {v.value("count", uint64_t{0}), v.value("payload_bytes", uint64_t{0})};
    }
  }
  return t;
}

}  // namespace

// The pointer leads into phases and holds only until that vector changes. If a name occurs twice,
// the first one wins.
const PhaseMeasure* Profile::Find(const std::string& name) const {
  for (const auto& p : phases) {
    if (p.name == name) {
      return &p;
    }
  }
  return nullptr;
}

PhasePlan Profile::Plan(Phase phase) const {
  // Open is played from the steady part, without the denser publications at the window's start.
  // Any phase other than Idle and Open takes the storm figures.
  const char* name = phase == Phase::Idle ? "idle" : phase == Phase::Open ? "open-steady" : "storm";
  PhasePlan plan;
  const PhaseMeasure* m = Find(name);
  if (m == nullptr) {
    throw std::runtime_error(std::string("the profile has no phase ") + name);
  }
  plan.upPerHour = PerHour(m->up.publishes, m->seconds);
  // The mean payload, rounded down: 10 publications with 2345 bytes give 234. Without publications
  // there is nothing to divide by, and the size is 0.
  plan.upBytes = m->up.publishes > 0 ? static_cast<size_t>(m->up.publishBytes / m->up.publishes) : 0;
  if (phase == Phase::Open && listenEverySeconds > 0) {
    // An interval of 60 s gives 60 words per hour. With an interval of zero or less the plan keeps
    // its defaults for the downward side.
    plan.downPerHour = 3600.0 / listenEverySeconds;
    plan.downWord = listenWord;
  }
  return plan;
}

// The mean payload of the publications up that bear the command's own name. A missing phase or
// answer gives 0, whereas Plan throws when its phase is missing.
size_t Profile::ReplyBytes() const {
  const PhaseMeasure* m = Find("commands");
  if (m == nullptr) {
    return 0;
  }
  const auto it = m->up.byCmd.find(command);
  if (it == m->up.byCmd.end() || it->second.first == 0) {
    return 0;
  }
  return static_cast<size_t>(it->second.second / it->second.first);
}

Tally TallyOf(const std::vector<TapPacket>& packets, int agent, bool up, TimePoint from, TimePoint to) {
  Tally t;
  for (const auto& p : packets) {
    // The start belongs to the span and the end does not, so a packet on the border of two
    // adjoining spans is counted once.
    if (p.agent != agent || p.up != up || p.at < from || p.at >= to) {
      continue;
    }
    ++t.packets;
    t.bytes += p.bytes;
    // The first packet of a type creates its pair with both counts at zero.
    auto& ty = t.byType[PacketTypeName(p.type)];
    ++ty.first;
    ty.second += p.bytes;
    if (p.type == static_cast<uint8_t>(PacketType::Publish)) {
      ++t.publishes;
      t.publishBytes += p.payloadBytes;
      auto& c = t.byCmd[p.cmd.empty() ? "(other)" : p.cmd];
      ++c.first;
      c.second += p.payloadBytes;
    }
  }
  return t;
}

std::string ProfileToJson(const Profile& p) {
  nlohmann::json j;
  j["measured_at"] = p.measuredAt;
  j["load_average"] = p.load;
  j["family"] = p.family;
  j["operator"] = {
      {"listen_every_seconds", p.listenEverySeconds}, {"listen_word", p.listenWord}, {"command", p.command}};
  for (const auto& ph : p.phases) {
    nlohmann::json o;
    o["name"] = ph.name;
    o["seconds"] = ph.seconds;
    o["up"] = tallyJson(ph.up);
    o["down"] = tallyJson(ph.down);
    o["backend"] = {{"requests", ph.backendRequests}, {"body_bytes", ph.backendBytes}};
    o["per_hour"] = {{"up_publishes", Profile::PerHour(ph.up.publishes, ph.seconds)},
                     {"up_bytes", Profile::PerHour(ph.up.bytes, ph.seconds)},
                     {"down_publishes", Profile::PerHour(ph.down.publishes, ph.seconds)},
                     {"down_bytes", Profile::PerHour(ph.down.bytes, ph.seconds)},
                     {"backend_requests", Profile::PerHour(ph.backendRequests, ph.seconds)}};
    j["phases"].push_back(o);
  }
  return j.dump(2) + "\n";
}

Profile ProfileFromJson(const std::string& text) {
  // With exceptions switched off, broken text comes back as a discarded value and ends in the same
  // error as valid JSON of the wrong shape.
  const auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object() || !j.contains("phases") || !j["phases"].is_array()) {
    throw std::runtime_error("not a traffic profile");
  }
  Profile p;
  p.measuredAt = j.value("measured_at", "");
  p.load = j.value("load_average", "");
  p.family = j.value("family", "");
  if (j.contains("operator")) {
    // These defaults repeat the initialisers in Profile, which stand when the whole operator block
    // is absent; change both together.
    p.listenEverySeconds = j["operator"].value("listen_every_seconds", 60.0);
    p.listenWord = j["operator"].value("listen_word", "app-listen");
    p.command = j["operator"].value("command", "get_nvr_info");
  }
  for (const auto& o : j["phases"]) {
    PhaseMeasure ph;
    ph.name = o.value("name", "");
    ph.seconds = o.value("seconds", 0.0);
    // A missing direction is read as an empty object and so becomes a tally of zeros.
    ph.up = tallyFrom(o.value("up", nlohmann::json::object()));
    ph.down = tallyFrom(o.value("down", nlohmann::json::object()));
    if (o.contains("backend")) {
      ph.backendRequests = o["backend"].value("requests", uint64_t{0});
      ph.backendBytes = o["backend"].value("body_bytes", uint64_t{0});
    }
    p.phases.push_back(std::move(ph));
  }
  return p;
}

std::string DescribeProfile(const Profile& p) {
  // The widths here and in the row format below must stay the same, or the columns no longer line
  // up.
  std::string out = fmt::format("{:<12} {:>8} {:>12} {:>12} {:>12} {:>12} {:>14}  {}\n", "phase", "seconds", "up msg/h",
                                "up B/h", "down msg/h", "down B/h", "backend req/h", "publications up");
  for (const auto& ph : p.phases) {
    std::string cmds;
    for (const auto& [k, v] : ph.up.byCmd) {
      // A profile read from a file may hold an entry with count zero, so the mean is guarded
      // against division by zero.
      cmds += fmt::format("{}{} x{} ({} B)", cmds.empty() ? "" : ", ", k, v.first, v.first ? v.second / v.first : 0);
    }
    out += fmt::format("{:<12} {:>8.0f} {:>12.1f} {:>12.0f} {:>12.1f} {:>12.0f} {:>14.1f}  {}\n", ph.name, ph.seconds,
                       Profile::PerHour(ph.up.publishes, ph.seconds), Profile::PerHour(ph.up.bytes, ph.seconds),
                       Profile::PerHour(ph.down.publishes, ph.seconds), Profile::PerHour(ph.down.bytes, ph.seconds),
                       Profile::PerHour(ph.backendRequests, ph.seconds), cmds);
  }
  return out;
}

}  // namespace fleetsim
