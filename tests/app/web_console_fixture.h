// The web console started through its own API on a free loopback port, in a fresh working folder with a fresh
// configuration store (defaults and forced keys as at start-up) and a fake clock.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "app/seams.h"
#include "app/webserve.h"
#include "setting/config.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"
#include "web_client.h"

namespace webtest {

class ConsoleTest : public support::WorkDirTest {
 protected:
  void SetUp() override {
    auto& config = setting::Config();
    config.Reset();
    for (const auto& [key, value] : setting::DefaultKeys()) {
      config.SetDefault(key, value);
    }
    for (const auto& [key, value] : setting::ForcedKeys()) {
      config.Set(key, value);
    }
    app::ResetGrantToken();
  }

  void TearDown() override {
    if (server_) {
      server_->Stop();
    }
    setting::Config().Reset();
    app::ResetGrantToken();
  }

  // Starts the console; the login pause is off unless a test asks for it.
  void Start(std::chrono::milliseconds loginPause = std::chrono::milliseconds(0)) {
    app::WebOptions options;
    options.loginPause = loginPause;
    StartWith(options);
  }
  void StartWith(const app::WebOptions& options, const std::string& host = "127.0.0.1") {
    auto [templates, error] = app::loadTemplate();
    ASSERT_TRUE(templates) << error;
    server_ = app::StartWebServer(templates, "/templates/", host, 0, options);
    ASSERT_TRUE(server_);
    client_ = std::make_unique<Client>(server_->port(), host);
  }

  const Client& client() const { return *client_; }

  // The setup code the console wrote into its working folder ("" when there is none).
  static std::string SetupCode() {
    std::string code = support::ReadFile(std::string(app::kSetupCodeFile));
    while (!code.empty() && (code.back() == '\n' || code.back() == '\r')) {
      code.pop_back();
    }
    return code;
  }

  // Logs in (or sets up, with the setup code) and returns the grant cookie ("name=value"); fails the test when no
  // cookie comes back.
  std::string Login(const std::string& user, const std::string& password) {
    std::vector<std::pair<std::string, std::string>> fields{{"login_username", user}, {"login_password", password}};
    if (const std::string code = SetupCode(); !code.empty()) {
      fields.emplace_back("setup_code", code);
    }
    const Reply r = client().Post("/login", Form(fields));
    EXPECT_EQ(r.status, 302) << r.error;
    EXPECT_EQ(r.location, "/");
    const std::string cookie = GrantCookieOf(r);
    EXPECT_FALSE(cookie.empty());
    return cookie;
  }

  support::ScopedFakeClock clock_{support::LocalTime(2024, 5, 2, 10, 0, 0)};
  std::unique_ptr<app::RunningWebServer> server_;
  std::unique_ptr<Client> client_;
};

}  // namespace webtest
