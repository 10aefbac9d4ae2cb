// The site page: the document a technician reads (values with units, plain-words states, faults named in the
// summary, peer texts escaped and cut), the recorder's reachability check, and the routes behind the console's grant
// and Host check.
#include "app/site_page.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <string>

#include "models/global_var.h"
#include "models/site_record.h"
#include "support/fake_clock.h"
#include "web_console_fixture.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The expected texts below contain clock times counted from this instant, for example 09:40:00 for
// a connection 20 minutes old, so moving it means changing those strings too.
const helpers::TimePoint kNow = support::LocalTime(2024, 5, 2, 10, 0, 0);

// Finds a row by id across the sections and takes the first match. An unknown id gives a null
// value, which still fails the caller's test: a lookup in a const null row throws type_error, and
// in a temporary one it yields null, which equals no expected text.
json Row(const json& doc, const std::string& id) {
  for (const auto& s : doc["sections"]) {
    for (const auto& r : s["rows"]) {
      if (r["id"] == id) {
        return r;
      }
    }
  }
  return json();
}

// A site where everything works.
app::SiteInputs Working() {
  // The baseline for the tests below, which copy it and change a few fields. Its readings are
  // seconds old and its states good, so a row that turns to fault or unknown does so because of
  // the changed field.
  app::SiteInputs in;
  in.now = kNow;
  auto& f = in.facts;
  f.broker = {true, models::Time::At(kNow - 20min), "127.0.0.1:1883", false, ""};
  f.backend = {"GET /api/v1/sites/mid/abc", 200, "", models::Time::At(kNow - 5s)};
  f.nvr = {"get_nvr_info", "", models::Time::At(kNow - 10s)};
  // The last line is 3 s old here. The "serial silent" case moves it to 5 min, which makes the
  // serial.line row a fault although the port is still open.
  f.serial = {
      "/dev/ttyUSB0", true, models::Time::At(kNow - 20min), "", "UPS#Q1#(229.0 ...", models::Time::At(kNow - 3s)};
  // The sensor rows take their text from in.data.Sensors further down: the page shows 27 degrees,
  // not this 27.5. The failure flag in this struct decides the state, as the "sensor error" case
  // shows.
  f.sensors[0] = {"27.5", models::Time::At(kNow - 30s), false, {}};
  f.sensors[1] = {"61", models::Time::At(kNow - 30s), false, {}};
  auto& u = in.data.UPSData;
  // The age of this time matters for the UPS rows: at 3 min ups.status is a fault that still
  // quotes the last status, and at 10 min ups.input keeps its value but becomes unknown.
  u.LastUpdateData = models::Time::At(kNow - 4s);
  u.Stream.InputVoltage = "229.0";
  u.Stream.OutputVoltage = "230.0";
  // Shown as the load in percent, without the leading zero: "012" becomes "12 %".
  u.Stream.OutputCurrent = "012";
  u.Stream.Temperature = "31.0";
  u.Stream.InputFrequency = "50.0";
  u.Stream.BatteryPercentage = 100;
  u.Model = "ICA SE3100";
  auto& n = in.data.NVRData;
  n.Dt = models::Time::At(kNow - 10s);
  // The first two numbers give the detail of the disk row: 620 of 1000 is "62 % free". The row's
  // value and state follow the status text.
  n.StorageInfo = {1000, 620, "ok", "true"};
  // Row ids use the channel number, not the position, so element 1 of this vector is the row
  // nvr.channel.2.
  n.CamInfo = std::vector<models::ChannelResult>{{1, "Lobby", "Online"}, {2, "ATM", "Online"}};
  // The literal is split before the C because a hex escape takes in all hex digits that follow.
  // Written in one piece, \xB0C would be a single escape too large for a char.
  in.data.Sensors[0] = {"area_temp",
                        "27 \xC2\xB0"
                        "C"};
  in.data.Sensors[1] = {"area_humi", "61 %"};
  auto& c = in.data.MainCtl;
  c.Dt = models::Time::At(kNow - 5s);
  c.CPULoad = "7 %";
  c.MemoryUsage = "26 % of 1987M";
  c.DiskUsage = "23 % of 15G";
  c.CPUTemperature =
      "45 \xC2\xB0"
      "C";
  c.UpTime = "up 3 days";
  // The spelling is case sensitive: the "unknown family" case changes this to "Hikvision" and
  // expects a fault.
  in.nvrFamily = "hikvision";
  in.nvrAddress = "10.0.0.5";
  // The result of the TCP probe is passed in as data, so these tests open no connection to the
  // recorder address.
  in.nvrReach = app::NvrReach{true, "", "10.0.0.5:80"};
  // Four minutes after kNow, hence "open until 10:04:00 (4 min left)" in the publish row.
  in.window.PublishMqttUntil = kNow + 4min;
  return in;
}

TEST(SitePageTest, AWorkingSiteShowsEveryValueWithItsUnitAndOk) {
  const json doc = json::parse(app::SiteJson(Working()));
  EXPECT_EQ(doc["summary"]["state"], "ok");
  EXPECT_EQ(doc["summary"]["text"], "Every link works.");
  const struct {
    const char* id;
    const char* value;
  } rows[] = {
      {"broker", "connected since 09:40:00 (20 min)"},
      {"backend", "answered HTTP 200"},
      {"publish", "open until 10:04:00 (4 min left)"},
      {"nvr.family", "hikvision"},
      {"nvr.state", "answers"},
      {"nvr.disk", "ok"},
      {"nvr.channel.1", "online"},
      {"serial.port", "/dev/ttyUSB0, open"},
      {"ups.status", "normal"},
      {"ups.battery", "100 %"},
      {"ups.input", "229.0 V"},
      {"ups.output", "230.0 V"},
      {"ups.load", "12 %"},
      {"ups.temperature",
       "31.0 \xC2\xB0"
       "C"},
      {"ups.frequency", "50.0 Hz"},
      {"sensor.temperature",
       "27 \xC2\xB0"
       "C"},
      {"sensor.humidity", "61 %"},
      {"board.memory", "26 % of 1987M"},
      {"board.temperature",
       "45 \xC2\xB0"
       "C"},
  };
  // The table gives the exact value, and the state must be ok as well, so a correct reading judged
  // wrongly fails too.
  for (const auto& r : rows) {
    const json row = Row(doc, r.id);
    EXPECT_EQ(row["value"], r.value) << r.id;
    EXPECT_EQ(row["state"], "ok") << r.id;
  }
  EXPECT_EQ(Row(doc, "nvr.disk")["detail"], "62 % free");
  EXPECT_EQ(Row(doc, "broker")["detail"], "127.0.0.1:1883, without TLS");
  EXPECT_EQ(Row(doc, "nvr.channel.2")["label"], "Channel 2 ATM");
}

// Runs one fault at a time on a fresh working site and checks three things: the state of the
// affected row, the start of its value, and that the summary is a fault whose text contains the
// row's label.
TEST(SitePageTest, EachFaultIsNamedWithItsReason) {
  const struct {
    const char* what;
    // A plain function pointer, so the lambdas in the table must not capture anything. They can
    // still use kNow because it has namespace scope.
    void (*spoil)(app::SiteInputs&);
    const char* id;
    const char* value;  // the start of the row's value
  } cases[] = {
      {"broker lost",
       [](app::SiteInputs& in) {
         // When the link is down, since is the time of the loss: 3 s before 10:00:00 gives
         // 09:59:57 in the expected text.
         in.facts.broker.connected = false;
         in.facts.broker.since = models::Time::At(kNow - 3s);
         in.facts.broker.lostCause = "connection refused";
       },
       "broker", "not connected since 09:59:57 (3 s ago): connection refused"},
      {"backend error", [](app::SiteInputs& in) { in.facts.backend.status = 502; }, "backend",
       "answered HTTP 502 (an error)"},
      {"backend unreachable", [](app::SiteInputs& in) { in.facts.backend.error = "Couldn't connect to server"; },
       "backend", "no answer: Couldn't connect to server"},
      {"recorder away",
       [](app::SiteInputs& in) {
         // A failed probe reads "not reachable". In the next case the probe result stays good and
         // the recorder's own error is set, which reads "does not answer" instead.
         in.nvrReach = app::NvrReach{false, "Connection refused", "10.0.0.5:80"};
       },
       "nvr.state", "not reachable: Connection refused"},
      {"recorder login refused", [](app::SiteInputs& in) { in.facts.nvr.error = "login failed: 401 Unauthorized<br>"; },
       "nvr.state", "does not answer: login failed: 401 Unauthorized"},
      {"unknown family", [](app::SiteInputs& in) { in.nvrFamily = "Hikvision"; }, "nvr.family", "Hikvision"},
      {"disk error", [](app::SiteInputs& in) { in.data.NVRData.StorageInfo.DiskStatus = "Abnormal"; }, "nvr.disk",
       "Abnormal"},
      {"camera offline", [](app::SiteInputs& in) { (*in.data.NVRData.CamInfo)[1].Status = "Offline"; }, "nvr.channel.2",
       "Offline"},
      {"serial gone",
       [](app::SiteInputs& in) {
         in.facts.serial.open = false;
         in.facts.serial.problem = "the device hung up";
         in.facts.serial.since = models::Time::At(kNow - 2s);
       },
       "serial.port", "/dev/ttyUSB0: the device hung up"},
      {"serial silent", [](app::SiteInputs& in) { in.facts.serial.lastLineAt = models::Time::At(kNow - 5min); },
       "serial.line", "UPS#Q1#"},
      {"mains failure",
       [](app::SiteInputs& in) {
         // Both flags go into one status text, joined by a comma.
         in.data.UPSData.UtilityFail = 1;
         in.data.UPSData.BeeperOn = 1;
       },
       "ups.status", "mains failure, beeper on"},
      {"UPS silent", [](app::SiteInputs& in) { in.data.UPSData.LastUpdateData = models::Time::At(kNow - 3min); },
       "ups.status", "no answer for 3 min; last: normal"},
      {"low input", [](app::SiteInputs& in) { in.data.UPSData.Stream.InputVoltage = "0.0"; }, "ups.input", "0.0 V"},
      {"battery half", [](app::SiteInputs& in) { in.data.UPSData.Stream.BatteryPercentage = 50; }, "ups.battery",
       "50 %"},
      {"hot UPS", [](app::SiteInputs& in) { in.data.UPSData.Stream.Temperature = "41.5"; }, "ups.temperature", "41.5"},
      {"sensor error",
       [](app::SiteInputs& in) {
         // The reading itself stays in place, so the row keeps showing "61 %" while its state
         // turns to fault.
         in.facts.sensors[1].failed = true;
         in.facts.sensors[1].failedAt = models::Time::At(kNow - 1s);
       },
       "sensor.humidity", "61 %"},
      {"full disk", [](app::SiteInputs& in) { in.data.MainCtl.DiskUsage = "97 % of 15G"; }, "board.disk", "97 %"},
  };
  for (const auto& c : cases) {
    app::SiteInputs in = Working();
    c.spoil(in);
    const json doc = json::parse(app::SiteJson(in));
    const json row = Row(doc, c.id);
    EXPECT_EQ(row["state"], "fault") << c.what;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // Text after the prefix, such as the age of a reading or leftover markup, is not checked here.
    EXPECT_EQ(row["value"].get<std::string>().rfind(c.value, 0), 0u) << c.what << ": " << row["value"];
    EXPECT_EQ(doc["summary"]["state"], "fault") << c.what;
    EXPECT_NE(doc["summary"]["text"].get<std::string>().find(row["label"].get<std::string>()), std::string::npos)
        << c.what << ": " << doc["summary"]["text"];
  }
}

// Default inputs stand for a site that has reported nothing yet. The rows must then be unknown, so
// that a missing reading is told apart from a bad one.
TEST(SitePageTest, BeforeAnythingIsKnownNothingIsCalledAFault) {
  app::SiteInputs in;
  in.now = kNow;
  const json doc = json::parse(app::SiteJson(in));
  EXPECT_EQ(doc["summary"]["state"], "unknown");
  for (const auto& s : doc["sections"]) {
    for (const auto& r : s["rows"]) {
      // The publish row is exempt, so its state on default inputs is not fixed by this test.
      if (r["id"] != "publish") {
        EXPECT_EQ(r["state"], "unknown") << r["id"];
      }
    }
  }
  // A stale UPS reading is shown, but not as current.
  app::SiteInputs stale = Working();
  // Ten minutes is past the age at which a UPS value counts as current. The old 229.0 V would be
  // ok if fresh, but must not be reported as such.
  stale.data.UPSData.LastUpdateData = models::Time::At(kNow - 10min);
  const json r = Row(json::parse(app::SiteJson(stale)), "ups.input");
  EXPECT_EQ(r["value"], "229.0 V");
  EXPECT_EQ(r["state"], "unknown");
}

TEST(SitePageTest, PeerTextsAreEscapedAndCut) {
  app::SiteInputs in = Working();
  in.data.NVRData.DeviceInfo.Model = "<script>alert(1)</script>";
  (*in.data.NVRData.CamInfo)[0].Channel = "Lobby\r\nfake line";
  // Far longer than the page shows: the row's value must come out below 300 characters.
  in.facts.serial.lastLine = std::string(5000, 'x');
  in.facts.notifications.push_back({models::Time::At(kNow - 1s), "UPS", 0, "UPS Lost Power (Utility Fail)<br>", ""});
  in.facts.notifications.push_back({models::Time::At(kNow), "recorder", 1, "", "no internet"});
  const std::string text = app::SiteJson(in);
  EXPECT_EQ(text.find("<script>"), std::string::npos);
  EXPECT_NE(text.find("\\u003cscript\\u003e"), std::string::npos);
  const json doc = json::parse(text);
  // The doubled backslashes mean that the parsed label holds a visible \r\n as four ordinary
  // characters. The line break from the camera name is therefore gone, not merely escaped for
  // JSON.
  EXPECT_EQ(Row(doc, "nvr.channel.1")["label"], "Channel 1 Lobby\\r\\nfake line");
  EXPECT_LT(Row(doc, "serial.line")["value"].get<std::string>().size(), 300u);
  // Newest first; the message without its markup; the outcome in words.
  ASSERT_EQ(doc["notifications"].size(), 2u);
  // The recorder's message was added last and is one second newer, so it comes first.
  EXPECT_EQ(doc["notifications"][0]["kind"], "recorder");
  EXPECT_EQ(doc["notifications"][0]["result"], "not sent: no internet");
  EXPECT_EQ(doc["notifications"][0]["state"], "fault");
  EXPECT_EQ(doc["notifications"][1]["message"], "UPS Lost Power (Utility Fail)");
  // The state a message reports and the outcome of its delivery are separate: this one reports a
  // fault, yet the backend took it. For the recorder's message the delivery itself failed, which
  // makes its state a fault.
  EXPECT_EQ(doc["notifications"][1]["sent"], "fault");
  EXPECT_EQ(doc["notifications"][1]["result"], "taken by the backend");
}

// A port in the address wins over the family's default, which is 80 for hikvision and 443 for
// huawei. A bare IPv6 address gets brackets. A host name, a port above 65535 or an unclosed
// bracket gives an empty target.
TEST(SitePageTest, TheRecorderAddressToProbe) {
  const struct {
    const char* address;
    const char* family;
    const char* target;
  } cases[] = {
      {"10.0.0.5", "hikvision", "10.0.0.5:80"},
      {"10.0.0.5", "huawei", "10.0.0.5:443"},
      {"10.0.0.5:8080", "spc", "10.0.0.5:8080"},
      {"[fe80::1]:81", "gsb", "[fe80::1]:81"},
      {"fe80::1", "hikvision", "[fe80::1]:80"},
      {"nvr.local", "hikvision", ""},
      {"10.0.0.5:99999", "hikvision", ""},
      {"", "hikvision", ""},
      {"[fe80::1", "hikvision", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(app::NvrProbeTarget(c.address, c.family), c.target) << c.address;
  }

  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zeroed, so the port is 0 and bind lets the kernel pick a free one. Tests running at the same
  // time then don't collide on a fixed number.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // No accept is needed: the kernel completes the handshake for connections waiting in the
  // backlog, which is enough for the probe to succeed.
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  // Read back after getsockname has filled in the chosen port, which is in network byte order.
  const std::string target = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  EXPECT_TRUE(app::ProbeTcp(target, 1500ms).ok);
  ::close(fd);
  // The same port with its listener closed, so the connection is refused at once instead of
  // running into the 1500 ms limit.
  const app::NvrReach closed = app::ProbeTcp(target, 1500ms);
  EXPECT_FALSE(closed.ok);
  EXPECT_EQ(closed.error, "Connection refused");
}

class SiteRoutesTest : public webtest::ConsoleTest {
 protected:
  // The test writes to state that outlives the fixture. Without these resets its UPS model would
  // still be there for later tests in the same process.
  void TearDown() override {
    ConsoleTest::TearDown();
    models::State().Reset();
    models::Site().Reset();
  }
};

TEST_F(SiteRoutesTest, ThePageAndItsDataNeedTheGrant) {
  Start();
  // The model name doubles as a marker: the refused replies are searched for it, and with a grant
  // it must come back intact, angle brackets included.
  models::State().With([](models::Shared& s) { s.My_RespAllData.Data.UPSData.Model = "ACME <1000>"; });
  // Without a grant: the page sends to the login, its data answer 401 (the page's script goes to the login).
  EXPECT_EQ(client().Get("/site").location, "/login");
  for (const char* path : {"/site.json", "/site/charts.svg"}) {
    const webtest::Reply r = client().Get(path);
    // A plain 401 without a location, unlike /site itself, so a script sees the refusal instead of
    // being led to the login page's HTML.
    EXPECT_EQ(r.status, 401) << path;
    EXPECT_TRUE(r.location.empty()) << path;
    EXPECT_EQ(r.body.find("ACME"), std::string::npos) << path;
  }
  // A stale cookie is refused as well.
  EXPECT_EQ(client().Get("/site.json", "quorvex_grant=0123456789abcdef").status, 401);

  // The result is a complete name=value pair, used below as it stands in a Cookie header.
  const std::string cookie = Login("admin", "pa55word");
  const webtest::Reply page = client().Get("/site", cookie);
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("/site.json"), std::string::npos);
  EXPECT_NE(page.body.find("href=\"/\""), std::string::npos) << "a way back to the settings";
  const webtest::Reply data = client().Get("/site.json", cookie);
  EXPECT_EQ(data.status, 200);
  EXPECT_EQ(data.contentType, "application/json; charset=utf-8");
  EXPECT_EQ(Row(json::parse(data.body), "ups.model")["value"], "ACME <1000>");
  const webtest::Reply charts = client().Get("/site/charts.svg", cookie);
  EXPECT_EQ(charts.status, 200);
  EXPECT_EQ(charts.contentType, "image/svg+xml");
  EXPECT_EQ(charts.body.rfind("<svg", 0), 0u);
  // The settings page links to the site page.
  EXPECT_NE(client().Get("/", cookie).body.find("href=\"/site\""), std::string::npos);

  // The Host check holds for the new routes too.
  const webtest::Reply rebound = client().GetWith("/site.json", {"Host: attacker.example", "Cookie: " + cookie});
  // The request carries a valid grant, so the 403 comes from the foreign Host name; a missing
  // grant would give 401.
  EXPECT_EQ(rebound.status, 403);
}

}  // namespace
