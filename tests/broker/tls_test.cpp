// The link over TLS against a mosquitto TLS listener, with certificates made for the test: a good CA connects and
// commands arrive; a wrong CA, a certificate for another name, an expired one, a missing CA file, a plain port and
// a missing client certificate are refused, explained in plain words, and retried.
#include <gtest/gtest.h>

#include <thread>

#include "broker/broker_fixture.h"
#include "broker/seams.h"
#include "support/fake_clock.h"
#include "support/mosquitto.h"
#include "support/test_certs.h"

namespace {

using namespace std::chrono_literals;
using brokertest::WaitFor;
using brokertest::Watcher;

// Gives each test a fresh set of certificate files and the helpers that point a mosquitto
// listener, the agent's settings and a watching client at them.
class TlsTest : public brokertest::AgentTest {
 protected:
  void SetUp() override {
    AgentTest::SetUp();
    ca.WriteCertificate(File("ca.pem"));
    other.WriteCertificate(File("other-ca.pem"));
    ca.Issue({}, File("server.pem"), File("server.key"));
    ca.Issue({.commonName = "agent", .dnsNames = {}, .ipAddresses = {}}, File("client.pem"), File("client.key"));
    ca.Issue({.commonName = "mq.example.net", .dnsNames = {"mq.example.net"}, .ipAddresses = {"10.9.9.9"}},
             File("elsewhere.pem"), File("elsewhere.key"));
    // The validity window lies wholly in the past, from 48 to 24 hours ago; the signing CA is
    // still the trusted one.
    ca.Issue({.notBefore = -48h, .notAfter = -24h}, File("expired.pem"), File("expired.key"));
  }
  std::string File(const std::string& name) { return (pki / name).string(); }

  // `cert` is the base name of both files: "server" picks server.pem and server.key. The CA file
  // is what client certificates are checked against when they are required.
  support::MosquittoOptions Listener(const std::string& cert, bool requireCertificate = false) {
    return {.cafile = File("ca.pem"),
            .certfile = File(cert + ".pem"),
            .keyfile = File(cert + ".key"),
            .requireCertificate = requireCertificate};
  }
  // Certificate and key are written even when unused, as empty strings, so a row without a client
  // certificate does not keep the one set by the row before.
  void UseTls(const support::Mosquitto& m, const std::string& caFile, bool clientCert) {
    brokertest::ConfigureFor("127.0.0.1", m.port(), "m1");
    auto& c = setting::Config();
    c.Set("mqtt.tls.enabled", true);
    c.Set("mqtt.tls.ca", caFile);
    c.Set("mqtt.tls.cert", clientCert ? File("client.pem") : "");
    c.Set("mqtt.tls.key", clientCert ? File("client.key") : "");
  }
  // The watcher needs a certificate of its own, because the listener in the good case turns away
  // clients without one.
  mqtt::ssl_options ClientSsl() {
    mqtt::ssl_options s;
    s.set_trust_store(File("ca.pem"));
    s.set_key_store(File("client.pem"));
    s.set_private_key(File("client.key"));
    return s;
  }

  support::TempDir pki;
  support::TestCa ca;
  // Signs none of the listeners' certificates; trusting it is what makes the "wrong CA" row fail.
  support::TestCa other{"Other CA"};
};

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  // Moves on by one character after a match, so overlapping matches count too.
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) {
    ++n;
  }
  return n;
}

TEST_F(TlsTest, GoodCaConnectsAndCommandsWork) {
  support::Mosquitto m(Listener("server", /*requireCertificate=*/true));
  UseTls(m, File("ca.pem"), /*clientCert=*/true);
  setting::Config().Set("mqtt.username", "agent");
  setting::Config().Set("mqtt.password", "on-loopback-only");
  LogToFile();
  broker::MyMQTT_Connect();
  ASSERT_TRUE(Connected());
  Watcher w(m.uri(), ClientSsl());
  EXPECT_TRUE(CommandArrives(w, "get_nvr_info#over-tls"));
  const auto log = ProgramLog();
  // A good link must leave no TLS complaint and no warning, even with a password set.
  EXPECT_EQ(log.find("MQTT TLS"), std::string::npos) << log;
  EXPECT_EQ(log.find("warning"), std::string::npos) << log;
}

TEST_F(TlsTest, RefusedConnectionsAreExplainedAndRetried) {
  const struct {
    const char* name;
    std::string serverCert;  // empty: a plain listener
    bool requireCertificate;
    std::string agentCa;
    bool clientCert;
    // The end of the expected log line, after "refused: ".
    std::string reason;
  } cases[] = {
      {"wrong CA", "server", false, File("other-ca.pem"), true,
       "the broker's certificate is not signed by the trusted CA (the CA file " + File("other-ca.pem") + ")"},
      {"wrong host name", "elsewhere", false, File("ca.pem"), true,
       "the broker's certificate is not issued for the name 127.0.0.1"},
      {"expired", "expired", false, File("ca.pem"), true, "the broker's certificate (or its CA) has expired"},
      {"CA file missing", "server", false, File("missing.pem"), true,
       "cannot read the CA file " + File("missing.pem") + ": No such file or directory"},
      {"plain port", "", false, File("ca.pem"), true,
       "the broker closed the connection without a TLS answer (is mqtt.port its TLS port?)"},
      {"client certificate missing", "server", true, File("ca.pem"), false,
       "the broker asks for a client certificate (mqtt.tls.cert)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // With a fake clock the pause between attempts ends when the test advances it, not after real
    // seconds.
    support::ScopedFakeClock clock(support::LocalTime(2024, 5, 2, 10));
    support::Mosquitto m(c.serverCert.empty() ? support::MosquittoOptions{}
                                              : Listener(c.serverCert, c.requireCertificate));
    UseTls(m, c.agentCa, c.clientCert);
    // Each row starts with an empty log; a line left by an earlier row could otherwise satisfy or
    // confuse the search.
    std::remove("program.log");
    LogToFile();
    // Connecting runs on its own thread because it keeps retrying while refused, and the test has
    // to watch the log and move the clock meanwhile.
    std::thread start([] { broker::MyMQTT_Connect(); });
    const std::string line = "MQTT TLS connection to 127.0.0.1:" + std::to_string(m.port()) + " refused: " + c.reason;
    EXPECT_TRUE(WaitFor([&] { return ProgramLog().find(line) != std::string::npos; })) << ProgramLog();
    // Still trying: the next attempt reaches the broker again.
    ASSERT_TRUE(clock->WaitForSleepers(1));
    // Taken while the agent sleeps between attempts, so a higher count afterwards means a new
    // attempt.
    const size_t before = Count(m.Log(), "New connection from");
    clock->Advance(31s);
    EXPECT_TRUE(WaitFor([&] { return Count(m.Log(), "New connection from") > before; })) << m.Log();
    EXPECT_FALSE(Connected());
    // Shutdown comes before the join: the connection never succeeds in these rows, so the thread
    // needs it to end its retries.
    broker::ShutdownForTest();
    start.join();
    broker::SetControlTargets(Hooks());
  }
}

}  // namespace
