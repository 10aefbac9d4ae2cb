// The simulated fleet: N light MQTT clients, one per site, each with the agent's client id, last will, command
// subscription, keep-alive and reconnection policy, publishing what the measured traffic profile says for its
// phase (idle, publish window open, fault storm) and answering probe commands; and one operator client that
// listens to every site (publish topics and the last-will topic), keeps the publish windows of the open sites
// open as an operator's application does, sends probe commands and measures end-to-end latencies.
//
// The clients are plain non-blocking sockets speaking the few MQTT packets they need (mqtt_wire.h), spread over a
// few shard threads, each with one epoll set and one timer heap; a Paho client per site would cost threads and
// memory that fleetsim then measures as noise (see docs/fleet.md for the comparison).
//
// Threads: the shard threads ("qv-fs-shardN") run the site clients, one more ("qv-fs-oper") runs the operator.
// Every public method is called from one controlling thread (fleetsim's main); the per-site status and the
// records are read under their own locks or atomics.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

namespace fleetsim {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
using Millis = std::chrono::milliseconds;

struct Server {
  std::string host;
  int port = 1883;
};
// "h1:p1,h2" (a missing port is `defaultPort`); a "tcp://" prefix is allowed per item.
std::vector<Server> ParseServers(const std::string& text, int defaultPort = 1883);

// The agent's reconnection policy: the delay in force starts at `min` after a connection is lost or made and is
// doubled after every failed attempt, up to `max`. Without jitter an attempt waits exactly that delay; with jitter
// a random time between `min` and the doubled delay (full jitter, at most `max`; on average about the delay), so
// sites that lost the broker at the same instant do not come back at the same instant.
struct Backoff {
  Millis min{1000};
  Millis max{600000};
  bool jitter = false;
};
Millis BackoffWait(const Backoff& b, Millis delay, std::mt19937& rng);
Millis BackoffNext(const Backoff& b, Millis delay);

// What one site does in one phase, from the measured profile.
struct PhasePlan {
  double upPerHour = 0;    // publications by the site (status records, forced records)
  size_t upBytes = 0;      // payload bytes of one
  double downPerHour = 0;  // publications to the site by the operator (window words)
  std::string downWord;    // what they say ("app-listen")
};

enum class Phase : uint8_t { Idle = 0, Open = 1, Storm = 2 };
const char* PhaseName(Phase p);

struct FleetOptions {
  std::vector<Server> servers;
  int sites = 1000;
  int shards = 2;
  Backoff backoff;
  uint16_t keepAliveSeconds = 30;
  std::string username;
  std::string password;
  std::string topicRoot = "telvo/quorvex";
  std::string willTopic = "telvo/quorvex/lwt";
  int firstSiteId = 100000;
  PhasePlan plans[3];
  // Share of the sites in each phase (idle, open, storm), in that order of site numbers after shuffling.
  double shares[3] = {0.90, 0.08, 0.02};
  size_t replyBytes = 600;        // a site's answer to a probe command
  double connectPerSecond = 400;  // the first connections are spread at this rate
  unsigned seed = 1;
};

// One connection event of a site (site -1 is the operator).
struct ConnEvent {
  enum Kind : uint8_t { Attempt, Failed, Connected, Lost };
  TimePoint at;
  int site;
  Kind kind;
  int server;
};

struct SiteView {
  bool up = false;
  int server = -1;      // index of the server it is connected to (or last was)
  TimePoint retryAt{};  // when a site that waits will try next
  Millis delay{0};      // the back-off delay in force
  int connects = 0;     // successful connections so far
  Phase phase = Phase::Idle;
};

struct ProbeResult {
  int sent = 0;
  int answered = 0;
  std::vector<int> unanswered;  // site numbers
  std::vector<double> rttMs;
};

class Fleet {
 public:
  explicit Fleet(FleetOptions options);
  ~Fleet();
  Fleet(const Fleet&) = delete;
  Fleet& operator=(const Fleet&) = delete;

  const FleetOptions& options() const { return options_; }
  std::string MacOf(int site) const;
  std::string ClientIdOf(int site) const;

  // Connects the operator (waits for it), then starts the sites at the configured rate.
  bool Start(std::chrono::seconds operatorTimeout = std::chrono::seconds(30));
  // Ends every connection with DISCONNECT (no will) and stops the threads.
  void Stop();

  int CountUp() const;
  bool OperatorUp() const;
  // Waits until every site is up (subscribed); false on time-out.
  bool WaitAllUp(std::chrono::seconds timeout) const;
  SiteView Site(int site) const;
  std::vector<SiteView> Sites() const;

  // Applies to every wait decided from now on.
  void SetJitter(bool on);

  // Connection events since the start (sites and operator).
  std::vector<ConnEvent> Events() const;

  // End-to-end latencies (ms) of the site publications the operator received in [from, to).
  std::vector<double> PublishLatencies(TimePoint from, TimePoint to) const;
  // Publications: sent by the sites, received by the operator, and their payload bytes.
  struct Counters {
    uint64_t sitePublishes = 0;
    uint64_t sitePublishBytes = 0;
    uint64_t siteReceived = 0;
    uint64_t operatorPublishes = 0;
    uint64_t operatorReceived = 0;
    uint64_t operatorReceivedBytes = 0;
    uint64_t wills = 0;
  };
  Counters Totals() const;

  // Sends one probe command to each given site and waits up to `timeout` for their answers.
  ProbeResult ProbeSites(const std::vector<int>& sites, std::chrono::seconds timeout);
  // The wills the operator has received, by site number (-1 for a will of no simulated site).
  std::vector<int> WillsReceived() const;
  // The operator also sends these publications (to the real agents, for example), on its thread.
  void OperatorPublish(const std::string& topic, const std::string& payload);

  struct Impl;

 private:
  FleetOptions options_;
  std::unique_ptr<Impl> impl_;
};

// Percentile (0..100) of a sample, nearest rank; 0 for an empty one.
double Percentile(std::vector<double> v, double p);

}  // namespace fleetsim
