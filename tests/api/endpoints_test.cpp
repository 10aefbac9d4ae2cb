// The JSON and GET endpoints against the backend stand-in, the "no internet" guard, and the transport bounds:
// a backend that never answers, trickles, resets mid-body, or sends more than the answer cap.
#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

#include "api/api.h"
#include "api/backend_test.h"
#include "helpers/fd.h"
#include "support/fake_http_server.h"
#include "support/net.h"

namespace {

using apitest::BackendTest;
using support::FakeReply;

class EndpointsTest : public BackendTest {};

TEST_F(EndpointsTest, EachEndpointSendsItsMethodPathAndBody) {
  backend_.On("POST", "*", FakeReply::Status(500, "backend says no"));
  backend_.On("GET", "*", FakeReply::Json(R"({"data":[]})"));
  struct Case {
    const char* method;
    const char* path;
    std::function<api::Result()> call;
    const char* body;
  };
  const std::string mid = "0a1b2c3d4e";
  const std::vector<Case> cases = {
      {"POST", "/api/v1/sites/info_notif/micro/mid/0a1b2c3d4e", [&] { return api::UpdateStatusMicro(mid, "{}"); },
       "{}"},
      {"POST", "/api/v1/sites/info_notif/cctv/mid/0a1b2c3d4e", [&] { return api::UpdateStatusCctv(mid, "{\"a\":1}"); },
       "{\"a\":1}"},
      {"POST", "/api/v1/sites/info_notif/nvr/mid/0a1b2c3d4e", [&] { return api::UpdateStatusNvrOnly(mid, "[]"); },
       "[]"},
      {"POST", "/api/v1/sites/info_notif/ups/mid/0a1b2c3d4e", [&] { return api::UpdateStatusNotif(mid, "1"); }, "1"},
      {"GET", "/api/v1/sites/mid/0a1b2c3d4e", [&] { return api::GetSitesByMID(mid); }, ""},
      {"GET", "/api/v1/schedule/config", [] { return api::FetchDataFromURL(); }, ""},
      {"GET", "/api/v1/history/sites/logs/check/0a1b2c3d4e", [&] { return api::GetLogsCheck(mid); }, ""},
      {"GET", "/api/v1/history/sites/logs/check_exclude_today/0a1b2c3d4e",
       [&] { return api::GetLogsCheckExcludeToday(mid); }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    backend_.ClearRequests();
    const api::Result r = c.call();
    ASSERT_TRUE(r.ok()) << r.error;
    // The status of the answer is not examined: an error status still hands back its body.
    EXPECT_EQ(r.body, std::string(c.method) == "POST" ? "backend says no" : R"({"data":[]})");
    ASSERT_EQ(backend_.RequestCount(), 1u);
    const auto req = backend_.Requests()[0];
    EXPECT_EQ(req.method, c.method);
    EXPECT_EQ(req.path, c.path);
    EXPECT_EQ(req.body, c.body);
    EXPECT_EQ(req.Header("Content-Type"), std::string(c.method) == "POST" ? "application/json" : "");
    EXPECT_FALSE(req.HasHeader("Cookie"));
    EXPECT_FALSE(req.HasHeader("Authorization"));
  }
}

TEST_F(EndpointsTest, BaseUrlIsJoinedAsItIs) {
  setting::Config().Set("monstats.api.url", std::string("https://backend.example/"));
  EXPECT_EQ(api::GetApiUrl("/api/v1/uploads"), "https://backend.example//api/v1/uploads");
}

TEST_F(EndpointsTest, AMachineIdCannotLeaveItsPathSegment) {
  backend_.On("POST", "*", FakeReply::Json("{}"));
  ASSERT_TRUE(api::UpdateStatusNvrOnly("ab/../../x?y=1#z", "{}").ok());
  ASSERT_EQ(backend_.RequestCount(), 1u);
  const auto req = backend_.Requests()[0];
  EXPECT_EQ(req.target, "/api/v1/sites/info_notif/nvr/mid/ab%2F..%2F..%2Fx%3Fy%3D1%23z");
  EXPECT_EQ(req.path, "/api/v1/sites/info_notif/nvr/mid/ab/../../x?y=1#z");
  EXPECT_TRUE(req.query.empty());
}

TEST_F(EndpointsTest, NoInternetMeansNoRequestAndNoLogLine) {
  backend_.On("POST", "*", FakeReply::Json("{}"));
  backend_.On("GET", "*", FakeReply::Json("{}"));
  apitest::SetLink(false);
  EXPECT_EQ(api::GetSitesByMID("0a1b2c3d4e").error, "no internet");
  EXPECT_EQ(api::FetchDataFromURL().error, "no internet");
  EXPECT_EQ(api::UpdateStatusMicro("0a1b2c3d4e", "{}").error, "no internet");
  EXPECT_EQ(api::UpdateStatusNotif("0a1b2c3d4e", "{}").error, "no internet");
  apitest::SetLink(true);
  EXPECT_EQ(api::UpdateStatusCctv("", "{}").error, "no internet");
  EXPECT_EQ(api::UpdateStatusNvrOnly("", "{}").error, "no internet");
  EXPECT_EQ(backend_.RequestCount(), 0u);
  EXPECT_EQ(Log(), "");
}

TEST_F(EndpointsTest, TransportFailuresAreLoggedWithTheirStep) {
  ShortLimits();
  struct Case {
    const char* name;
    FakeReply reply;
    const char* label;
  };
  const std::vector<Case> cases = {
      {"never answers", FakeReply::NeverAnswer(), "Error sending request:"},
      {"reset mid-body", FakeReply::ResetMidBody("{\"data\":", 1000), "Error reading response:"},
      {"larger than the answer cap", FakeReply::Big(20 * 1024 * 1024), "Error reading response:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    backend_.On("POST", "/api/v1/sites/info_notif/nvr/mid/0a1b2c3d4e", c.reply);
    const api::Result r = api::UpdateStatusNvrOnly("0a1b2c3d4e", "{}");
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.body, "");
    EXPECT_NE(Log().find(c.label), std::string::npos) << Log();
  }
}

TEST_F(EndpointsTest, RefusedConnectionIsASendError) {
  const std::string url = backend_.BaseUrl();
  backend_.Stop();
  const api::Result r = api::UpdateStatusMicro("0a1b2c3d4e", "{}");
  EXPECT_FALSE(r.ok());
  EXPECT_NE(Log().find("Error sending request:"), std::string::npos) << Log();
}

TEST_F(EndpointsTest, SlowButMovingAnswerCompletes) {
  // The agent's own floor, over a short window. Far slower than a normal backend, yet above the floor: it must not
  // be cut off.
  ShortLimits(std::chrono::seconds(2), api::TransportLimits{}.lowSpeedBytesPerSecond);
  const std::string body = R"([{"id":1,"note":")" + std::string(50, '.') + R"("}])";  // 3 s at 20 bytes a second
  backend_.On("GET", "/api/v1/schedule/config", FakeReply::Trickle(body, std::chrono::milliseconds(50)));
  const api::Result r = api::FetchDataFromURL();
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.body, body);
}

TEST_F(EndpointsTest, SelfSignedBackendCertificateIsRefused) {
  // A backend with a certificate no authority signed: the request fails in the handshake and never arrives.
  ASSERT_EQ(std::system("openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -days 1 "
                        "-keyout key.pem -out cert.pem >/dev/null 2>&1"),
            0);
  auto tls = std::make_unique<httplib::SSLServer>("cert.pem", "key.pem");
  ASSERT_TRUE(tls->is_valid());
  std::atomic<int> served{0};
  tls->Post(".*", [&](const httplib::Request&, httplib::Response& res) {
    ++served;
    res.set_content("{}", "application/json");
  });
  support::FakeHttpServer server;
  server.Serve(std::move(tls), "self-signed backend");
  setting::Config().Set("monstats.api.url", "https://" + server.Address());
  ShortLimits();
  const api::Result r = api::UpdateStatusMicro("0a1b2c3d4e", "{}");
  server.Stop();
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(served.load(), 0);
  EXPECT_NE(Log().find("Error sending request:"), std::string::npos) << Log();
}

TEST_F(EndpointsTest, OtherSchemesAreRefusedBeforeAnyRequest) {
  setting::Config().Set("monstats.api.url", std::string("file:///etc"));
  const api::Result r = api::GetSitesByMID("0a1b2c3d4e");
  EXPECT_FALSE(r.ok());
  EXPECT_NE(Log().find("Error creating request:"), std::string::npos) << Log();
}

// A loopback port that accepts connections and never speaks: tells whether a client came at all.
class SilentListener {
 public:
  SilentListener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a = support::LoopbackAddress(0);
    socklen_t len = sizeof a;
    if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_.get(), 8) != 0 ||
        ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      throw std::runtime_error("silent listener: cannot listen on loopback");
    }
    port_ = ntohs(a.sin_port);
  }
  int port() const { return port_; }
  // True when a connection is waiting in the backlog (it stays there even after the client gave up).
  bool WasConnected() const {
    pollfd p{fd_.get(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  }

 private:
  helpers::UniqueFd fd_;
  int port_ = 0;
};

// Answers from the backend carry site secrets: a redirect may move a request to https, never to plain http
// (including a relative one on an http backend). The refusal is a send failure and no request reaches the target.
TEST_F(EndpointsTest, RedirectsAreFollowedOnlyToHttps) {
  ShortLimits();
  support::FakeBackend other;
  other.On("GET", "*", FakeReply::Json(R"({"data":[{"asu":"secret"}]})"));
  SilentListener tls;
  struct Case {
    const char* name;
    FakeReply reply;
    bool followed;
  };
  const std::vector<Case> cases = {
      {"302 to another http host", FakeReply::Redirect(302, other.BaseUrl() + "/api/v1/sites/mid/0a1b2c3d4e"), false},
      {"301 relative on this http host", FakeReply::Redirect(301, "/elsewhere"), false},
      {"307 to https", FakeReply::Redirect(307, "https://127.0.0.1:" + std::to_string(tls.port()) + "/x"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    backend_.On("GET", "/api/v1/sites/mid/0a1b2c3d4e", c.reply);
    backend_.On("GET", "/elsewhere", FakeReply::Json(R"({"data":[]})"));
    backend_.ClearRequests();
    const api::Result r = api::GetSitesByMID("0a1b2c3d4e");
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(backend_.RequestCount(), 1u);
    EXPECT_EQ(other.RequestCount(), 0u);
    EXPECT_EQ(tls.WasConnected(), c.followed);
    if (!c.followed) {
      EXPECT_EQ(r.error, "redirect to an address that is not https refused");
      EXPECT_NE(Log().find("Error sending request: redirect to an address that is not https refused"),
                std::string::npos)
          << Log();
    }
  }
}

TEST_F(EndpointsTest, PlainHttpBackendIsWarnedAboutAndStillUsed) {
  setting::Config().Set("monstats.api.url", "https://backend.example");
  EXPECT_FALSE(api::WarnIfPlainHttpBackend());
  EXPECT_EQ(Log(), "");

  setting::Config().Set("monstats.api.url", backend_.BaseUrl());
  EXPECT_TRUE(api::WarnIfPlainHttpBackend());
  const std::string log = Log();
  EXPECT_NE(log.find("Warning: the backend address (monstats.api.url) uses plain http"), std::string::npos) << log;
  EXPECT_EQ(log.find(backend_.BaseUrl()), std::string::npos) << "the address may carry credentials: " << log;
  backend_.On("POST", "*", FakeReply::Json("{}"));
  EXPECT_TRUE(api::UpdateStatusMicro("0a1b2c3d4e", "{}").ok());
}

// An answer that keeps moving just above the stall floor is still bounded: the overall deadline ends it.
TEST_F(EndpointsTest, AnAnswerThatNeverEndsIsCutAtTheDeadline) {
  ShortLimits(std::chrono::seconds(2), 5);
  api::TransportLimits l = api::GetTransportLimits();
  l.requestDeadline = std::chrono::seconds(1);
  api::SetTransportLimits(l);
  backend_.On("GET", "/api/v1/schedule/config",
              FakeReply::Trickle(std::string(150, ' ') + "[]", std::chrono::milliseconds(20)));  // about 3 s
  const api::Result r = api::FetchDataFromURL();
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.body, "");
}

// The deadline grows with what a request sends, so a large upload over a slow line is not cut short.
TEST_F(EndpointsTest, TheDeadlineLeavesTimeForWhatIsSent) {
  api::TransportLimits l = api::GetTransportLimits();
  l.requestDeadline = std::chrono::milliseconds(500);
  l.uploadPaceBytesPerSecond = 1024;  // a 4 KiB body earns four more seconds
  api::SetTransportLimits(l);
  FakeReply slow = FakeReply::Json("{}");
  slow.delay = std::chrono::milliseconds(1500);
  backend_.On("POST", "*", slow);
  EXPECT_TRUE(api::UpdateStatusNotif("0a1b2c3d4e", std::string(4096, ' ') + "{}").ok());
  EXPECT_FALSE(api::UpdateStatusNotif("0a1b2c3d4e", "{}").ok());
}

}  // namespace
