// The web console in headless Chromium (Debian's, driven by playwright-core): setup, login, the SPC-only field, a
// saved NVR address that reaches config.yml, a second browser, logout. Screenshots of each page are kept under
// the build folder in test-artifacts/web-console/.
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <filesystem>
#include <string>

#include "app/seams.h"
#include "app/webserve.h"
#include "helpers/process.h"
#include "setting/config.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

class WebBrowserTest : public support::WorkDirTest {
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
    config.Set("monstats.nvr.ip", std::string("192.168.1.64"));
    config.Set("monstats.nvr.tipe", std::string("hikvision"));
    app::ResetGrantToken();
  }
  void TearDown() override {
    setting::Config().Reset();
    app::ResetGrantToken();
  }
};

TEST_F(WebBrowserTest, SetupLoginSaveAndLogoutInChromium) {
  ASSERT_TRUE(fs::exists("/usr/bin/chromium")) << "Debian's chromium is missing: run scripts/deps.sh";

  auto [templates, error] = app::loadTemplate();
  ASSERT_TRUE(templates) << error;
  // The real clock and the real 3-second pause after each login, as a technician sees them.
  auto server = app::StartWebServer(templates, "/templates/", "127.0.0.1", 0);
  ASSERT_TRUE(server);

  const fs::path shots = fs::path(QUORVEX_BINARY_DIR) / "test-artifacts" / "web-console";
  fs::create_directories(shots);
  helpers::ProcessOptions run;
  run.argv = {std::string(QUORVEX_SOURCE_DIR) + "/tests/app/browser/run.sh",
              std::string(QUORVEX_BINARY_DIR) + "/browser_npm", "http://127.0.0.1:" + std::to_string(server->port()),
              shots.string(), fs::current_path().string()};
  run.timeout = std::chrono::minutes(4);
  const helpers::ProcessResult result = helpers::RunProcess(run);
  server->Stop();
  ASSERT_TRUE(result.ok()) << result.ErrorText() << "\n" << result.out << "\n" << result.err;

  const YAML::Node file = YAML::LoadFile("config.yml");
  EXPECT_EQ(file["monstats"]["nvr"]["ip"].as<std::string>(), "192.168.77.64");
  EXPECT_EQ(file["login"]["username"].as<std::string>(), "technician");
  EXPECT_EQ(file["access"]["login"].as<std::string>(), "denied");
  for (const char* shot :
       {"01-setup.png", "02-settings.png", "03-login.png", "04-spc.png", "05-saved.png", "06-logged-out.png"}) {
    EXPECT_GT(fs::file_size(shots / shot), 1000u) << shot;
  }
}

}  // namespace
