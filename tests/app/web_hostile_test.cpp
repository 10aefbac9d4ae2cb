// Hostile and broken requests against the web console: huge forms and cookies, repeated and missing fields,
// bursts of requests. The server answers each with the usual redirect or a refusal and keeps serving.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/webserve.h"
#include "setting/config.h"
#include "support/temp_dir.h"
#include "web_client.h"
#include "web_console_fixture.h"

namespace {

using setting::Config;
using webtest::Form;
using webtest::Reply;

class WebHostileTest : public webtest::ConsoleTest {
 protected:
  // The console still answers normally.
  void ExpectServing() {
    const Reply r = client().Get("/login");
    EXPECT_EQ(r.status, 200) << r.error;
  }
};

TEST_F(WebHostileTest, HugeFormsAreRefusedWithoutAGrantOrWithOne) {
  Start();
  Config().Set("monstats.nvr.ip", std::string("192.168.1.10"));
  const std::string big = "nvr_ip=10.0.0.1&local_hostname=" + std::string(10 * 1024 * 1024, 'a');

  // Without a grant the body is never read: the redirect comes back, or the connection closes under the upload.
  Reply r = client().Post("/", big);
  if (r.status != 0) {
    EXPECT_EQ(r.status, 302);
    EXPECT_EQ(r.location, "/login");
  }
  ExpectServing();

  const std::string cookie = Login("admin", "pw");
  r = client().Post("/", big, cookie);
  if (r.status != 0) {
    EXPECT_EQ(r.status, 413);
  }
  r = client().Post("/login", big);
  if (r.status != 0) {
    EXPECT_EQ(r.status, 413);
  }
  EXPECT_EQ(Config().GetString("monstats.nvr.ip"), "192.168.1.10");
  ExpectServing();
  EXPECT_EQ(client().Get("/", cookie).status, 200);
}

TEST_F(WebHostileTest, RepeatedAndMissingFields) {
  Start();
  const std::string cookie = Login("admin", "pw");
  std::string body = "login_username=admin&";
  for (int i = 0; i < 1000; ++i) {
    body += "nvr_ip=10.0.0." + std::to_string(i % 250) + "&mqtt_port=" + std::to_string(1000 + i) + "&";
  }
  Reply r = client().Post("/", body, cookie);
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(Config().GetString("monstats.nvr.ip"), "10.0.0.0");
  EXPECT_EQ(Config().GetInt("mqtt.port"), 1000);

  // A login without fields, or in another encoding, is a mismatch.
  for (const char* type : {"application/x-www-form-urlencoded", "text/plain", "multipart/form-data; boundary=b"}) {
    r = client().Post("/login", "", "", type);
    EXPECT_EQ(r.location, "/login") << type;
    EXPECT_TRUE(r.setCookies.empty());
  }

  // An empty form empties every key it holds, except the passwords; without a user name the console is back
  // in setup mode.
  Config().Set("mqtt.password", std::string("keep"));
  r = client().Post("/", "", cookie);
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.location, "/");
  EXPECT_EQ(Config().GetString("monstats.nvr.ip"), "");
  EXPECT_EQ(Config().GetString("mqtt.topic.root"), "");
  EXPECT_EQ(Config().GetString("mqtt.password"), "keep");
  EXPECT_TRUE(Config().GetString("login.password").starts_with("$argon2id$"));
  EXPECT_NE(client().Get("/login").body.find("Setup Login Credentials"), std::string::npos);
}

TEST_F(WebHostileTest, NulAndBrokenTextInTheSetupForm) {
  Start();
  for (const std::string& body : {std::string("login_username=ad%00min&login_password=pw"),
                                  std::string("login_username=%FF%FE&login_password=pw"),
                                  std::string("login_username=a%0Ab&login_password=pw")}) {
    const Reply r = client().Post("/login", body + "&setup_code=" + SetupCode());
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_NE(r.body.find("Not saved:"), std::string::npos);
    EXPECT_TRUE(r.setCookies.empty());
    EXPECT_EQ(Config().GetString("login.username"), "");
  }
  // Malformed escapes are only text.
  EXPECT_FALSE(Login("100%", "%zz").empty());
  EXPECT_EQ(Config().GetString("login.username"), "100%");
}

TEST_F(WebHostileTest, OversizedCookiesAndHeaders) {
  Start();
  const std::string cookie = Login("admin", "pw");
  const std::string huge = "x=" + std::string(64 * 1024, 'c');
  for (const std::string& c :
       {huge, huge + "; " + cookie, std::string(app::kGrantCookie) + "=" + std::string(64 * 1024, '0')}) {
    const Reply r = client().Get("/", c);
    // Refused as a bad request, or redirected: never let in, never a crash.
    EXPECT_TRUE(r.status == 0 || r.status == 302 || (r.status >= 400 && r.status < 500)) << r.status;
    EXPECT_NE(r.status, 200);
  }
  EXPECT_EQ(Config().GetString("access.login"), "granted");
  EXPECT_EQ(client().Get("/", cookie).status, 200);
}

// Each request is answered as usual, or refused with 503 where it comes above the caps on open connections.
TEST_F(WebHostileTest, TwoHundredRequestsAtOnce) {
  Start();
  const std::string cookie = Login("admin", "pw");
  std::mutex mu;
  std::string failures;  // guarded by mu
  std::vector<std::thread> threads;
  for (int i = 0; i < 200; ++i) {
    threads.emplace_back([&, i] {
      Reply r;
      long want = 0;
      switch (i % 5) {
        case 0:
          r = client().Get("/", cookie), want = 200;
          break;
        case 1:
          r = client().Get("/login"), want = 200;
          break;
        case 2:
          r = client().Post("/", "nvr_ip=1.2.3.4"), want = 302;  // no grant
          break;
        case 3:
          r = client().Get("/assets/bootstrap-icons.min.css"), want = 200;
          break;
        default:
          r = client().Get("/nothing"), want = 404;
          break;
      }
      if (r.status != want && r.status != 503) {
        std::lock_guard lock(mu);
        failures += "request " + std::to_string(i) + ": status " + std::to_string(r.status) + " " + r.error + "\n";
      }
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  EXPECT_EQ(failures, "");
  EXPECT_EQ(Config().GetString("monstats.nvr.ip"), "");
  EXPECT_EQ(client().Get("/", cookie).status, 200);
}

}  // namespace
