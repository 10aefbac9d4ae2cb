// The web console over HTTP (libcurl against the agent's own server): setup, login, the grant and its expiry,
// the settings form, and the page contents.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <regex>
#include <string>

#include "app/webserve.h"
#include "setting/config.h"
#include "support/temp_dir.h"
#include "web_client.h"
#include "web_console_fixture.h"

namespace {

using namespace std::chrono_literals;
using setting::Config;
using webtest::Form;
using webtest::GrantCookieOf;
using webtest::Reply;

// Runs the console's own server and judges each request three ways: by the reply's status,
// redirect and cookies, by the values in `Config()`, and by config.yml on disk. A test starts the
// server before its first request, arranges state by setting `Config()` keys directly, takes a
// grant cookie from `Login()` and passes it to later `client()` calls. Redirects are not followed,
// so a 302 and its target can be checked. Grants and lock-outs run on `clock_`, which a test moves
// by hand. The YAML helper reads the file anew at each call, so it shows what was really written.
YAML::Node ConfigFile() { return YAML::LoadFile("config.yml"); }

// The value attribute of the input `name` on a rendered page ("" when absent).
std::string InputValue(const std::string& page, const std::string& name) {
  // `name` goes into the pattern unescaped, which works because field names are letters and
  // underscores. The value must follow the name after exactly one blank. The capture ends at the
  // next double quote and is not unescaped, so entities such as &quot; come back as they stand in
  // the page.
  const std::regex re("name=\"" + name + "\" value=\"([^\"]*)\"");
  std::smatch m;
  // A missing input gives "<no input>", not an empty string, so a check for an empty value also
  // fails when the input has vanished from the page.
  return std::regex_search(page, m, re) ? m[1].str() : std::string("<no input>");
}

// A complete settings form as the page submits it, with the given values replaced.
std::vector<std::pair<std::string, std::string>> FullForm(const std::map<std::string, std::string>& overrides = {}) {
  // The three password fields are blank by default, which the console takes as "keep the stored
  // one". The other values mostly differ from what a fresh configuration holds, so a first save
  // with this form is a real change.
  std::vector<std::pair<std::string, std::string>> fields = {
      {"local_hostname", "atm-site-7"},
      {"local_ip", "10.1.2.3"},
      {"local_public_ip", "203.0.113.7"},
      {"local_mac_id", "0123456789abcdef"},
      {"login_username", "admin"},
      {"login_password", ""},
      {"controller", "orangepi-3"},
      {"nvr_ip", "192.168.1.64"},
      {"nvr_username", "nvradmin"},
      {"nvr_password", ""},
      {"nvr_type", "hikvision"},
      {"login_url", ""},
      {"ups_interval", "5"},
      {"ups_type", "analog-io"},
      {"api_url", "http://127.0.0.1:9000/api"},
      {"mqtt_server", "broker.local"},
      {"mqtt_port", "1884"},
      {"mqtt_username", "quorvex"},
      {"mqtt_password", ""},
      {"mqtt_root_topic", "telvo/quorvex"},
      {"mqtt_cmd_topic", "cmd"},
      {"mqtt_pub_topic", "msg"},
      {"mqtt_sub_topic", "cmd"},
  };
  for (auto& [name, value] : fields) {
    // The loop walks the fields, not the overrides: an override whose name is not in the list is
    // dropped silently, so a misspelt name leaves the form unchanged.
    if (auto it = overrides.find(name); it != overrides.end()) {
      value = it->second;
    }
  }
  return fields;
}

class WebConsoleTest : public webtest::ConsoleTest {};

// Follows one installation from no account, through setup, to the settings page. The order
// matters: the heading of the login page and the effect of a POST to it depend on whether an
// account exists yet.
TEST_F(WebConsoleTest, FreshInstallationSetsUpAndOpensTheSettings) {
  Start();
  Reply r = client().Get("/");
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.location, "/login");
  EXPECT_EQ(Config().GetString("access.login"), "denied");
  EXPECT_FALSE(std::filesystem::exists("config.yml")) << "a request without a grant writes nothing";

  r = client().Get("/login");
  ASSERT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("Setup Login Credentials"), std::string::npos);
  EXPECT_NE(r.body.find("placeholder=\"Enter username\""), std::string::npos);
  EXPECT_NE(r.body.find("placeholder=\"Enter password\""), std::string::npos);
  EXPECT_NE(r.contentType.find("text/html"), std::string::npos);

  // The capture spans just this one POST, so the exact comparison below also proves that nothing
  // else, such as the password, is printed during setup.
  testing::internal::CaptureStdout();
  r = client().Post("/login",
                    Form({{"setup_code", SetupCode()}, {"login_username", "admin"}, {"login_password", "Adm1n pass"}}));
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "Setup Login Credentials\n");
  ASSERT_EQ(r.status, 302);
  EXPECT_EQ(r.location, "/");
  // Asserted, not expected, because the next lines index the first cookie.
  ASSERT_EQ(r.setCookies.size(), 1u);
  EXPECT_NE(r.setCookies[0].find("HttpOnly"), std::string::npos);
  EXPECT_NE(r.setCookies[0].find("SameSite=Strict"), std::string::npos);
  const std::string cookie = GrantCookieOf(r);

  // Read from disk right after the reply: setup has stored both the account and the grant by the
  // time the browser gets its redirect.
  const YAML::Node file = ConfigFile();
  EXPECT_EQ(file["login"]["username"].as<std::string>(), "admin");
  const std::string hash = file["login"]["password"].as<std::string>();
  EXPECT_TRUE(hash.starts_with("$argon2id$")) << hash;
  EXPECT_EQ(hash.find("Adm1n pass"), std::string::npos);
  EXPECT_EQ(file["access"]["login"].as<std::string>(), "granted");
  // The grant lasts 30 minutes, so this stamp means the test clock stood at 10:00:00 at login.
  // Other tests here count from the same moment.
  EXPECT_EQ(file["access"]["expired_at"].as<std::string>(), "2024-05-02 10:30:00");

  r = client().Get("/", cookie);
  ASSERT_EQ(r.status, 200);
  EXPECT_NE(r.body.find(">Settings</h1>"), std::string::npos);
  EXPECT_EQ(client().Get("/login").body.find("Setup Login Credentials"), std::string::npos);
  EXPECT_NE(client().Get("/login").body.find("Enter Login Credentials"), std::string::npos);

  // The same credentials log in again; a wrong password or user name does not.
  EXPECT_FALSE(Login("admin", "Adm1n pass").empty());
  // User name and password are both compared with regard to case, and an empty pair is no way in.
  // All three failures look alike to the browser: the same redirect and no cookie.
  for (const auto& [user, password] : {std::pair{"admin", "adm1n pass"}, {"Admin", "Adm1n pass"}, {"", ""}}) {
    r = client().Post("/login", Form({{"login_username", user}, {"login_password", password}}));
    EXPECT_EQ(r.status, 302);
    EXPECT_EQ(r.location, "/login") << user << "/" << password;
    EXPECT_TRUE(r.setCookies.empty());
  }
}

TEST_F(WebConsoleTest, SetupAsksForTheOneTimeCodeAndRefusesEmptyCredentials) {
  // Both captures must begin before `Start()`, since the setup code is announced while the server
  // starts. Standard output may show it, standard error may not.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  Start();
  const std::string printed = testing::internal::GetCapturedStdout();
  const std::string logged = testing::internal::GetCapturedStderr();
  const std::string code = SetupCode();
  // Stops the test here if the length is off, because a case below builds a wrong code from the
  // first 13 characters plus a changed last one.
  ASSERT_EQ(code.size(), 14u) << code;
  EXPECT_NE(printed.find("Web console setup code: " + code), std::string::npos) << printed;
  EXPECT_EQ(logged.find(code), std::string::npos) << "the program log must not hold the code";
  struct stat st {};
  ASSERT_EQ(::stat(app::kSetupCodeFile.data(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The first three forms lack the right code and get 403. The last three carry it but miss a user
  // name or password and get 400. The near-miss code swaps its last character for X, or for Y if
  // it already was X, so it differs from the real one in every run.
  const struct {
    std::vector<std::pair<std::string, std::string>> form;
    long status;
  } refused[] = {
      {{{"login_username", "admin"}, {"login_password", "pw"}}, 403},
      {{{"setup_code", ""}, {"login_username", "admin"}, {"login_password", "pw"}}, 403},
      {{{"setup_code", code.substr(0, 13) + (code.back() == 'X' ? "Y" : "X")},
        {"login_username", "admin"},
        {"login_password", "pw"}},
       403},
      {{{"setup_code", code}, {"login_username", "admin"}, {"login_password", ""}}, 400},
      {{{"setup_code", code}, {"login_username", "admin"}}, 400},
      {{{"setup_code", code}, {"login_username", ""}, {"login_password", "pw"}}, 400},
  };
  // None of these refusals uses up the code or locks the address, since the same code is accepted
  // after all six. The account keys stay empty too, so a half-filled form never leaves half an
  // account.
  for (const auto& c : refused) {
    const Reply r = client().Post("/login", Form(c.form));
    EXPECT_EQ(r.status, c.status) << Form(c.form);
    EXPECT_TRUE(r.setCookies.empty());
    EXPECT_NE(r.body.find("Not saved:"), std::string::npos);
    EXPECT_EQ(Config().GetString("login.username"), "");
    EXPECT_EQ(Config().GetString("login.password"), "");
  }
  EXPECT_NE(client().Get("/login").body.find("name=\"setup_code\""), std::string::npos);

  // Typed as a technician might: lower case, blanks for dashes.
  std::string typed = code;
  std::replace(typed.begin(), typed.end(), '-', ' ');
  // The cast to `unsigned char` is needed because `std::tolower` is undefined for negative values,
  // which a plain `char` can hold.
  std::transform(typed.begin(), typed.end(), typed.begin(), [](unsigned char ch) { return std::tolower(ch); });
  Reply r =
      client().Post("/login", Form({{"setup_code", typed}, {"login_username", "admin"}, {"login_password", "pw"}}));
  ASSERT_EQ(r.status, 302);
  EXPECT_FALSE(GrantCookieOf(r).empty());
  EXPECT_EQ(Config().GetString("login.username"), "admin");
  // A used code is removed together with its file, and the login page stops asking for one as soon
  // as the account exists.
  EXPECT_FALSE(std::filesystem::exists(app::kSetupCodeFile));
  EXPECT_EQ(client().Get("/login").body.find("setup_code"), std::string::npos);

  // Emptying the account opens setup again behind a new code; the used one is worthless.
  Config().Set("login.username", std::string());
  // Clearing the user name alone is enough to count as "no account", though the password hash is
  // still stored. The page is requested before the new code is read, so the server has had a
  // request on which to notice the change.
  EXPECT_NE(client().Get("/login").body.find("name=\"setup_code\""), std::string::npos);
  const std::string second = SetupCode();
  ASSERT_FALSE(second.empty());
  EXPECT_NE(second, code);
  r = client().Post("/login", Form({{"setup_code", code}, {"login_username", "eve"}, {"login_password", "pw"}}));
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(Config().GetString("login.username"), "");
}

// The leftover file and the account are both in place before `Start()`, because it is the start-up
// that has to clear the file away and print no code.
TEST_F(WebConsoleTest, AConsoleWithAnAccountLeavesNoSetupCodeBehind) {
  support::WriteFile(std::string(app::kSetupCodeFile), "OLD0-CODE-LEFT\n");
  Config().Set("login.username", std::string("admin"));
  Config().Set("login.password", std::string("pw"));
  testing::internal::CaptureStdout();
  Start();
  EXPECT_EQ(testing::internal::GetCapturedStdout().find("setup code"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(app::kSetupCodeFile));
  // With an account present, the posted code has no meaning and the form is treated as an ordinary
  // login. It fails with a redirect to the login page instead of the 403 of a wrong setup code,
  // and the stored user name stays.
  const Reply r = client().Post(
      "/login", Form({{"setup_code", "OLD0-CODE-LEFT"}, {"login_username", "eve"}, {"login_password", "x"}}));
  EXPECT_EQ(r.location, "/login");
  EXPECT_EQ(Config().GetString("login.username"), "admin");
}

TEST_F(WebConsoleTest, TheLoginAnswerWaitsThreeSecondsOnTheClock) {
  Start(3s);
  Config().Set("login.username", std::string("admin"));
  Config().Set("login.password", std::string("pw"));
  // The request needs its own thread: it blocks until the clock moves, and this thread is the one
  // that moves it.
  auto reply = std::async(std::launch::async, [&] {
    return client().Post("/login", Form({{"login_username", "admin"}, {"login_password", "pw"}}));
  });
  // The clock may be advanced only after the request has gone to sleep on it. A sleep that began
  // after the advance would wait for three more seconds that never come, and `reply.get()` would
  // hang.
  ASSERT_TRUE(clock_->WaitForSleepers(1));
  // These 100 ms are real time, not clock time. They show that the answer is held back even for
  // correct credentials.
  EXPECT_EQ(reply.wait_for(100ms), std::future_status::timeout);
  clock_->Advance(3s);
  const Reply r = reply.get();
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.location, "/");
  EXPECT_FALSE(GrantCookieOf(r).empty());
}

TEST_F(WebConsoleTest, TheGrantExpiresAfterThirtyMinutes) {
  Start();
  const std::string cookie = Login("admin", "pw");
  // The request at 10:29 is let in but does not extend the grant: two minutes later, at 10:31, the
  // grant that ends at 10:30 is over. A sliding expiry would fail here.
  clock_->Advance(29min);
  EXPECT_EQ(client().Get("/", cookie).status, 200);
  clock_->Advance(2min);
  const Reply r = client().Get("/", cookie);
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.location, "/login");
  // The request that finds the grant expired also revokes it, in memory and on disk, and
  // overwrites the expiry with a fixed date in the past.
  EXPECT_EQ(Config().GetString("access.login"), "denied");
  EXPECT_EQ(ConfigFile()["access"]["expired_at"].as<std::string>(), "2021-12-31 23:59:59");
  // The old token is gone with the grant: a new grant does not revive it.
  Config().Set("access.login", std::string("granted"));
  // Even with both stored keys set back to a valid grant, the old cookie is refused. The
  // configuration alone therefore does not let a browser in; the token must match as well.
  Config().Set("access.expired_at", std::string("2030-01-01 00:00:00"));
  EXPECT_EQ(client().Get("/", cookie).status, 302);
}

TEST_F(WebConsoleTest, AnUnreadableOrPastExpiryEndsTheGrant) {
  Start();
  // The expiry must be exactly a date, one blank and a time. February 30 fails though 2024 is a
  // leap year, and so do a "T" separator, trailing text and an empty value. The very long string
  // checks that size alone does no harm. The last case is well formed, so it ends the grant
  // without an error message.
  const struct {
    std::string expiry;
    bool printsError;
  } cases[] = {
      {"garbage", true},
      {"", true},
      {"2024-02-30 10:00:00", true},
      {"2024-05-02T10:45:00", true},
      {"2024-05-02 10:45:00 extra", true},
      {std::string(65536, '9'), true},
      {"2024-05-02 09:59:59", false},  // readable, in the past
  };
  for (const auto& c : cases) {
    // Each round needs a new login, because the round before it ended the grant.
    const std::string cookie = Login("admin", "pw");
    Config().Set("access.expired_at", c.expiry);
    testing::internal::CaptureStdout();
    const Reply r = client().Get("/", cookie);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(r.status, 302) << c.expiry.substr(0, 40);
    EXPECT_EQ(r.location, "/login");
    // Compares two booleans, so the readable case also proves that no parse error was printed.
    EXPECT_EQ(out.starts_with("Error parsing expStr: "), c.printsError) << out.substr(0, 200);
    EXPECT_EQ(Config().GetString("access.login"), "denied");
    EXPECT_EQ(Config().GetString("access.expired_at"), "2021-12-31 23:59:59");
  }
  // A readable expiry in the future keeps the grant (leap day included).
  const std::string cookie = Login("admin", "pw");
  // 2028 is divisible by four and so has a February 29. The stamp is years ahead of the test
  // clock, and the grant holds.
  Config().Set("access.expired_at", std::string("2028-02-29 23:59:59"));
  EXPECT_EQ(client().Get("/", cookie).status, 200);
}

TEST_F(WebConsoleTest, OnlyTheBrowserWithTheNewestTokenIsLetIn) {
  Start();
  const std::string first = Login("admin", "pw");
  // The made-up token has the same cookie name as a real one, so it gets as far as the comparison
  // of tokens. `huge` does the same with 6000 characters.
  const std::string forged = std::string(app::kGrantCookie) + "=" + std::string(64, '0');
  const std::string huge = std::string(app::kGrantCookie) + "=" + std::string(6000, 'a');
  // Tried in turn: no cookie at all, a made-up token, an oversized one, and a cookie with a name
  // but no value.
  for (const std::string& other : {std::string(), forged, huge, std::string("quorvex_grant=")}) {
    const Reply r = client().Get("/", other);
    EXPECT_EQ(r.status, 302);
    EXPECT_EQ(r.location, "/login");
  }
  // The stored grant is untouched by a browser without the token, and the first browser stays in.
  EXPECT_EQ(Config().GetString("access.login"), "granted");
  EXPECT_EQ(client().Get("/", first).status, 200);
  // A browser may send several cookies of one name. The wrong one comes first here, so the server
  // must go on to the later values and not judge by the first match.
  EXPECT_EQ(client().Get("/", "theme=dark; " + forged + "; " + first).status, 200);

  // A newer login replaces the token.
  const std::string second = Login("admin", "pw");
  EXPECT_EQ(client().Get("/", second).status, 200);
  // There is one valid token at a time: logging in again, even with the same account, shuts out
  // the browser that was in before.
  EXPECT_EQ(client().Get("/", first).status, 302);

  // Logout ends the grant for every browser.
  const Reply out = client().Get("/logout", second);
  EXPECT_EQ(out.status, 302);
  EXPECT_EQ(out.location, "/login");
  EXPECT_EQ(Config().GetString("access.login"), "denied");
  EXPECT_EQ(client().Get("/", second).status, 302);
}

TEST_F(WebConsoleTest, PostWithoutTheGrantChangesNothing) {
  Start();
  Config().Set("monstats.nvr.ip", std::string("192.168.1.10"));
  const std::string cookie = Login("admin", "pw");
  // Taken after the login, because the login itself writes the grant to the file. From here on any
  // difference would come from a refused save.
  const std::string before = support::ReadFile("config.yml");
  // The form is complete and valid, so only the missing grant can be what stops it.
  const std::string form = Form(FullForm({{"nvr_ip", "10.9.9.9"}}));
  for (const std::string& c : {std::string(), std::string(app::kGrantCookie) + "=" + std::string(64, 'f')}) {
    const Reply r = client().Post("/", form, c);
    EXPECT_EQ(r.status, 302);
    EXPECT_EQ(r.location, "/login");
  }
  EXPECT_EQ(Config().GetString("monstats.nvr.ip"), "192.168.1.10");
  EXPECT_EQ(support::ReadFile("config.yml"), before);

  // After logout the old cookie cannot save either.
  client().Get("/logout", cookie);
  EXPECT_EQ(client().Post("/", form, cookie).location, "/login");
  EXPECT_EQ(Config().GetString("monstats.nvr.ip"), "192.168.1.10");
}

TEST_F(WebConsoleTest, SavingStoresEveryFieldAndKeepsEmptyPasswords) {
  Start();
  std::string cookie = Login("admin", "old console pw");
  // Kept to show that a blank password field leaves the very same hash in place, not a new hash of
  // the old password or of an empty one.
  const std::string login_hash = Config().GetString("login.password");
  Config().Set("monstats.nvr.password", std::string("nvr-secret"));
  Config().Set("mqtt.password", std::string("mqtt-secret"));

  Reply r = client().Post("/", Form(FullForm()), cookie);
  ASSERT_EQ(r.status, 302);
  EXPECT_EQ(r.location, "/");
  EXPECT_EQ(Config().GetString("login.password"), login_hash);
  EXPECT_EQ(Config().GetString("monstats.nvr.password"), "nvr-secret");
  EXPECT_EQ(Config().GetString("mqtt.password"), "mqtt-secret");

  // Form names and configuration keys are not spelled alike: `local_public_ip` goes to `ip-public`
  // under `local`, and `nvr_type` to `tipe` under `monstats.nvr`. These lines pin the mapping,
  // which a rename on either side would break.
  const YAML::Node file = ConfigFile();
  EXPECT_EQ(file["local"]["hostname"].as<std::string>(), "atm-site-7");
  EXPECT_EQ(file["local"]["ip-public"].as<std::string>(), "203.0.113.7");
  EXPECT_EQ(file["monstats"]["controller"].as<std::string>(), "orangepi-3");
  EXPECT_EQ(file["monstats"]["nvr"]["ip"].as<std::string>(), "192.168.1.64");
  EXPECT_EQ(file["monstats"]["nvr"]["tipe"].as<std::string>(), "hikvision");
  EXPECT_EQ(file["monstats"]["ups"]["tipe"].as<std::string>(), "analog-io");
  EXPECT_EQ(file["monstats"]["api"]["url"].as<std::string>(), "http://127.0.0.1:9000/api");
  EXPECT_EQ(file["mqtt"]["server"].as<std::string>(), "broker.local");
  EXPECT_EQ(file["mqtt"]["topic"]["root"].as<std::string>(), "telvo/quorvex");
  EXPECT_EQ(file["mqtt"]["password"].as<std::string>(), "mqtt-secret");
  // Numbers are stored as the submitted text and read as numbers.
  EXPECT_EQ(Config().GetInt("mqtt.port"), 1884);
  EXPECT_EQ(Config().GetInt("monstats.ups.interval"), 5);

  // New passwords: the console one as a hash that logs in, the others as given. A non-number reads 0; an
  // absent field empties its key.
  auto form = FullForm({{"login_password", "new console pw"},
                        {"nvr_password", "nvr-2"},
                        {"mqtt_password", "mqtt-2"},
                        {"mqtt_port", "not a port"}});
  // Removes the field from the form altogether. That is not the same as a blank password: an
  // absent topic is stored as an empty string, as checked below.
  std::erase_if(form, [](const auto& f) { return f.first == "mqtt_sub_topic"; });
  // Sent with the cookie from before the first save, so saving the settings does not end the
  // grant.
  r = client().Post("/", Form(form), cookie);
  ASSERT_EQ(r.status, 302);
  EXPECT_TRUE(Config().GetString("login.password").starts_with("$argon2id$"));
  EXPECT_NE(Config().GetString("login.password"), login_hash);
  EXPECT_EQ(Config().GetString("monstats.nvr.password"), "nvr-2");
  EXPECT_EQ(Config().GetString("mqtt.password"), "mqtt-2");
  EXPECT_EQ(Config().GetString("mqtt.port"), "not a port");
  // The port keeps the submitted text, and only reading it as a number yields 0. Whoever uses the
  // value must expect that.
  EXPECT_EQ(Config().GetInt("mqtt.port"), 0);
  EXPECT_EQ(Config().GetString("mqtt.topic.sub"), "");
  // The old password has to fail as well. A changed hash alone would not prove that the new
  // password is the one in force.
  EXPECT_EQ(client().Post("/login", Form({{"login_username", "admin"}, {"login_password", "old console pw"}})).location,
            "/login");
  EXPECT_FALSE(Login("admin", "new console pw").empty());
}

TEST_F(WebConsoleTest, TheSettingsPageShowsTheStoredValues) {
  Start();
  Config().Set("local.ip-public", std::string("203.0.113.7"));
  Config().Set("local.ip-address", std::string("10.1.2.3"));
  Config().Set("monstats.nvr.tipe", std::string("spc"));
  Config().Set("monstats.nvr.password", std::string("nvr-secret"));
  Config().Set("mqtt.password", std::string("mqtt-secret"));
  const std::string cookie = Login("admin", "console-secret");
  const Reply r = client().Get("/", cookie);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(InputValue(r.body, "local_public_ip"), "203.0.113.7");
  EXPECT_EQ(InputValue(r.body, "local_ip"), "10.1.2.3");
  // This test never sets the port, the interval or the root topic, so the page shows defaults
  // here: an unset key is filled in, not left blank.
  EXPECT_EQ(InputValue(r.body, "mqtt_port"), "1883");
  EXPECT_EQ(InputValue(r.body, "ups_interval"), "2");
  EXPECT_EQ(InputValue(r.body, "mqtt_root_topic"), "telvo/quorvex");
  EXPECT_EQ(InputValue(r.body, "login_username"), "admin");
  // The empty result means the password inputs are on the page but carry no value. If one were
  // missing, `InputValue` would return its marker text and the check would fail.
  for (const char* pw : {"login_password", "nvr_password", "mqtt_password"}) {
    EXPECT_EQ(InputValue(r.body, pw), "") << pw;
  }
  // Searches the whole page, not just the inputs, for the three plain passwords and for the prefix
  // of the console's hash, so even the hash must not be sent to the browser.
  for (const char* secret : {"nvr-secret", "mqtt-secret", "console-secret", "$argon2id$"}) {
    EXPECT_EQ(r.body.find(secret), std::string::npos) << secret;
  }
  EXPECT_NE(r.body.find("data-value=\"spc\""), std::string::npos);
  EXPECT_NE(r.body.find("id=\"config_debug\" data-value=\"false\" disabled"), std::string::npos);
  EXPECT_NE(r.body.find("id=\"config_controller\" data-value=\"true\" disabled"), std::string::npos);
  EXPECT_NE(r.body.find("Quorvex Monitoring System"), std::string::npos);
}

TEST_F(WebConsoleTest, APlainStoredPasswordBecomesAHashAtTheNextLogin) {
  Start();
  Config().Set("login.username", std::string("admin"));
  Config().Set("login.password", std::string("plain-old"));
  // The wrong password is the right one without its last letter, so a comparison that stopped at
  // the shorter length would let it in. The failed attempt also leaves the plain text unconverted.
  EXPECT_EQ(client().Post("/login", Form({{"login_username", "admin"}, {"login_password", "plain-ol"}})).location,
            "/login");
  EXPECT_EQ(Config().GetString("login.password"), "plain-old");
  // The cookie is not needed; what counts is the side effect. A successful login is the moment
  // when the plain password is known to be right and can be replaced by its hash.
  Login("admin", "plain-old");
  const std::string stored = ConfigFile()["login"]["password"].as<std::string>();
  EXPECT_TRUE(stored.starts_with("$argon2id$")) << stored;
  // Logs in once more, now against the hash, to show that the conversion kept the same password
  // valid.
  EXPECT_FALSE(Login("admin", "plain-old").empty());
}

TEST_F(WebConsoleTest, RepeatedFailuresLockTheAddressOutForAShortTime) {
  Start();
  Config().Set("login.username", std::string("admin"));
  Config().Set("login.password", std::string("right"));
  const auto attempt = [&](const std::string& pw) {
    return client().Post("/login", Form({{"login_username", "admin"}, {"login_password", pw}}));
  };
  // Six wrong passwords bring on the first lock-out. Each is answered with the same redirect and
  // no cookie, so the reply does not tell the browser when the lock begins.
  for (int i = 0; i < 6; ++i) {
    const Reply r = attempt("wrong" + std::to_string(i));
    EXPECT_EQ(r.location, "/login");
    EXPECT_TRUE(r.setCookies.empty());
  }
  // Locked: even the right password is not tried, and the login page says for how long.
  EXPECT_TRUE(attempt("right").setCookies.empty());
  // The exact number can be checked because the clock stands still between the last failure and
  // this request.
  EXPECT_NE(client().Get("/login").body.find("Too many failed logins. Try again in 15 seconds."), std::string::npos);
  // After exactly 15 seconds the lock is over, not one second later, and the right password works
  // at once.
  clock_->Advance(15s);
  EXPECT_EQ(client().Get("/login").body.find("Too many failed logins"), std::string::npos);
  const Reply ok = attempt("right");
  EXPECT_EQ(ok.location, "/");
  EXPECT_FALSE(GrantCookieOf(ok).empty());
}

// A burst of simultaneous attempts after a lock-out has run out is checked one at a time: the first wrong password
// locks the address again and the rest are refused unchecked, as if they had come one after another.
TEST_F(WebConsoleTest, ABurstOfAttemptsCostsWhatTheSameAttemptsInTurnWould) {
  app::WebOptions options;
  // No pause, so the attempts finish without anyone advancing the clock; the burst would otherwise
  // sleep on it.
  options.loginPause = 0ms;
  options.limits.maxPerClient = 32;  // the whole burst reaches the login check
  StartWith(options);
  Config().Set("login.username", std::string("admin"));
  Config().Set("login.password", std::string("right"));
  const auto attempt = [&](const std::string& pw) {
    return client().Post("/login", Form({{"login_username", "admin"}, {"login_password", pw}}));
  };
  // The same six failures as in the lock-out test, to bring the address to the first step of 15
  // seconds.
  for (int i = 0; i < 6; ++i) {
    attempt("wrong" + std::to_string(i));
  }
  clock_->Advance(15s);  // the first lock-out is over; the next failure locks for 30 s

  std::vector<std::future<Reply>> burst;
  for (int i = 0; i < 17; ++i) {
    // `i` is captured by value because the loop changes it while earlier attempts are still
    // running. The rest is captured by reference and outlives them, since each future is awaited
    // below.
    burst.push_back(std::async(std::launch::async, [&, i] { return attempt("burst" + std::to_string(i)); }));
  }
  for (auto& f : burst) {
    const Reply r = f.get();
    EXPECT_EQ(r.location, "/login");
    EXPECT_TRUE(r.setCookies.empty());
  }
  // One failure more than before, not seventeen: the lock-out is the next step (30 s), not the longest (120 s).
  EXPECT_NE(client().Get("/login").body.find("Try again in 30 seconds."), std::string::npos);
  // The right password is refused while the lock lasts, which shows that the 30 seconds on the
  // page are enforced.
  EXPECT_TRUE(attempt("right").setCookies.empty());
}

// A page of another site whose name is rebound to the board's address reaches the console with that name in its
// Host header: refused, whatever the request. The board's own names and addresses are served.
TEST_F(WebConsoleTest, OnlyRequestsForThisMachinesNamesAndAddressesAreServed) {
  Start();
  // Stored in mixed case and requested below as "atm-site-7", so host names are compared without
  // regard to case.
  Config().Set("local.hostname", std::string("ATM-Site-7"));
  Config().Set("local.ip-public", std::string("203.0.113.7"));
  // The array starts zeroed and its last byte is never offered to `gethostname`, so the name is
  // terminated even if it was cut short.
  char system_name[256] = {};
  ASSERT_EQ(::gethostname(system_name, sizeof system_name - 1), 0);
  const std::string port = ":" + std::to_string(server_->port());
  // The port in the header need not be the server's own, since 8080 passes too, and it may be left
  // out. A final dot, brackets around IPv6 and any 127.x.x.x address are accepted.
  std::vector<std::string> allowed = {"127.0.0.1" + port, "127.0.0.1",        "localhost" + port,
                                      "LOCALHOST.",       "[::1]" + port,     "127.9.9.9",
                                      "atm-site-7",       "203.0.113.7:8080", system_name};
  // An address of one of this machine's own interfaces (the request itself still goes over loopback).
  ifaddrs* list = nullptr;
  ASSERT_EQ(::getifaddrs(&list), 0);
  for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    // An interface can come without an address, and the pointer is then null. The family is
    // checked before the cast because the structure is an IPv4 address only for AF_INET.
    if (i->ifa_addr != nullptr && i->ifa_addr->sa_family == AF_INET) {
      char text[INET_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof text);
      allowed.push_back(std::string(text) + ":8080");
    }
  }
  ::freeifaddrs(list);
  // The login page needs no grant, so its status depends on the Host header alone.
  for (const auto& host : allowed) {
    EXPECT_EQ(client().GetWith("/login", {"Host: " + host}).status, 200) << host;
  }

  // Near misses of the accepted names: one followed by a foreign domain, an address one higher
  // than the public one, user-info before an "@", IPv6 without its brackets, and a port above
  // 65535. For libcurl, "Host;" sends the header without a value and "Host:" leaves it out.
  const std::string refused[] = {"Host: evil.example",
                                 "Host: evil.example" + port,
                                 "Host: 127.0.0.1.evil.example",
                                 "Host: atm-site-7.evil.example",
                                 "Host: 203.0.113.8",
                                 "Host: localhost@evil.example",
                                 "Host: [::1",
                                 "Host: ::1",
                                 "Host: 127.0.0.1:80808",
                                 "Host;",   // empty
                                 "Host:"};  // none at all
  const std::string cookie = Login("admin", "pw");
  const std::string before = support::ReadFile("config.yml");
  for (const auto& header : refused) {
    Reply r = client().GetWith("/login", {header});
    EXPECT_EQ(r.status, 403) << header;
    EXPECT_EQ(r.body.find("Setup"), std::string::npos);
    // The cookie is valid, yet the answer is 403 and not the settings page: the right token does
    // not make up for a foreign host name.
    r = client().GetWith("/", {header, "Cookie: " + cookie});
    EXPECT_EQ(r.status, 403) << header;
    EXPECT_EQ(r.body.find("Settings"), std::string::npos) << header;
  }
  EXPECT_EQ(support::ReadFile("config.yml"), before);
  // The same cookie works with a normal Host header, so the refusals came from the host and did
  // not end the grant.
  EXPECT_EQ(client().Get("/", cookie).status, 200);
}

// Requests without a grant (and saves that change nothing) leave config.yml as it is: not rewritten, not synced.
TEST_F(WebConsoleTest, RequestsThatChangeNothingDoNotRewriteTheFile) {
  Start();
  Config().Set("login.username", std::string("admin"));
  Config().Set("login.password", std::string("pw"));
  // Writes the account out first, so that the file exists and holds the present state before its
  // identity is taken.
  ASSERT_TRUE(Config().WriteBack());
  // Comparing contents would miss a rewrite with the same text. The inode changes when the file is
  // replaced by a new one, and the modification time in nanoseconds when it is written in place.
  const auto identity = [] {
    struct stat st {};
    ::stat("config.yml", &st);
    return std::pair{st.st_ino, st.st_mtim.tv_nsec + st.st_mtim.tv_sec * 1000000000LL};
  };
  const auto before = identity();
  const std::string stale = std::string(app::kGrantCookie) + "=" + std::string(64, 'a');
  // Covers a visit without a cookie, one with an unknown token, a logout without a grant and a
  // save without one. Repeating them shows that later rounds do not write either.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(client().Get("/").location, "/login");
    EXPECT_EQ(client().Get("/", stale).location, "/login");
    EXPECT_EQ(client().Get("/logout").location, "/login");
    EXPECT_EQ(client().Post("/", "nvr_ip=10.9.9.9").location, "/login");
  }
  // A failed login against an existing account is no reason to write.
  EXPECT_EQ(client().Post("/login", Form({{"login_username", "admin"}, {"login_password", "no"}})).location, "/login");
  EXPECT_EQ(identity(), before);

  // A login writes the grant; a save that changes nothing does not write again; a real change does.
  const std::string cookie = Login("admin", "pw");
  const auto granted = identity();
  EXPECT_NE(granted, before);
  ASSERT_EQ(client().Post("/", Form(FullForm()), cookie).location, "/");
  const auto saved = identity();
  EXPECT_NE(saved, granted);
  // The first save brought in new values and wrote the file. This one sends the same form again,
  // every value already matches, and the file keeps its inode and time.
  ASSERT_EQ(client().Post("/", Form(FullForm()), cookie).location, "/");
  EXPECT_EQ(identity(), saved);
  // A single changed field is enough to cause a write.
  ASSERT_EQ(client().Post("/", Form(FullForm({{"nvr_ip", "10.9.9.9"}})), cookie).location, "/");
  EXPECT_NE(identity(), saved);
  EXPECT_NE(support::ReadFile("config.yml").find("10.9.9.9"), std::string::npos);
}

TEST_F(WebConsoleTest, RefusedValuesSaveNothingAndSayWhy) {
  Start();
  Config().Set("monstats.nvr.ip", std::string("192.168.1.10"));
  const std::string cookie = Login("admin", "pw");
  const std::string before = support::ReadFile("config.yml");
  // The line break would add YAML keys of its own. The explicit length 12 keeps the zero byte
  // inside the string: six letters, the zero, then five characters. The byte E9 alone is not valid
  // UTF-8. The URL has 9 + 1100 = 1109 bytes, over the limit of 1024. `label` is the field's name
  // as the message shows it.
  const struct {
    std::string field;
    std::string value;
    std::string label;
  } cases[] = {
      {"nvr_ip", "10.0.0.1\nmqtt:\n  server: evil", "NVR IP Address"},
      {"mqtt_server", std::string("broker\0.evil", 12), "MQTT Server"},
      {"local_hostname", "caf\xE9", "Hostname"},
      {"api_url", "http://x/" + std::string(1100, 'a'), "API File URL"},
      {"nvr_password", "pw\r\n", "NVR Password"},
      {"login_password", std::string(2000, 'p'), "Login Password"},
  };
  for (const auto& c : cases) {
    // One bad value among otherwise good ones, and the good ones differ from what is stored. The
    // checks below show that none of them gets through: all fields are accepted together or not at
    // all.
    const Reply r = client().Post("/", Form(FullForm({{c.field, c.value}})), cookie);
    EXPECT_EQ(r.status, 400) << c.field;
    EXPECT_NE(r.body.find("Nothing was saved: " + c.label + " must be text of at most 1024 bytes"), std::string::npos)
        << c.field;
    EXPECT_EQ(InputValue(r.body, "nvr_ip"), "192.168.1.10");  // the page shows what is stored
    EXPECT_EQ(support::ReadFile("config.yml"), before);
    EXPECT_EQ(Config().GetString("local.hostname"), "");
  }
  // A form sent in another encoding would read as empty fields: refused too.
  const Reply r = client().Post("/", "--b\r\nContent-Disposition: form-data; name=\"nvr_ip\"\r\n\r\nx\r\n--b--\r\n",
                                cookie, "multipart/form-data; boundary=b");
  // The content type itself is refused, before the body could be taken for a form in which each
  // field is absent and would be emptied.
  EXPECT_EQ(r.status, 415);
  EXPECT_EQ(support::ReadFile("config.yml"), before);
}

TEST_F(WebConsoleTest, MarkupInEveryFieldIsStoredAndEscaped) {
  Start();
  const std::string cookie = Login("admin", "pw");
  // Closes the attribute and the tag, opens a script, then starts a new tag. It holds all the
  // characters that matter in HTML apart from the ampersand.
  const std::string evil = "\"><script>alert('x')</script><b a='";
  std::map<std::string, std::string> overrides;
  for (const auto& [name, value] : FullForm()) {
    // The console password is left blank and so stays "pw", which the login at the end relies on.
    if (name != "login_password") {
      overrides[name] = evil;
    }
  }
  // Even the port and the interval take the markup, since values are stored as text. Nothing is
  // altered on the way in; the escaping happens when the page is built.
  ASSERT_EQ(client().Post("/", Form(FullForm(overrides)), cookie).status, 302);
  EXPECT_EQ(Config().GetString("monstats.nvr.ip"), evil);
  EXPECT_EQ(Config().GetString("mqtt.password"), evil);
  const Reply page = client().Get("/", cookie);
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.body.find("<script>alert"), std::string::npos);
  // `InputValue` stops at the first bare double quote, so getting the whole text back proves that
  // no quote slipped through unescaped.
  EXPECT_EQ(InputValue(page.body, "nvr_ip"),
            "&quot;&gt;&lt;script&gt;alert(&apos;x&apos;)&lt;/script&gt;&lt;b a=&apos;");
  // The `data-value` attributes are filled by the same values and need the same escaping as the
  // inputs.
  EXPECT_NE(page.body.find("data-value=\"&quot;&gt;&lt;script&gt;"), std::string::npos);
  // The console user name is now the markup too, and still logs in.
  EXPECT_FALSE(Login(evil, "pw").empty());
}

TEST_F(WebConsoleTest, ServesItsOwnToolkitAndIconFontAndNothingElse) {
  Start();
  Reply r = client().Get("/assets/bootstrap.min.css");
  ASSERT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("Bootstrap  v5.3"), std::string::npos);
  EXPECT_EQ(r.contentType, "text/css; charset=utf-8");
  r = client().Get("/assets/bootstrap-icons.min.css");
  ASSERT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("fonts/bootstrap-icons.woff2"), std::string::npos);
  r = client().Get("/assets/fonts/bootstrap-icons.woff2");
  ASSERT_EQ(r.status, 200);
  // "wOF2" is the signature at the start of every WOFF2 file, and "wOFF" that of the older format,
  // so the real fonts are served and not an error page with status 200.
  EXPECT_TRUE(r.body.starts_with("wOF2"));
  EXPECT_EQ(r.contentType, "font/woff2");
  EXPECT_TRUE(client().Get("/assets/fonts/bootstrap-icons.woff").body.starts_with("wOFF"));

  // Near misses of real paths must not match: a directory, a trailing slash, a longer path, and
  // files that exist beside the program. The answer is 404 even without a grant, not a redirect to
  // the login page.
  for (const char* path : {"/assets/", "/assets/nothing.css", "/assets/../config.yml", "/config.yml",
                           "/templates/login.tmpl", "/index.html", "/login/", "/logout/x"}) {
    EXPECT_EQ(client().Get(path).status, 404) << path;
  }
  // The pages load nothing from outside.
  const std::string login = client().Get("/login").body;
  EXPECT_EQ(login.find("https://"), std::string::npos);
  EXPECT_NE(login.find("href=\"/assets/bootstrap.min.css\""), std::string::npos);
  EXPECT_NE(login.find("href=\"/assets/bootstrap-icons.min.css\""), std::string::npos);
}

}  // namespace
