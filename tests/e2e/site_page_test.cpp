// The technician's site page against the simulated site, from outside: the values match what the stand-ins report,
// a mains failure and its notification show, a recorder, serial line or broker taken away shows as a fault within
// seconds (the time it took is printed), the data need the console's grant, and no secret of the site appears.
// Then the page in Chromium (logged in through the setup code, charts drawn from a day of UPS log, a screenshot).
#include <fmt/format.h>
#include <httplib.h>
#include <unistd.h>

#include <cmath>
#include <iostream>
#include <regex>

#include "encoding/json_writer.h"
#include "helpers/process.h"
#include "site_fixture.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

bool isAllData(const MqttMessage& m) { return !AllData(m).is_null(); }

json Row(const json& doc, const std::string& id) {
  if (!doc.is_object()) {
    return json();
  }
  for (const auto& s : doc["sections"]) {
    for (const auto& r : s["rows"]) {
      if (r["id"] == id) {
        return r;
      }
    }
  }
  return json();
}

std::string Value(const json& doc, const std::string& id) { return Row(doc, id).value("value", "<no row>"); }
std::string State(const json& doc, const std::string& id) { return Row(doc, id).value("state", "<no row>"); }

class SitePageTest : public SiteTest {
 protected:
  // Creates the console account with the setup code the agent wrote, as a technician does; the grant cookie.
  std::string Login() {
    std::string code;
    EXPECT_TRUE(Eventually(
        [&] {
          code = support::ReadFile(agentDir_ / "setup-code.txt");
          return !code.empty();
        },
        30s));
    while (!code.empty() && (code.back() == '\n' || code.back() == '\r')) {
      code.pop_back();
    }
    httplib::Client c("127.0.0.1", 8080);
    c.set_connection_timeout(5, 0);
    c.set_read_timeout(30, 0);
    const auto res = c.Post(
        "/login",
        httplib::Params{{"setup_code", code}, {"login_username", "technician"}, {"login_password", "S1te pass"}});
    if (!res) {
      ADD_FAILURE() << "no answer to the login";
      return "";
    }
    const std::string set = res->get_header_value("Set-Cookie");
    return set.substr(0, set.find(';'));
  }

  // GET /site.json: the status, and the document when it is JSON.
  std::pair<int, json> Site(const std::string& cookie) {
    httplib::Client c("127.0.0.1", 8080);
    c.set_connection_timeout(5, 0);
    c.set_read_timeout(20, 0);
    httplib::Headers h;
    if (!cookie.empty()) {
      h.emplace("Cookie", cookie);
    }
    const auto res = c.Get("/site.json", h);
    if (!res) {
      return {0, json()};
    }
    lastBody_ = res->body;
    return {res->status, JsonBody(res->body)};
  }

  // Takes a part away and waits until the page shows `state` for the row; the seconds it took, or a negative number.
  double SecondsUntil(const std::function<void()>& takeAway, const std::string& cookie, const std::string& id,
                      const std::string& state) {
    const auto t0 = std::chrono::steady_clock::now();
    takeAway();
    const bool seen = Eventually([&] { return State(Site(cookie).second, id) == state; }, 30s);
    return seen ? std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() : -1;
  }

  std::string lastBody_;
};

TEST_F(SitePageTest, ShowsWhatTheSiteReportsAndEachLinkTakenAway) {
  StartAgent();
  ASSERT_GE(observer_->WaitFor(isAllData, 60s), 0) << "no all_data record after start";
  const std::string cookie = Login();
  ASSERT_FALSE(cookie.empty());

  // Without the grant the data are refused.
  EXPECT_EQ(Site("").first, 401);
  EXPECT_EQ(Site("quorvex_grant=forged").first, 401);

  // Everything up: every link OK and the values the stand-ins report.
  json doc;
  const bool allUp = Eventually(
      [&] {
        doc = Site(cookie).second;
        for (const char* id : {"broker", "backend", "nvr.state", "nvr.disk", "serial.port", "serial.line", "ups.status",
                               "ups.model", "sensor.temperature", "sensor.humidity", "board.memory"}) {
          if (State(doc, id) != "ok") {
            return false;
          }
        }
        return true;
      },
      90s);
  ASSERT_TRUE(allUp) << lastBody_;
  // The simulated recorder reports one of its cameras offline: the only fault the summary may name.
  const std::string summary = doc["summary"]["text"];
  for (const char* part : {"Links", "Serial line", "UPS", "Sensors", "Board", "State", "Disk"}) {
    EXPECT_EQ(summary.find(part), std::string::npos) << summary;
  }
  EXPECT_EQ(Value(doc, "nvr.family"), "hikvision");
  EXPECT_EQ(Value(doc, "nvr.address"), site_->NvrAddress());
  EXPECT_EQ(Value(doc, "nvr.disk"), "ok");
  EXPECT_EQ(Value(doc, "ups.input"), "229.0 V");
  EXPECT_EQ(Value(doc, "ups.output"), "230.0 V");
  EXPECT_EQ(Value(doc, "ups.load"), "12 %");
  EXPECT_EQ(Value(doc, "ups.frequency"), "50.0 Hz");
  EXPECT_EQ(Value(doc, "ups.battery"), "100 %");
  EXPECT_EQ(Value(doc, "ups.model"), "ACME LINE-1000 V1.2");
  EXPECT_EQ(Value(doc, "serial.port"), site_->SerialLink() + ", open");
  const std::regex degrees(
      "[0-9]+ \xC2\xB0"
      "C");
  EXPECT_TRUE(std::regex_match(Value(doc, "sensor.temperature"), degrees)) << Value(doc, "sensor.temperature");
  EXPECT_TRUE(std::regex_match(Value(doc, "ups.temperature"), std::regex("3[0-9]\\.[0-9] \xC2\xB0"
                                                                         "C")))
      << Value(doc, "ups.temperature");
  EXPECT_EQ(Row(doc, "broker")["detail"], "127.0.0.1:" + std::to_string(broker_->port()) + ", without TLS");
  EXPECT_EQ(Value(doc, "backend"), "answered HTTP 200");
  // The recorder's channels as the agent published them.
  size_t channels = 0;
  for (const auto& s : doc["sections"]) {
    for (const auto& r : s["rows"]) {
      channels += r["id"].get<std::string>().rfind("nvr.channel.", 0) == 0 ? 1 : 0;
    }
  }
  EXPECT_GE(channels, 1u);
  // No secret of the site in the page's data: the recorder and broker passwords, the controller password.
  for (const char* secret : {"s3cret!", "sitesim", "sim-sudo"}) {
    EXPECT_EQ(lastBody_.find(secret), std::string::npos) << secret;
  }

  // Mains failure: at once, with its notification to the backend.
  site_->SetUpsMode(sitesim::UpsMode::MainsFail);
  EXPECT_TRUE(Eventually([&] { return Value(Site(cookie).second, "ups.status").rfind("mains failure", 0) == 0; }, 20s))
      << lastBody_;
  EXPECT_TRUE(Eventually(
      [&] {
        const json notes = Site(cookie).second["notifications"];
        for (const auto& n : notes) {
          // The mains failure brings the input voltage down with it: the later message of the two is sent.
          if (n["kind"] == "UPS" && n["sent"] == "fault" && n["message"] == "UPS Input Voltage Under 200 V" &&
              n["result"] == "taken by the backend") {
            return true;
          }
        }
        return false;
      },
      30s))
      << lastBody_;
  EXPECT_EQ(State(Site(cookie).second, "ups.input"), "fault");

  // Each link taken away, one after the other.
  const double nvr = SecondsUntil([&] { site_->SetNvrUp(false); }, cookie, "nvr.state", "fault");
  const double serial = SecondsUntil([&] { site_->SetSerialUp(false); }, cookie, "serial.port", "fault");
  const double mqtt = SecondsUntil([&] { broker_->Stop(); }, cookie, "broker", "fault");
  std::cout << "[ figure ] fault shown on the site page after the part went away: recorder " << nvr
            << " s, serial line " << serial << " s, broker " << mqtt << " s\n";
  EXPECT_GE(nvr, 0) << lastBody_;
  EXPECT_GE(serial, 0) << lastBody_;
  EXPECT_GE(mqtt, 0) << lastBody_;
  const json down = Site(cookie).second;
  EXPECT_EQ(Value(down, "nvr.state").rfind("not reachable: ", 0), 0u) << Value(down, "nvr.state");
  EXPECT_EQ(down["summary"]["state"], "fault");
  for (const char* part : {"Recorder: State", "Serial line: Port", "Links: Broker"}) {
    EXPECT_NE(down["summary"]["text"].get<std::string>().find(part), std::string::npos) << part;
  }
}

// A day of UPS records as the agent keeps them, every five minutes, the mains failing from 7 to 6 hours ago.
std::string DayOfUpsLog() {
  const auto now = std::chrono::system_clock::now();
  json records = json::array();
  double battery = 100;
  for (auto t = now - 24h + 1min; t < now - 2min; t += 5min) {
    const bool fail = t >= now - 7h && t < now - 6h;
    battery = fail ? std::max(60.0, battery - 3) : std::min(100.0, battery + 2);
    const double minutes = std::chrono::duration<double>(t.time_since_epoch()).count() / 60;
    json stream = {{"bat_lvl", "24.00"},
                   {"bat_percent", std::round(battery)},
                   {"in_fault", "229.0"},
                   {"in_freq", "50.0"},
                   {"in_volt", fail ? std::string("0.0") : fmt::format("{:.1f}", 228 + 3 * std::sin(minutes / 90))},
                   {"out_cur", "012"},
                   {"out_volt", "230.0"},
                   {"temp", fmt::format("{:.1f}", 31 + 1.5 * std::sin(minutes / 300))}};
    const std::string when = encoding::FormatRFC3339Nano(t);
    records.push_back({{"alarm", fail ? 1 : 0},
                       {"bat_fail", 0},
                       {"beep_on", fail ? 1 : 0},
                       {"bypass", 0},
                       {"dt", when},
                       {"f", "230.0 004 24.00 50.0"},
                       {"intest", 0},
                       {"low_bat", 0},
                       {"model", "ACME LINE-1000 V1.2"},
                       {"overload", 0},
                       {"q1", ""},
                       {"req_ctl", 0},
                       {"req_dt", when},
                       {"stream", stream},
                       {"turned_off", 0},
                       {"ups_fail", 0},
                       {"ups_on", 0},
                       {"util_fail", fail ? 1 : 0}});
  }
  return records.dump();
}

TEST_F(SitePageTest, InChromiumWithTheChartsOfADay) {
  namespace fs = std::filesystem;
  ASSERT_TRUE(fs::exists("/usr/bin/chromium")) << "Debian's chromium is missing: run scripts/deps.sh";
  support::WriteFile(agentDir_ / "new_ups_log.json", DayOfUpsLog());
  StartAgent();
  ASSERT_GE(observer_->WaitFor(isAllData, 60s), 0) << "no all_data record after start";

  const fs::path shots = fs::path(QUORVEX_BINARY_DIR) / "test-artifacts" / "site-page";
  fs::create_directories(shots);
  helpers::ProcessOptions run;
  run.argv = {std::string(QUORVEX_SOURCE_DIR) + "/tests/app/browser/run.sh",
              std::string(QUORVEX_BINARY_DIR) + "/browser_npm", "http://127.0.0.1:8080", shots.string(),
              agentDir_.string()};
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    env.emplace_back(*e);
  }
  env.emplace_back("QUORVEX_BROWSER_FLOW=site.mjs");
  run.env = env;
  run.timeout = std::chrono::minutes(4);
  const helpers::ProcessResult result = helpers::RunProcess(run);
  std::cout << result.out;
  ASSERT_TRUE(result.ok()) << result.ErrorText() << "\n" << result.out << "\n" << result.err;
  for (const char* shot : {"site.png", "site-phone.png"}) {
    EXPECT_GT(fs::file_size(shots / shot), 10000u) << shot;
  }
}

}  // namespace
}  // namespace e2e
