// The traffic tap and the profile made from it: a client behind the tap talks to a real broker as if directly;
// every packet is tallied by direction, type and record; a broker that is down looks refused; and the profile's
// per-hour plan comes out of the tallies.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "mqtt_wire.h"
#include "profile.h"
#include "support/mosquitto.h"
#include "support/net.h"
#include "tap.h"

namespace fleetsim {
namespace {

using namespace std::chrono_literals;

// Binding to port 0 lets the kernel pick a free port, which getsockname then reads back into the
// caller's variable. The checks are EXPECT because ASSERT cannot be used in a function that
// returns a value.
int listener(int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto a = support::LoopbackAddress(0);
  socklen_t len = sizeof a;
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::listen(fd, 4);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

// The ten-second receive timeout makes a missing reply come back as -1 and fail the caller's
// length check, instead of hanging the test.
int dial(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const auto a = support::LoopbackAddress(port);
  EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// Expects one send to take the whole packet. MSG_NOSIGNAL turns a closed peer into a failed check
// rather than a SIGPIPE that ends the process. A failed ASSERT leaves only this helper, and the
// test goes on.
void sendAll(int fd, const std::string& s) {
  ASSERT_EQ(::send(fd, s.data(), s.size(), MSG_NOSIGNAL), (ssize_t)s.size());
}

TEST(TapTest, ForwardsBothWaysAndTalliesEveryPacket) {
  support::Mosquitto broker;
  Tap tap({Server{"127.0.0.1", broker.port()}});
  int port = 0;
  // The 3 is the agent number that the tallies below filter by. The port variable is filled in
  // while the arguments are evaluated, so dialling must come after this call.
  tap.AddListener(listener(port), 3, 0);
  std::this_thread::sleep_for(200ms);  // the tap takes the listener on its own thread

  const int fd = dial(port);
  ConnectSpec c;
  c.clientId = "tap-test";
  sendAll(fd, EncodeConnect(c));
  char buf[256];
  ASSERT_EQ(::recv(fd, buf, sizeof buf, 0), 4) << "CONNACK through the tap";
  sendAll(fd, EncodeSubscribe(1, {{"a/+/msg", 0}}));
  // One filter gives five bytes: type, length, two for the packet id and one return code. Reading
  // each reply before sending the next packet keeps two replies from arriving in a single recv.
  ASSERT_EQ(::recv(fd, buf, sizeof buf, 0), 5) << "SUBACK";
  const std::string record = R"({"cmd":"all_data","data":{"x":1}})";
  sendAll(fd, EncodePublish("a/b/msg", record, 0, 0));
  const ssize_t n = ::recv(fd, buf, sizeof buf, 0);  // our own publication, back through the subscription
  ASSERT_GT(n, 0);
  // This topic does not match a/+/msg, so nothing comes back and the next recv holds just the
  // two-byte PINGRESP. It also explains two publications up but one down.
  sendAll(fd, EncodePublish("a/b/cmd", "get_nvr_info#x", 0, 0));
  sendAll(fd, EncodePingreq());
  ASSERT_EQ(::recv(fd, buf, sizeof buf, 0), 2) << "PINGRESP";
  ::close(fd);
  std::this_thread::sleep_for(300ms);

  const auto packets = tap.Packets();
  const Tally up = TallyOf(packets, 3, true, TimePoint{}, TimePoint::max());
  const Tally down = TallyOf(packets, 3, false, TimePoint{}, TimePoint::max());
  EXPECT_EQ(up.byType.at("connect").first, 1u);
  EXPECT_EQ(up.byType.at("subscribe").first, 1u);
  EXPECT_EQ(up.byType.at("pingreq").first, 1u);
  EXPECT_EQ(up.publishes, 2u);
  // The pair is a count and a byte total. By command the bytes are the payload alone, while the
  // four bytes of the connack further down are the whole packet.
  EXPECT_EQ(up.byCmd.at("all_data"), std::make_pair(uint64_t{1}, uint64_t{record.size()}));
  EXPECT_EQ(up.byCmd.at("get_nvr_info").first, 1u);
  EXPECT_EQ(down.byType.at("connack"), std::make_pair(uint64_t{1}, uint64_t{4}));
  EXPECT_EQ(down.byType.at("suback").first, 1u);
  EXPECT_EQ(down.byType.at("pingresp").first, 1u);
  EXPECT_EQ(down.publishes, 1u);
  EXPECT_EQ(TallyOf(packets, 4, true, TimePoint{}, TimePoint::max()).packets, 0u) << "another agent's";
  const auto conns = tap.Connections();
  ASSERT_EQ(conns.size(), 1u);
  EXPECT_TRUE(conns[0].upstreamOk);
  EXPECT_NE(conns[0].closed, TimePoint::max());
}

TEST(TapTest, ABrokerThatIsDownLooksRefused) {
  support::Mosquitto broker;
  Tap tap({Server{"127.0.0.1", broker.port()}});
  int port = 0;
  tap.AddListener(listener(port), 0, 0);
  std::this_thread::sleep_for(200ms);
  broker.Stop();
  // The connect itself succeeds because the tap's listener is still open. The dead broker shows as
  // an end of stream: recv gives 0, where a timeout would give -1.
  const int fd = dial(port);
  char b = 0;
  EXPECT_EQ(::recv(fd, &b, 1, 0), 0) << "closed at once";
  ::close(fd);
  const auto conns = tap.Connections();
  ASSERT_EQ(conns.size(), 1u);
  EXPECT_FALSE(conns[0].upstreamOk);
}

TEST(ProfileTest, PlansComeFromTheTalliesPerHourAndSurviveTheFile) {
  Profile p;
  p.listenEverySeconds = 60;
  PhaseMeasure idle;
  idle.name = "idle";
  idle.seconds = 300;
  PhaseMeasure open;
  open.name = "open-steady";
  open.seconds = 600;
  open.up.publishes = 20;
  open.up.publishBytes = 20 * 1500;
  // Differs from publishBytes so that a plan built on the wrong total would give 1600 bytes per
  // publication instead of 1500.
  open.up.bytes = 20 * 1600;
  PhaseMeasure storm;
  storm.name = "storm";
  storm.seconds = 300;
  storm.up.publishes = 15;
  storm.up.publishBytes = 15 * 1450;
  PhaseMeasure commands;
  commands.name = "commands";
  commands.seconds = 70;
  commands.up.byCmd["get_nvr_info"] = {5, 5 * 820};
  commands.up.byCmd["all_data"] = {3, 3 * 1500};
  p.phases = {idle, open, storm, commands};

  const Profile q = ProfileFromJson(ProfileToJson(p));
  ASSERT_EQ(q.phases.size(), 4u);
  const PhasePlan o = q.Plan(Phase::Open);
  // 20 publications in 600 s make 20 * 3600 / 600 = 120 per hour, and one listen every 60 s makes
  // 60 per hour downwards.
  EXPECT_DOUBLE_EQ(o.upPerHour, 120);
  EXPECT_EQ(o.upBytes, 1500u);
  EXPECT_DOUBLE_EQ(o.downPerHour, 60);
  EXPECT_EQ(o.downWord, "app-listen");
  EXPECT_DOUBLE_EQ(q.Plan(Phase::Idle).upPerHour, 0);
  EXPECT_EQ(q.Plan(Phase::Idle).upBytes, 0u);
  EXPECT_DOUBLE_EQ(q.Plan(Phase::Storm).upPerHour, 180);
  // The mean of the get_nvr_info replies alone, 4100 / 5 = 820; the larger all_data records in the
  // same phase must not shift it.
  EXPECT_EQ(q.ReplyBytes(), 820u);
  EXPECT_THROW(ProfileFromJson("{\"phase\": 1}"), std::runtime_error);
  Profile missing;
  EXPECT_THROW(missing.Plan(Phase::Open), std::runtime_error);
}

TEST(ProfileTest, CommandOfARecordOrAWord) {
  EXPECT_EQ(CommandOf(R"({"cmd":"all_data","data":{}})"), "all_data");
  EXPECT_EQ(CommandOf(R"({"data":{},"cmd":"get_nvr_info"})"), "get_nvr_info");
  EXPECT_EQ(CommandOf(R"({"cmd": "get_nvr_info", "data": {}})"), "get_nvr_info");
  EXPECT_EQ(CommandOf("request_connection"), "request_connection");
  EXPECT_EQ(CommandOf("get_snapshot#12#request"), "get_snapshot");
  EXPECT_EQ(CommandOf(R"({"data":1})"), "");
}

}  // namespace
}  // namespace fleetsim
