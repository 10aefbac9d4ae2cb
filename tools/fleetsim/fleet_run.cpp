// fleetsim run: N simulated sites and a few real agents against one broker; the broker's cost, latencies, and
// what a broker restart or a lost cluster node does to the fleet.
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

#include "agent_site.h"
#include "broker_under_test.h"
#include "cli.h"
#include "mqtt_wire.h"
#include "profile.h"
#include "support/temp_dir.h"

namespace fleetsim {
namespace {

using namespace std::chrono_literals;

double secondsBetween(TimePoint a, TimePoint b) { return std::chrono::duration<double>(b - a).count(); }

Clock::duration toDuration(double seconds) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// The largest number of times inside any window of `width` (times sorted).
size_t peakPerWindow(std::vector<TimePoint> times, Clock::duration width) {
  std::sort(times.begin(), times.end());
  size_t best = 0;
  size_t lo = 0;
  for (size_t hi = 0; hi < times.size(); ++hi) {
    while (times[hi] - times[lo] >= width) {
      ++lo;
    }
    best = std::max(best, hi - lo + 1);
  }
  return best;
}

std::string mib(long kib) { return fmt::format("{:.1f} MiB", static_cast<double>(kib) / 1024.0); }

std::string percentiles(const std::vector<double>& v) {
  if (v.empty()) {
    return "no samples";
  }
  return fmt::format("p50 {:.2f} ms, p90 {:.2f} ms, p99 {:.2f} ms, max {:.2f} ms ({} samples)", Percentile(v, 50),
                     Percentile(v, 90), Percentile(v, 99), Percentile(v, 100), v.size());
}

std::string defaultProfile() {
#ifdef FLEETSIM_PROFILE
  return FLEETSIM_PROFILE;
#else
  return "profile.json";
#endif
}

// The real agents' publish windows, kept open as the operator's application keeps a site's window open.
struct AgentWindows {
  std::vector<std::string> topics;
  double every = 60;
  std::string word = "app-listen";
  TimePoint next = TimePoint::max();
  TimePoint openedAt{};

  void Open(Fleet& fleet) {
    for (const auto& t : topics) {
      fleet.OperatorPublish(t, "request_connection");
    }
    openedAt = Clock::now();
    next = openedAt + toDuration(every);
  }
  void Pump(Fleet& fleet) {
    if (Clock::now() < next) {
      return;
    }
    for (const auto& t : topics) {
      fleet.OperatorPublish(t, word);
    }
    next += toDuration(every);
  }
};

struct Run {
  const Args& args;
  Profile profile;
  std::unique_ptr<BrokerUnderTest> broker;
  std::unique_ptr<Tap> tap;
  std::vector<std::unique_ptr<AgentSite>> agents;
  std::vector<std::string> agentIds;
  std::unique_ptr<Fleet> fleet;
  AgentWindows windows;
  GroupSample baseline;
  double baselineCores = 0;
  support::TempDir dir;

  // Sleeps until `t`, keeping the real agents' windows open meanwhile.
  void waitUntil(TimePoint t) {
    while (Clock::now() < t) {
      windows.Pump(*fleet);
      std::this_thread::sleep_until(std::min(t, Clock::now() + 500ms));
    }
  }

  bool waitAllUp(std::chrono::seconds timeout) {
    const auto end = Clock::now() + timeout;
    while (Clock::now() < end) {
      if (fleet->WaitAllUp(1s)) {
        return true;
      }
      windows.Pump(*fleet);
    }
    return fleet->WaitAllUp(0s);
  }

  // ---- start ----

  void startAgents(int count) {
    if (count <= 0) {
      return;
    }
    SetCleanup("agents", {}, {dir.path().string()});  // the agents end by themselves when fleetsim does
    const std::string agentBinary = args.Get("agent", SelfDir() + "/quorvex");
    const std::string setting = args.Get("agent-servers", "{1}");
    for (int k = 0; k < count; ++k) {
      AgentSiteOptions o;
      o.agentBinary = agentBinary;
      o.dir = dir / ("agent" + std::to_string(k));
      o.machineId = fmt::format("a9e17{:027x}", k);
      o.servers = static_cast<int>(broker->servers().size());
      o.serverSetting = setting;
      auto site = std::make_unique<AgentSite>(SelfDir() + "/fleetsim", o);
      const auto fds = site->TakeListeners();
      for (size_t i = 0; i < fds.size(); ++i) {
        tap->AddListener(fds[i], k, static_cast<int>(i));
      }
      agentIds.push_back(o.machineId);
      windows.topics.push_back("telvo/quorvex/" + o.machineId + "/cmd");
      agents.push_back(std::move(site));
    }
    Say(fmt::format("run: {} real agents (mqtt.server \"{}\" inside each namespace) in {}", count, setting,
                    dir.path().string()));
  }

  // When agent k's connection through the tap was made (the first after `after`), or nothing.
  std::optional<std::pair<TimePoint, int>> agentConnected(int k, TimePoint after) {
    for (const auto& c : tap->Connections()) {
      if (c.agent == k && c.upstreamOk && c.opened >= after) {
        // Taken only once the broker accepted it: a CONNACK went down after the opening.
        for (const auto& p : tap->Packets()) {
          if (p.agent == k && !p.up && p.type == 2 && p.at >= c.opened) {
            return std::make_pair(p.at, c.server);
          }
        }
      }
    }
    return std::nullopt;
  }

  // ---- the steady fleet ----

  void steady(int sites, std::chrono::seconds length) {
    // The real agents' windows reach their steady interval some 100 s after they were opened.
    if (!agents.empty()) {
      waitUntil(windows.openedAt + 110s);
    }
    const auto a = broker->Sample();
    const auto selfA = SampleProcesses({::getpid()});
    const auto ca = fleet->Totals();
    const TimePoint from = Clock::now();
    std::vector<double> rtts;
    int probesLost = 0;
    std::string lostSites;
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> pick(0, sites - 1);
    const TimePoint end = from + length;
    while (Clock::now() < end) {
      std::vector<int> some;
      for (int i = 0; i < 10; ++i) {
        some.push_back(pick(rng));
      }
      const auto r = fleet->ProbeSites(some, 10s);
      rtts.insert(rtts.end(), r.rttMs.begin(), r.rttMs.end());
      probesLost += static_cast<int>(r.unanswered.size());
      for (const int s : r.unanswered) {
        if (lostSites.size() < 10) {
          lostSites += fmt::format(" {}", s);
        }
      }
      waitUntil(std::min(end, Clock::now() + 2s));
    }
    const TimePoint to = Clock::now();
    const auto b = broker->Sample();
    const auto selfB = SampleProcesses({::getpid()});
    const auto cb = fleet->Totals();
    const double secs = secondsBetween(from, to);

    Say("");
    Say(fmt::format("== steady fleet: {} sites for {:.0f} s", sites, secs));
    if (broker->Measurable()) {
      const double cores = CoresBetween(a, b);
      Figure(
          fmt::format("broker CPU: {:.3f} cores ({:.1f}% of one core); above the idle broker {:.3f} cores, "
                      "{:.2f}% of one core per 1,000 sites",
                      cores, cores * 100, cores - baselineCores, (cores - baselineCores) * 100 * 1000 / sites));
      Figure(fmt::format(
          "broker memory: RSS {}, PSS {}, anonymous {}; above the idle broker PSS {} ({} per 1,000 "
          "sites), anonymous {}; {} processes, {} threads",
          mib(b.rssKiB), mib(b.pssKiB), mib(b.anonKiB), mib(b.pssKiB - baseline.pssKiB),
          mib((b.pssKiB - baseline.pssKiB) * 1000 / sites), mib(b.anonKiB - baseline.anonKiB), b.processes, b.threads));
    }
    Figure("publish latency (site -> broker -> operator): " + percentiles(fleet->PublishLatencies(from, to)));
    Figure("command round trip (operator -> site -> operator): " + percentiles(rtts) +
           fmt::format(", {} unanswered{}", probesLost, lostSites.empty() ? "" : " (sites" + lostSites + ")"));
    const double upMsgs = static_cast<double>(cb.sitePublishes - ca.sitePublishes) / secs;
    const double upBytes = static_cast<double>(cb.sitePublishBytes - ca.sitePublishBytes) / secs;
    const double opMsgs = static_cast<double>(cb.operatorReceived - ca.operatorReceived) / secs;
    Figure(fmt::format(
        "fleet traffic: sites publish {:.1f} msg/s ({:.1f} KiB/s of payload), operator receives "
        "{:.1f} msg/s, sends {:.1f} msg/s",
        upMsgs, upBytes / 1024, opMsgs, static_cast<double>(cb.operatorPublishes - ca.operatorPublishes) / secs));
    Figure(fmt::format("fleetsim itself: {:.3f} cores, RSS {}, PSS {}, {} threads", CoresBetween(selfA, selfB),
                       mib(selfB.rssKiB), mib(selfB.pssKiB), selfB.threads));
    compareAgents(from, to);
  }

  // The real agents' traffic in the window against what the profile says for an open window.
  void compareAgents(TimePoint from, TimePoint to) {
    if (agents.empty()) {
      return;
    }
    const PhaseMeasure* expect = profile.Find("open-steady");
    const auto packets = tap->Packets();
    const double secs = secondsBetween(from, to);
    for (size_t k = 0; k < agents.size(); ++k) {
      const Tally up = TallyOf(packets, static_cast<int>(k), true, from, to);
      const Tally down = TallyOf(packets, static_cast<int>(k), false, from, to);
      const double pubH = Profile::PerHour(up.publishes, secs);
      const double bytesH = Profile::PerHour(up.bytes, secs);
      const double wantPub = expect ? Profile::PerHour(expect->up.publishes, expect->seconds) : 0;
      const double wantBytes = expect ? Profile::PerHour(expect->up.bytes, expect->seconds) : 0;
      Figure(
          fmt::format("real agent {}: up {:.0f} publications/h ({:.0f} B/h), down {:.0f} B/h; the profile's "
                      "open window says {:.0f}/h ({:.0f} B/h): ratio {:.2f} / {:.2f}",
                      k, pubH, bytesH, Profile::PerHour(down.bytes, secs), wantPub, wantBytes,
                      wantPub > 0 ? pubH / wantPub : 0, wantBytes > 0 ? bytesH / wantBytes : 0));
    }
  }

  // ---- a broker restart ----

  struct RestartResult {
    size_t peakConnects = 0;
    size_t peakAttempts = 0;
    double allBack = 0;
    bool ok = false;
  };

  RestartResult restart(bool jitter, std::chrono::seconds down) {
    RestartResult r;
    fleet->SetJitter(jitter);
    Say("");
    Say(fmt::format("== broker restart, {} jitter: stopped for {} s", jitter ? "with" : "without", down.count()));
    const TimePoint stopAt = Clock::now();
    broker->Stop();
    waitUntil(stopAt + down);
    broker->Start();
    const TimePoint upAt = Clock::now();
    const auto before = fleet->Sites();
    TimePoint latestPlanned = upAt;
    for (const auto& v : before) {
      if (!v.up) {
        latestPlanned = std::max(latestPlanned, v.retryAt);
      }
    }
    const double boundSecs = secondsBetween(upAt, latestPlanned);
    const bool all = waitAllUp(std::chrono::seconds(static_cast<long>(boundSecs) + 120));
    const auto events = fleet->Events();
    std::vector<TimePoint> connects;
    std::vector<TimePoint> attempts;  // what reaches the broker once it is back
    std::vector<TimePoint> back(before.size(), TimePoint{});
    std::vector<TimePoint> lastAttempt(before.size(), TimePoint{});
    std::vector<double> handshakes;
    for (const auto& e : events) {
      if (e.site < 0 || e.at < upAt) {
        continue;
      }
      auto& b = back[static_cast<size_t>(e.site)];
      if (e.kind == ConnEvent::Attempt) {
        attempts.push_back(e.at);
        if (b == TimePoint{}) {
          lastAttempt[static_cast<size_t>(e.site)] = e.at;
        }
      } else if (e.kind == ConnEvent::Connected) {
        connects.push_back(e.at);
        if (b == TimePoint{}) {
          b = e.at;
          handshakes.push_back(secondsBetween(lastAttempt[static_cast<size_t>(e.site)], e.at) * 1000);
        }
      }
    }
    TimePoint last = upAt;
    int late = 0;
    double worstLate = 0;
    for (size_t i = 0; i < back.size(); ++i) {
      if (back[i] == TimePoint{}) {
        continue;
      }
      last = std::max(last, back[i]);
      // Within its back-off: the attempt that succeeded began no later than the one the site had planned when
      // the broker returned (a refused attempt in between would have pushed it later).
      const TimePoint planned = std::max(upAt, before[i].retryAt);
      const double over = secondsBetween(planned, lastAttempt[i]);
      if (over > 0.5) {
        ++late;
      }
      worstLate = std::max(worstLate, over);
    }
    r.peakConnects = peakPerWindow(connects, 1s);
    r.peakAttempts = peakPerWindow(attempts, 1s);
    r.allBack = secondsBetween(upAt, last);
    r.ok = all && late == 0;
    Figure(fmt::format("every site back: {} ({} of {}), the last {:.1f} s after the broker was back",
                       all ? "yes" : "NO", fleet->CountUp(), before.size(), r.allBack));
    Figure(
        fmt::format("back-off bound: the latest planned attempt was {:.1f} s after the broker was back; sites "
                    "whose successful attempt began after their planned one: {} (latest by {:.2f} s)",
                    boundSecs, late, worstLate));
    Figure(
        fmt::format("peak per second once the broker was back: {} connection attempts, {} connections made; "
                    "attempt to connection {}",
                    r.peakAttempts, r.peakConnects, percentiles(handshakes)));
    for (size_t k = 0; k < agents.size(); ++k) {
      std::optional<std::pair<TimePoint, int>> c;
      const auto end = Clock::now() + 120s;
      while (!(c = agentConnected(static_cast<int>(k), upAt)) && Clock::now() < end) {
        waitUntil(Clock::now() + 500ms);
      }
      Figure(c ? fmt::format("real agent {}: back {:.1f} s after the broker", k, secondsBetween(upAt, c->first))
               : fmt::format("real agent {}: NOT back within 120 s", k));
    }
    return r;
  }

  // ---- a cluster node lost ----

  bool nodeStop() {
    Say("");
    Say("== cluster node 1 stopped under the fleet");
    const auto before = fleet->Sites();
    int onFirst = 0;
    for (const auto& v : before) {
      onFirst += v.server == 0 ? 1 : 0;
    }
    const size_t willsBefore = fleet->WillsReceived().size();
    const TimePoint stopAt = Clock::now();
    broker->StopNode(0);
    const TimePoint downAt = Clock::now();
    const bool all = waitAllUp(180s);
    const TimePoint backAt = Clock::now();
    const auto after = fleet->Sites();
    int stillFirst = 0;
    for (const auto& v : after) {
      stillFirst += v.server == 0 ? 1 : 0;
    }
    TimePoint last = stopAt;
    std::vector<TimePoint> connects;
    for (const auto& e : fleet->Events()) {
      if (e.site >= 0 && e.kind == ConnEvent::Connected && e.at >= stopAt) {
        last = std::max(last, e.at);
        connects.push_back(e.at);
      }
    }
    Figure(
        fmt::format("{} of {} sites were on node 1; every site back: {} ({} up, {} on node 1), the last {:.1f} s "
                    "after the stop began ({:.1f} s after the node was down)",
                    onFirst, before.size(), all ? "yes" : "NO", fleet->CountUp(), stillFirst,
                    secondsBetween(stopAt, last), secondsBetween(downAt, last)));
    Figure(fmt::format("peak connections on node 2: {} per second; wills published for node 1's sites: {}",
                       peakPerWindow(connects, 1s), fleet->WillsReceived().size() - willsBefore));
    (void)backAt;
    // Every site is asked once, after it is back.
    std::vector<int> everyone(before.size());
    for (size_t i = 0; i < everyone.size(); ++i) {
      everyone[i] = static_cast<int>(i);
    }
    const auto r = fleet->ProbeSites(everyone, 60s);
    Figure(fmt::format("commands sent after the sites were back: {} sent, {} answered, {} lost; round trip {}", r.sent,
                       r.answered, r.unanswered.size(), percentiles(r.rttMs)));
    bool agentsOk = true;
    for (size_t k = 0; k < agents.size(); ++k) {
      const auto c = agentConnected(static_cast<int>(k), stopAt);
      if (!c) {
        agentsOk = false;
        Figure(fmt::format("real agent {}: NOT back on the other node (does its mqtt.server name both nodes?)", k));
        continue;
      }
      // A command after it is back (the repeat filter holds the same word for 10 s: waited out here).
      waitUntil(std::max(Clock::now(), c->first + 11s));
      const TimePoint asked = Clock::now();
      fleet->OperatorPublish(windows.topics[k], profile.command);
      bool answered = false;
      bool delivered = false;
      const auto end = asked + 60s;
      while (!answered && Clock::now() < end) {
        for (const auto& p : tap->Packets()) {
          if (p.agent == static_cast<int>(k) && p.at >= asked && p.cmd == profile.command) {
            answered = answered || p.up;
            delivered = delivered || !p.up;
          }
        }
        waitUntil(Clock::now() + 500ms);
      }
      if (!answered) {
        Figure(fmt::format("real agent {}: the command {} the agent", k, delivered ? "reached" : "did not reach"));
        // What crossed the agent's connection since the stop, to see where the command went.
        Say("  its MQTT packets since the stop (seconds, direction, type, bytes, topic, cmd):");
        for (const auto& p : tap->Packets()) {
          if (p.agent == static_cast<int>(k) && p.at >= stopAt) {
            Say(fmt::format("  {:+.3f} {} {} {} {} {}", secondsBetween(stopAt, p.at), p.up ? "up  " : "down",
                            PacketTypeName(p.type), p.bytes, p.topicLeaf, p.cmd));
          }
        }
      }
      agentsOk = agentsOk && answered;
      Figure(fmt::format("real agent {}: back on node {} {:.1f} s after the stop began; {} answered: {}", k,
                         c->second + 1, secondsBetween(stopAt, c->first), profile.command, answered ? "yes" : "NO"));
    }
    return all && stillFirst == 0 && r.unanswered.empty() && agentsOk;
  }

  // ---- a killed agent's last will ----

  void killAgent() {
    if (agents.empty()) {
      return;
    }
    const size_t before = fleet->WillsReceived().size();
    const TimePoint at = Clock::now();
    agents[0]->Word("kill-agent");
    const auto end = at + 60s;
    bool seen = false;
    while (!seen && Clock::now() < end) {
      const auto wills = fleet->WillsReceived();
      seen = wills.size() > before && std::count(wills.begin() + static_cast<long>(before), wills.end(), -1) > 0;
      std::this_thread::sleep_for(100ms);
    }
    Say("");
    Figure(fmt::format("real agent 0 killed: its last will reached the operator: {}{}", seen ? "yes" : "NO",
                       seen ? fmt::format(" ({:.1f} s)", secondsBetween(at, Clock::now())) : ""));
  }
};

std::array<double, 3> parseMix(const std::string& text) {
  std::array<double, 3> out{90, 8, 2};
  std::istringstream in(text);
  std::string part;
  for (size_t i = 0; i < 3 && std::getline(in, part, ','); ++i) {
    out[i] = std::stod(part);
  }
  return out;
}

std::vector<pid_t> parsePids(const std::string& text) {
  std::vector<pid_t> out;
  std::istringstream in(text);
  std::string part;
  while (std::getline(in, part, ',')) {
    if (!part.empty()) {
      out.push_back(static_cast<pid_t>(std::stol(part)));
    }
  }
  return out;
}

}  // namespace

int RunMain(const Args& args) {
  const auto unknown =
      args.Unknown({"broker", "broker-pid", "sites", "profile", "mix", "steady", "scenario", "down", "agents", "agent",
                    "agent-servers", "shards", "connect-rate", "seed", "jitter-only", "events"});
  if (!unknown.empty()) {
    throw std::runtime_error("unknown option " + unknown.front());
  }
  Run run{args};
  const long fds = RaiseDescriptorLimit();
  const int sites = static_cast<int>(args.GetInt("sites", 1000));
  if (fds < sites + 200) {
    throw std::runtime_error(fmt::format("{} sites need more descriptors than the limit {} (ulimit -Hn)", sites, fds));
  }
  const std::string profilePath = args.Get("profile", defaultProfile());
  std::ifstream pin(profilePath);
  if (!pin) {
    throw std::runtime_error("no traffic profile at " + profilePath + " (fleetsim profile makes one)");
  }
  std::stringstream ps;
  ps << pin.rdbuf();
  run.profile = ProfileFromJson(ps.str());
  run.windows.every = run.profile.listenEverySeconds;
  run.windows.word = run.profile.listenWord;

  const std::string spec = args.Get("broker", "mosquitto");
  run.broker = std::make_unique<BrokerUnderTest>(spec, parsePids(args.Get("broker-pid")));
  const std::string scenario = args.Get("scenario", run.broker->IsCluster()    ? "node-stop"
                                                    : run.broker->CanRestart() ? "restart"
                                                                               : "none");
  const auto mix = parseMix(args.Get("mix", "90,8,2"));
  Say(fmt::format("fleetsim run: {} sites, mix idle/open/storm {}/{}/{}, against {}; descriptor limit {}", sites,
                  mix[0], mix[1], mix[2], run.broker->Describe(), fds));
  Say("profile " + profilePath + " (measured " + run.profile.measuredAt + ")");
  for (const Phase p : {Phase::Idle, Phase::Open, Phase::Storm}) {
    const auto plan = run.profile.Plan(p);
    Say(fmt::format(
        "  {}: {:.1f} publications/h of {} B{}", PhaseName(p), plan.upPerHour, plan.upBytes,
        plan.downPerHour > 0 ? fmt::format(", operator sends \"{}\" {:.0f}/h", plan.downWord, plan.downPerHour) : ""));
  }

  if (run.broker->Measurable()) {
    const auto a = run.broker->Sample();
    std::this_thread::sleep_for(10s);
    run.baseline = run.broker->Sample();
    run.baselineCores = CoresBetween(a, run.baseline);
    Figure(fmt::format("idle broker: {:.3f} cores, RSS {}, PSS {}, anonymous {}", run.baselineCores,
                       mib(run.baseline.rssKiB), mib(run.baseline.pssKiB), mib(run.baseline.anonKiB)));
  }

  run.tap = std::make_unique<Tap>(run.broker->servers());
  run.startAgents(static_cast<int>(args.GetInt("agents", 2)));

  FleetOptions fo;
  fo.servers = run.broker->servers();
  fo.sites = sites;
  fo.shards = static_cast<int>(args.GetInt("shards", 2));
  fo.seed = static_cast<unsigned>(args.GetInt("seed", 1));
  fo.connectPerSecond = args.GetDouble("connect-rate", 400);
  for (const Phase p : {Phase::Idle, Phase::Open, Phase::Storm}) {
    fo.plans[static_cast<int>(p)] = run.profile.Plan(p);
    fo.shares[static_cast<int>(p)] = mix[static_cast<size_t>(p)];
  }
  fo.replyBytes = std::max<size_t>(run.profile.ReplyBytes(), 100);
  run.fleet = std::make_unique<Fleet>(fo);
  if (!run.fleet->Start()) {
    throw std::runtime_error("the operator could not connect to the broker");
  }
  const TimePoint startAt = Clock::now();
  if (!run.agents.empty()) {
    // The agents opened their start-up window by themselves; the operator keeps it open from now on.
    for (int k = 0; k < static_cast<int>(run.agents.size()); ++k) {
      const auto end = Clock::now() + 60s;
      while (!run.agentConnected(k, TimePoint{}) && Clock::now() < end) {
        std::this_thread::sleep_for(200ms);
      }
    }
    run.windows.Open(*run.fleet);
  }
  const bool all = run.waitAllUp(std::chrono::seconds(static_cast<long>(sites / fo.connectPerSecond) + 180));
  Figure(fmt::format("{} of {} sites connected and subscribed in {:.1f} s", run.fleet->CountUp(), sites,
                     secondsBetween(startAt, Clock::now())));
  if (!all) {
    throw std::runtime_error("not every site connected");
  }

  run.steady(sites, std::chrono::seconds(args.GetInt("steady", 120)));

  bool ok = true;
  if (scenario == "restart") {
    if (!run.broker->CanRestart()) {
      throw std::runtime_error("a restart needs a broker fleetsim started (--broker mosquitto)");
    }
    const auto down = std::chrono::seconds(args.GetInt("down", 20));
    Run::RestartResult plain;
    if (!args.Has("jitter-only")) {
      plain = run.restart(false, down);
      run.waitAllUp(60s);
    }
    const Run::RestartResult jittered = run.restart(true, down);
    ok = (args.Has("jitter-only") || plain.ok) && jittered.ok;
    if (plain.peakAttempts > 0) {
      Say("");
      Figure(
          fmt::format("restart: peak connection attempts per second with jitter {} / without {} = {:.2f} (at most "
                      "0.20 wanted); connections made per second {} / {}; every site back in {:.1f} s / {:.1f} s",
                      jittered.peakAttempts, plain.peakAttempts,
                      static_cast<double>(jittered.peakAttempts) / static_cast<double>(plain.peakAttempts),
                      jittered.peakConnects, plain.peakConnects, jittered.allBack, plain.allBack));
    }
  } else if (scenario == "node-stop") {
    if (!run.broker->IsCluster()) {
      throw std::runtime_error("a node stop needs a cluster fleetsim started (--broker rabbitmq)");
    }
    ok = run.nodeStop();
  }
  run.killAgent();
  if (args.Has("events")) {
    // Every connection event, for a closer look (seconds since the fleet started; site -1 is the operator).
    std::ofstream ev(args.Get("events"));
    ev << "seconds,site,event,server\n";
    const char* kinds[] = {"attempt", "failed", "connected", "lost"};
    for (const auto& e : run.fleet->Events()) {
      ev << fmt::format("{:.4f},{},{},{}\n", secondsBetween(startAt, e.at), e.site, kinds[e.kind], e.server);
    }
  }
  run.fleet->Stop();
  run.agents.clear();
  Say(ok ? "fleetsim run: done" : "fleetsim run: done, with FAILURES above");
  return ok ? 0 : 3;
}

}  // namespace fleetsim
