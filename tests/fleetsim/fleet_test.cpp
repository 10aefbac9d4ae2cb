// The simulated fleet against a real mosquitto: sites connect with the agent's identity and answer commands,
// their publications reach the operator with their latency, they come back by themselves after a broker restart
// with the back-off the agent uses (jittered or not), and a site that dies leaves its last will.
#include "fleet.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <thread>

#include "mqtt_wire.h"
#include "support/mosquitto.h"

namespace fleetsim {
namespace {

using namespace std::chrono_literals;

FleetOptions optionsFor(const support::Mosquitto& broker, int sites) {
  FleetOptions o;
  o.servers = {Server{"127.0.0.1", broker.port()}};
  o.sites = sites;
  o.connectPerSecond = 1000;
  return o;
}

TEST(FleetTest, SitesAnswerCommandsAndTheirPublicationsReachTheOperator) {
  support::Mosquitto broker;
  auto o = optionsFor(broker, 20);
  // Every site publishes about every 200 ms.
  o.shares[0] = 0;
  o.shares[1] = 1;
  o.shares[2] = 0;
  o.plans[1].upPerHour = 18000;
  o.plans[1].upBytes = 1400;
  o.replyBytes = 900;
  Fleet fleet(o);
  ASSERT_TRUE(fleet.Start());
  ASSERT_TRUE(fleet.WaitAllUp(30s));
  const auto from = Clock::now();

  std::vector<int> all(20);
  for (int i = 0; i < 20; ++i) {
    all[static_cast<size_t>(i)] = i;
  }
  const auto r = fleet.ProbeSites(all, 20s);
  EXPECT_EQ(r.answered, 20);
  EXPECT_TRUE(r.unanswered.empty());
  EXPECT_EQ(r.rttMs.size(), 20u);

  std::this_thread::sleep_for(1500ms);
  const auto lat = fleet.PublishLatencies(from, Clock::now());
  EXPECT_GE(lat.size(), 20u);
  EXPECT_TRUE(std::all_of(lat.begin(), lat.end(), [](double ms) { return ms >= 0; }));
  const auto t = fleet.Totals();
  // Each publication has the profile's size, and every one sent was received by the operator.
  EXPECT_GT(t.sitePublishes, 20u);
  EXPECT_GE(t.operatorReceived, lat.size());

  // Distinct identities, as distinct agents have.
  std::set<std::string> ids;
  for (int i = 0; i < 20; ++i) {
    ids.insert(fleet.ClientIdOf(i));
    EXPECT_EQ(fleet.ClientIdOf(i).rfind("site_", 0), 0u);
    EXPECT_NE(fleet.ClientIdOf(i).find("-ctl_" + fleet.MacOf(i)), std::string::npos);
  }
  EXPECT_EQ(ids.size(), 20u);
  fleet.Stop();
  EXPECT_EQ(fleet.Totals().wills, 0u) << "an orderly end publishes no will";
}

TEST(FleetTest, SitesComeBackAfterABrokerRestartWithAndWithoutJitter) {
  support::Mosquitto broker;
  auto o = optionsFor(broker, 30);
  o.backoff.min = 200ms;
  o.backoff.max = 2s;
  Fleet fleet(o);
  ASSERT_TRUE(fleet.Start());
  ASSERT_TRUE(fleet.WaitAllUp(30s));
  for (const bool jitter : {false, true}) {
    fleet.SetJitter(jitter);
    const auto stopAt = Clock::now();
    broker.Stop();
    std::this_thread::sleep_for(1500ms);
    broker.Start();
    ASSERT_TRUE(fleet.WaitAllUp(30s)) << "jitter " << jitter;
    // The retries: without jitter every site waits the same delays (200, 400, 800 ms ...), so the attempts of
    // the whole fleet fall on a few instants; with jitter they spread.
    std::vector<double> offsets;
    for (const auto& e : fleet.Events()) {
      if (e.site >= 0 && e.kind == ConnEvent::Attempt && e.at > stopAt) {
        offsets.push_back(std::chrono::duration<double, std::milli>(e.at - stopAt).count());
      }
    }
    ASSERT_FALSE(offsets.empty());
    std::set<long> tenths;  // distinct 100 ms slots that saw an attempt
    for (const double ms : offsets) {
      tenths.insert(static_cast<long>(ms / 100));
    }
    if (jitter) {
      EXPECT_GT(tenths.size(), 8u);
    } else {
      EXPECT_LT(tenths.size(), 12u);
    }
  }
  for (const auto& v : fleet.Sites()) {
    EXPECT_TRUE(v.up);
    EXPECT_GE(v.connects, 3);
  }
}

TEST(FleetTest, BackoffDoublesUpToItsMaximumAndJitterStaysBetweenMinimumAndTheDoubledDelay) {
  Backoff b;
  b.min = 1000ms;
  b.max = 10000ms;
  std::mt19937 rng(3);
  struct Case {
    Millis delay;
    Millis next;
    Millis jitterHigh;  // the largest jittered wait
  };
  for (const Case c : {Case{1000ms, 2000ms, 2000ms}, Case{4000ms, 8000ms, 8000ms}, Case{8000ms, 10000ms, 10000ms},
                       Case{10000ms, 10000ms, 10000ms}}) {
    b.jitter = false;
    EXPECT_EQ(BackoffNext(b, c.delay), c.next);
    EXPECT_EQ(BackoffWait(b, c.delay, rng), c.delay) << "no jitter: the delay itself";
    b.jitter = true;
    Millis lo = 1h;
    Millis hi = 0ms;
    double sum = 0;
    for (int i = 0; i < 4000; ++i) {
      const Millis w = BackoffWait(b, c.delay, rng);
      ASSERT_GE(w, b.min);
      ASSERT_LE(w, c.jitterHigh);
      lo = std::min(lo, w);
      hi = std::max(hi, w);
      sum += static_cast<double>(w.count());
    }
    // Spread over the whole range.
    EXPECT_LT(lo, b.min + (c.jitterHigh - b.min) / 20) << c.delay.count();
    EXPECT_GT(hi, c.jitterHigh - (c.jitterHigh - b.min) / 20) << c.delay.count();
    EXPECT_NEAR(sum / 4000, static_cast<double>((b.min + c.jitterHigh).count()) / 2, 300) << c.delay.count();
  }
}

TEST(FleetTest, KeepAliveHoldsAConnectionThatOnlySendsAndDropsABrokerThatStopsAnswering) {
  support::Mosquitto broker;
  auto o = optionsFor(broker, 6);
  o.keepAliveSeconds = 1;
  o.backoff.min = 200ms;
  o.backoff.max = 1s;
  // Half the sites publish often (they send but receive nothing back), half are idle.
  o.shares[0] = 1;
  o.shares[1] = 1;
  o.shares[2] = 0;
  o.plans[1].upPerHour = 14400;
  o.plans[1].upBytes = 200;
  Fleet fleet(o);
  ASSERT_TRUE(fleet.Start());
  ASSERT_TRUE(fleet.WaitAllUp(30s));
  std::this_thread::sleep_for(12s);  // a dozen keep-alive intervals
  const auto lostCount = [&] {
    const auto events = fleet.Events();
    return std::count_if(events.begin(), events.end(),
                         [](const ConnEvent& e) { return e.site >= 0 && e.kind == ConnEvent::Lost; });
  };
  EXPECT_EQ(lostCount(), 0) << "a live broker answers the pings";

  // A frozen broker keeps the connections open but answers nothing: each site gives up after its ping's wait.
  broker.Pause();
  EXPECT_TRUE([&] {
    for (int i = 0; i < 100; ++i) {
      if (fleet.CountUp() == 0) {
        return true;
      }
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }()) << "sites still up with a broker that does not answer";
  broker.Resume();
  EXPECT_TRUE(fleet.WaitAllUp(30s));
}

TEST(FleetTest, AKilledClientsWillReachesTheOperator) {
  support::Mosquitto broker;
  Fleet oper(optionsFor(broker, 0));
  ASSERT_TRUE(oper.Start());
  // A site that dies without DISCONNECT: its connection just ends.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(broker.port()));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ConnectSpec c;
  c.clientId = "site_1-ctl_f1ee7500000000000000000000000000";
  c.willTopic = "telvo/quorvex/lwt";
  c.willPayload = "offline#f1ee7500000000000000000000000000";
  const std::string wire = EncodeConnect(c);
  ASSERT_EQ(::send(fd, wire.data(), wire.size(), MSG_NOSIGNAL), static_cast<ssize_t>(wire.size()));
  char ack[4];
  ASSERT_EQ(::recv(fd, ack, sizeof ack, 0), 4);
  EXPECT_EQ(ack[3], 0) << "connection accepted";
  ::close(fd);
  std::vector<int> wills;
  for (int i = 0; i < 100 && wills.empty(); ++i) {
    std::this_thread::sleep_for(100ms);
    wills = oper.WillsReceived();
  }
  ASSERT_EQ(wills.size(), 1u);
  EXPECT_EQ(wills[0], -1) << "no site of this (empty) fleet";
}

TEST(FleetTest, ServerListsAndPercentiles) {
  const auto s = ParseServers("tcp://127.0.0.1:1884, 127.0.0.2 ,,h3:9", 1883);
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0].host, "127.0.0.1");
  EXPECT_EQ(s[0].port, 1884);
  EXPECT_EQ(s[1].host, "127.0.0.2");
  EXPECT_EQ(s[1].port, 1883);
  EXPECT_EQ(s[2].port, 9);

  std::vector<double> v;
  for (int i = 1; i <= 100; ++i) {
    v.push_back(i);
  }
  EXPECT_EQ(Percentile(v, 50), 50);
  EXPECT_EQ(Percentile(v, 99), 99);
  EXPECT_EQ(Percentile(v, 100), 100);
  EXPECT_EQ(Percentile({7}, 99), 7);
  EXPECT_EQ(Percentile({}, 50), 0);
}

}  // namespace
}  // namespace fleetsim
