// The broker list of `mqtt.server`: one or several brokers, with or without ports, IPv6 in brackets, and the
// entries that cannot be used.
#include "broker/servers.h"

#include <gtest/gtest.h>

namespace {

using broker::BrokerAddress;

// Each row gives the text of the setting, the addresses expected in order, and the entries
// expected back as unusable, spelled as they were written. A blank entry between commas is dropped
// without being reported, while a bad port or bracket is reported and the good entries beside it
// still count.
TEST(Servers, ParsesTheList) {
  const struct {
    const char* text;
    std::vector<BrokerAddress> want;
    std::vector<std::string> rejected;
  } cases[] = {
      {"mq.example.net", {{"mq.example.net", 1883}}, {}},
      {"10.0.0.5:8883", {{"10.0.0.5", 8883}}, {}},
      {"a, b:1884 ,c", {{"a", 1883}, {"b", 1884}, {"c", 1883}}, {}},
      {"[::1]:1885,[fe80::1]", {{"::1", 1885}, {"fe80::1", 1883}}, {}},
      {"::1", {{"::1", 1883}}, {}},
      {"a,,b,", {{"a", 1883}, {"b", 1883}}, {}},
      {"a:0,b:65536,c:x1,d:,:1883,[::1]x,[::1,e:65535",
       {{"e", 65535}},
       {"a:0", "b:65536", "c:x1", "d:", ":1883", "[::1]x", "[::1"}},
      // Nothing usable: one empty host, which never connects, as with an unset server.
      {"", {{"", 1883}}, {}},
      {" , ", {{"", 1883}}, {}},
  };
  for (const auto& c : cases) {
    // A new list for each row, so the comparison sees only the entries this row rejected.
    std::vector<std::string> rejected;
    // 1883 is the port for entries that name none: "a, b:1884 ,c" gives ports 1883, 1884 and 1883.
    EXPECT_EQ(broker::ParseServers(c.text, 1883, &rejected), c.want) << c.text;
    EXPECT_EQ(rejected, c.rejected) << c.text;
  }
}

TEST(Servers, UrisAndLoopback) {
  EXPECT_EQ(broker::ServerUri({"mq", 1883}, false), "tcp://mq:1883");
  // An IPv6 host is stored without brackets and gets them back here, where a colon also separates
  // the port.
  EXPECT_EQ(broker::ServerUri({"::1", 8883}, true), "ssl://[::1]:8883");
  for (const char* h : {"localhost", "127.0.0.1", "127.1.2.3", "::1"}) {
    EXPECT_TRUE(broker::IsLoopbackHost(h)) << h;
  }
  for (const char* h : {"", "10.0.0.1", "128.0.0.1", "::2", "mq.example.net", "localhost.example.net"}) {
    EXPECT_FALSE(broker::IsLoopbackHost(h)) << h;
  }
}

TEST(Servers, WarningForAPasswordInTheClear) {
  const std::vector<BrokerAddress> local{{"127.0.0.1", 1883}, {"::1", 1883}, {"localhost", 1883}};
  // The loopback entry must be missing from the warning, which names just the other two.
  const std::vector<BrokerAddress> mixed{{"127.0.0.1", 1883}, {"mq.example.net", 1883}, {"fd00::5", 1884}};
  const struct {
    const std::vector<BrokerAddress>* servers;
    bool tls;
    bool password;
    std::string want;
  } cases[] = {
      {&mixed, false, true,
       "MQTT warning: the broker password and every command travel in the clear to mq.example.net:1883, "
       "[fd00::5]:1884 (mqtt.tls.enabled is off)"},
      {&mixed, true, true, ""},
      {&mixed, false, false, ""},
      {&local, false, true, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(broker::ClearTextWarning(*c.servers, c.tls, c.password), c.want);
  }
}

}  // namespace
