// fleetsim profile: one real agent against a simulated site, its MQTT traffic measured through the tap in each
// phase of a site's life, written as the traffic profile.
#include <fmt/format.h>

#include <fstream>
#include <thread>

#include "agent_site.h"
#include "broker_under_test.h"
#include "cli.h"
#include "profile.h"
#include "support/temp_dir.h"

namespace fleetsim {
namespace {

using namespace std::chrono_literals;

// The agent's start-up window: 300 s after its first connection (and a little for the last publication).
constexpr auto kStartWindow = 305s;

// Takes one agent through a fixed row of phases and records what the tap saw in each. ProfileMain
// starts broker, tap, site and operator, waits for the agent's connection and gives each phase's
// activity to Measure, which reads the clock and the backend counters around it and tallies the
// packets in between. The order matters: the start-up window must run out before storm and idle,
// which need it closed, and open follows them because it opens the window again. The open-steady
// phase is not run but cut out of open.
struct Phaser {
  Tap& tap;
  AgentSite& site;
  Profile& profile;

  std::pair<uint64_t, uint64_t> backend() {
    uint64_t requests = 0;
    uint64_t bytes = 0;
    // The answer holds two running totals, of which Measure takes the difference. A number that
    // cannot be parsed stays zero.
    std::sscanf(site.Word("backend").c_str(), "%lu %lu", &requests, &bytes);
    return {requests, bytes};
  }

  // Runs `body` for the phase and records what crossed the tap meanwhile.
  template <typename F>
  PhaseMeasure& Measure(const std::string& name, F&& body) {
    Say("profile: phase " + name + " ...");
    // The counters are read outside the timed span, so the time it takes to ask for them does not
    // enter the rates.
    const auto before = backend();
    const TimePoint from = Clock::now();
    body();
    const TimePoint to = Clock::now();
    const auto after = backend();
    PhaseMeasure m;
    m.name = name;
    m.seconds = std::chrono::duration<double>(to - from).count();
    // One snapshot of everything since the tap began serves both directions; TallyOf picks the
    // phase out by time.
    const auto packets = tap.Packets();
    m.up = TallyOf(packets, 0, true, from, to);
    m.down = TallyOf(packets, 0, false, from, to);
    m.backendRequests = after.first - before.first;
    m.backendBytes = after.second - before.second;
    Figure(fmt::format("profile: {} {:.0f} s: up {} packets {} bytes ({} publications), down {} packets {} bytes", name,
                       m.seconds, m.up.packets, m.up.bytes, m.up.publishes, m.down.packets, m.down.bytes));
    profile.phases.push_back(m);
    // The reference holds only until the next push_back to phases, so a caller that keeps the
    // result takes a copy.
    return profile.phases.back();
  }
};

void sleepUntil(TimePoint t) { std::this_thread::sleep_until(t); }

}  // namespace

int ProfileMain(const Args& args) {
  const auto unknown = args.Unknown({"agent", "out", "phase-seconds", "listen-every", "family"});
  if (!unknown.empty()) {
    throw std::runtime_error("unknown option " + unknown.front());
  }
  const std::string agent = args.Get("agent", SelfDir() + "/quorvex");
  const std::string out = args.Get("out", "profile.json");
  const auto phase = std::chrono::seconds(args.GetInt("phase-seconds", 300));
  const double listenEvery = args.GetDouble("listen-every", 60);
  // The open phase lasts twice this value: 120 s give 240 s, which leaves 130 s for the steady
  // part after the first 110 s.
  if (phase < 120s) {
    throw std::runtime_error("--phase-seconds must be at least 120 (the open window needs its first 110 s)");
  }
  RaiseDescriptorLimit();

  Profile profile;
  profile.family = args.Get("family", "hikvision");
  profile.listenEverySeconds = listenEvery;

  support::TempDir dir;
  SetCleanup("agents", {}, {dir.path().string()});  // the agent ends by itself when fleetsim does
  BrokerUnderTest broker("mosquitto", {});
  Tap tap(broker.servers());
  AgentSiteOptions ao;
  ao.agentBinary = agent;
  ao.dir = dir / "site0";
  ao.machineId = "a9e17000000000000000000000000000";
  ao.family = profile.family;
  AgentSite site(SelfDir() + "/fleetsim", ao);
  // The tap takes these sockets over and closes them itself. The agent number 0 given here is the
  // one Measure tallies.
  for (const int fd : site.TakeListeners()) {
    tap.AddListener(fd, 0, 0);
  }
  FleetOptions fo;
  fo.servers = broker.servers();
  // Without sites this fleet only publishes as the operator. It is given the broker's own servers,
  // not the tapped listeners.
  fo.sites = 0;
  Fleet operatorOnly(fo);
  if (!operatorOnly.Start()) {
    throw std::runtime_error("the operator could not connect");
  }
  const std::string cmdTopic = "telvo/quorvex/" + ao.machineId + "/cmd";

  Say("profile: " + broker.Describe() + "; agent " + agent + " in " + ao.dir.string());
  const auto deadline = Clock::now() + 120s;
  TimePoint connected{};
  while (connected == TimePoint{}) {
    for (const auto& c : tap.Connections()) {
      // Only a connection that reached the broker counts; refused attempts are in the list too.
      if (c.upstreamOk) {
        connected = c.opened;
      }
    }
    if (Clock::now() > deadline) {
      throw std::runtime_error("the agent did not connect; its log ends:\n" + site.AgentOutputTail());
    }
    std::this_thread::sleep_for(100ms);
  }

  Phaser p{tap, site, profile};
  // The end is tied to the connection itself, so the delay in noticing it does not lengthen the
  // phase.
  p.Measure("start", [&] { sleepUntil(connected + kStartWindow); });

  // Window closed: UPS alarms and recorder loss, one change every 10 s.
  p.Measure("storm", [&] {
    const char* words[] = {"mains-fail", "nvr-down", "low-battery", "normal", "nvr-up"};
    const auto end = Clock::now() + phase;
    // The five words take 50 s, so a phase of 300 s goes through them about six times. The clock
    // is checked only before a word, so the phase can run over its end by up to about 10 s; the
    // measured seconds include that.
    for (size_t i = 0; Clock::now() < end; ++i) {
      site.Word(words[i % 5]);
      std::this_thread::sleep_for(10s);
    }
  });
  // The storm can stop after any of its words, so both of these are sent whatever came last.
  site.Word("normal");
  site.Word("nvr-up");
  std::this_thread::sleep_for(40s);  // the last forced publication and the recorder's return settle

  p.Measure("idle", [&] { std::this_thread::sleep_for(phase); });

  // An operator's application opens the window and keeps it open.
  TimePoint openFrom{};
  const PhaseMeasure open = p.Measure("open", [&] {
    openFrom = Clock::now();
    operatorOnly.OperatorPublish(cmdTopic, "request_connection");
    const auto end = openFrom + 2 * phase;
    // Each time is counted from openFrom and not from the last send, so delays do not add up. With
    // 60 s in a window of 600 s the word goes out at 60, 120 and so on to 540 s, nine times.
    for (auto next = openFrom + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(listenEvery));
         next < end; next += std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(listenEvery))) {
      sleepUntil(next);
      operatorOnly.OperatorPublish(cmdTopic, profile.listenWord);
    }
    sleepUntil(end);
  });
  {
    // The window's steady part: after its first fifteen publications (some 100 s).
    const auto packets = tap.Packets();
    const TimePoint from = openFrom + 110s;
    const TimePoint to =
        openFrom + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(open.seconds));
    PhaseMeasure steady;
    steady.name = "open-steady";
    steady.seconds = std::chrono::duration<double>(to - from).count();
    steady.up = TallyOf(packets, 0, true, from, to);
    steady.down = TallyOf(packets, 0, false, from, to);
    // The backend gives totals without times, so the steady part gets its share by length: of 120
    // requests in 600 s, 490 s get 98. Adding 0.5 rounds to the nearest whole number.
    const double share = steady.seconds / open.seconds;
    steady.backendRequests = static_cast<uint64_t>(static_cast<double>(open.backendRequests) * share + 0.5);
    steady.backendBytes = static_cast<uint64_t>(static_cast<double>(open.backendBytes) * share + 0.5);
    profile.phases.push_back(steady);
  }

  // A few commands, each after the repeat filter's 10 s.
  p.Measure("commands", [&] {
    for (int i = 0; i < 5; ++i) {
      operatorOnly.OperatorPublish(cmdTopic, profile.command);
      std::this_thread::sleep_for(12s);
    }
    // Leaves time for the answer to the last command to fall inside the phase.
    std::this_thread::sleep_for(10s);
  });

  profile.measuredAt = Now();
  profile.load = LoadAverage();
  std::ofstream(out) << ProfileToJson(profile);
  Say("");
  Say(DescribeProfile(profile));
  Say("profile written to " + out);
  operatorOnly.Stop();
  return 0;
}

}  // namespace fleetsim
