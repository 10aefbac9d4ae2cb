// LoadConfig at start: files it creates, the key table, forced and learnt keys, and its fatal paths.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "helpers/log.h"
#include "setting/config.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using setting::Config;
using support::ReadFile;
using support::WriteFile;

// The node at a dotted key of a parsed config.yml.
YAML::Node at(const YAML::Node& root, const std::string& key) {
  YAML::Node node;
  node.reset(root);  // reset, not assignment: assigning a node writes into the node it refers to
  size_t start = 0;
  for (;;) {
    const size_t dot = key.find('.', start);
    const YAML::Node child = node[key.substr(start, dot == std::string::npos ? std::string::npos : dot - start)];
    node.reset(child);
    if (!node || dot == std::string::npos) {
      return node;
    }
    start = dot + 1;
  }
}

class LoadConfigTest : public support::WorkDirTest {
 protected:
  void SetUp() override {
    Config().Reset();
    helpers::log::ResetToStderr();
    WriteFile(ids_ / "machine-id", "0123ABCDEF4567890123ABCDEF456789\n");
    ::setenv("QUORVEX_MACHINE_ID_FILE", (ids_ / "machine-id").c_str(), 1);
    ::setenv("QUORVEX_ROUTE_PROBE_ADDR", "127.0.0.1", 1);
    hooks_.initLog = [this] {
      ++initLogCalls_;
      return std::string();
    };
    hooks_.siteLookup = [this] {
      ++lookupCalls_;
      return std::string("network is not available");
    };
  }
  void TearDown() override {
    ::unsetenv("QUORVEX_MACHINE_ID_FILE");
    ::unsetenv("QUORVEX_ROUTE_PROBE_ADDR");
    Config().Reset();
  }

  // Runs LoadConfig and returns what it printed on standard output.
  std::string Run() {
    ::testing::internal::CaptureStdout();
    setting::LoadConfig(hooks_);
    return ::testing::internal::GetCapturedStdout();
  }

  support::TempDir ids_;
  setting::LoadHooks hooks_;
  int initLogCalls_ = 0;
  int lookupCalls_ = 0;
};

// "YYYY/MM/DD HH:MM:SS.ffffff: <message>\n", exactly one line.
bool isTimeStampedLine(const std::string& text, const std::string& message) {
  const std::string shape = "dddd/dd/dd dd:dd:dd.dddddd: ";
  if (text.size() != shape.size() + message.size() + 1 || text.back() != '\n') {
    return false;
  }
  for (size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(text[i])) : text[i] != shape[i]) {
      return false;
    }
  }
  return text.compare(shape.size(), message.size(), message) == 0;
}

mode_t modeOf(const char* path) {
  struct stat st {};
  EXPECT_EQ(::stat(path, &st), 0) << path;
  return st.st_mode & 0777;
}

TEST_F(LoadConfigTest, FirstStartInEmptyFolder) {
  const std::string out = Run();
  const std::string cwd = fs::current_path().string();
  EXPECT_EQ(out, "Current Directory: " + cwd +
                     "\nFile does not exist, Create config.yml -> stat config.yml: No such file or directory\n"
                     "File does not exist, Create error.txt\n");
  EXPECT_EQ(initLogCalls_, 1);
  EXPECT_EQ(lookupCalls_, 1);

  EXPECT_EQ(modeOf("config.yml"), 0600u);
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(modeOf("error.txt"), 0666u & ~mask);
  EXPECT_TRUE(isTimeStampedLine(ReadFile("error.txt"), "Nvr Log file created")) << ReadFile("error.txt");

  const YAML::Node file = YAML::LoadFile("config.yml");
  for (const auto* table : {&setting::DefaultKeys(), &setting::ForcedKeys()}) {
    for (const auto& [key, value] : *table) {
      EXPECT_TRUE(at(file, key).IsScalar()) << key << " missing in\n" << ReadFile("config.yml");
    }
  }
  EXPECT_EQ(at(file, "local.mac-id").as<std::string>(), "0123abcdef4567890123abcdef456789");
  EXPECT_EQ(at(file, "local.ip-address").as<std::string>(), "127.0.0.1");
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  EXPECT_EQ(at(file, "local.hostname").as<std::string>(), host);
  // Types survive: the port is an integer, the flags booleans, the deployment values empty texts.
  EXPECT_EQ(at(file, "mqtt.port").Tag(), "?");
  EXPECT_EQ(at(file, "mqtt.port").as<int>(), 1883);
  EXPECT_EQ(at(file, "monstats.app.controller").as<bool>(), true);
  EXPECT_EQ(at(file, "monstats.app.debug").as<bool>(), false);
  for (const char* key : {"mqtt.server", "mqtt.password", "monstats.api.url", "monstats.nvr.base-url"}) {
    EXPECT_EQ(at(file, key).as<std::string>(), "") << key;
  }
  // Keys without a default are not invented.
  EXPECT_FALSE(at(file, "monstats.site-id"));
  EXPECT_FALSE(at(file, "monstats.nvr.ip"));
}

TEST_F(LoadConfigTest, SecondStartKeepsFileValuesAndForcedKeysWin) {
  WriteFile(
      "config.yml",
      "local:\n  network:\n    interface: wlan0\nmonstats:\n  app:\n    debug: true\n  site-id: 123\n"
      "  nvr:\n    base-url: http://old\n    ip: 10.0.0.9\nmqtt:\n  port: \"1884\"\n  topic:\n    root: file/root\n");
  ::chmod("config.yml", 0644);
  WriteFile("error.txt", "earlier line\n");
  ::setenv("LOCAL.NETWORK.INTERFACE", "ppp0", 1);
  ::setenv("MONSTATS.APP.DEBUG", "true", 1);
  ::setenv("MQTT.TOPIC.ROOT", "env/root", 1);
  const std::string out = Run();
  ::unsetenv("LOCAL.NETWORK.INTERFACE");
  ::unsetenv("MONSTATS.APP.DEBUG");

  EXPECT_EQ(out.find("File does not exist"), std::string::npos) << out;
  EXPECT_EQ(ReadFile("error.txt"), "earlier line\n");
  auto& c = Config();
  EXPECT_EQ(c.GetString("local.network.interface"), "eth0");
  EXPECT_FALSE(c.GetBool("monstats.app.debug"));
  EXPECT_EQ(c.GetString("monstats.nvr.base-url"), "");
  EXPECT_EQ(c.GetString("mqtt.topic.root"), "env/root");
  EXPECT_EQ(c.GetInt("mqtt.port"), 1884);
  EXPECT_EQ(c.GetString("monstats.site-id"), "123");
  EXPECT_EQ(c.GetString("monstats.nvr.ip"), "10.0.0.9");

  const YAML::Node file = YAML::LoadFile("config.yml");
  EXPECT_EQ(at(file, "local.network.interface").as<std::string>(), "eth0");
  EXPECT_EQ(at(file, "monstats.app.debug").as<bool>(), false);
  EXPECT_EQ(at(file, "mqtt.topic.root").as<std::string>(), "env/root");
  EXPECT_EQ(at(file, "monstats.nvr.ip").as<std::string>(), "10.0.0.9");
  EXPECT_EQ(modeOf("config.yml"), 0600u);
  ::unsetenv("MQTT.TOPIC.ROOT");
}

TEST_F(LoadConfigTest, MissingIdentitySourcesGiveEmptyKeysAndSkipLookup) {
  ::setenv("QUORVEX_MACHINE_ID_FILE", (ids_ / "absent").c_str(), 1);
  ::setenv("QUORVEX_ROUTE_PROBE_ADDR", "not-an-address", 1);
  ::testing::internal::CaptureStderr();
  Run();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("error : open " + (ids_ / "absent").string() + ": No such file or directory"), std::string::npos)
      << err;
  EXPECT_NE(err.find("error : dial udp not-an-address:80:"), std::string::npos) << err;
  EXPECT_EQ(lookupCalls_, 0);
  EXPECT_EQ(Config().GetString("local.mac-id"), "");
  EXPECT_TRUE(Config().IsSet("local.mac-id"));
  EXPECT_EQ(Config().GetString("local.ip-address"), "");
}

TEST_F(LoadConfigTest, HookErrorsAreLoggedAndStartContinues) {
  hooks_.initLog = [] { return std::string("mkdir logs: permission denied"); };
  ::testing::internal::CaptureStderr();
  Run();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("\n== WELCOME TO QUORVEX ==\n\n\n"), std::string::npos) << err;
  EXPECT_NE(err.find("error : mkdir logs: permission denied"), std::string::npos) << err;
  EXPECT_NE(err.find("error : network is not available"), std::string::npos) << err;
  EXPECT_TRUE(fs::exists("config.yml"));
}

TEST_F(LoadConfigTest, UnsetHooksAreSkipped) {
  hooks_ = {};
  Run();
  EXPECT_TRUE(fs::exists("config.yml"));
}

using LoadConfigDeathTest = LoadConfigTest;

TEST_F(LoadConfigDeathTest, FatalPathsExitWithStatusOne) {
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"config not yaml", [] { WriteFile("config.yml", "mqtt: [1, 2\n"); },
       "Error reading config file, While parsing config: "},
      {"config is a folder", [] { fs::create_directory("config.yml"); },
       "Error reading config file, read config.yml: Is a directory"},
      // A dangling link into a missing folder cannot be inspected and cannot be created, even by root.
      {"config cannot be created", [] { fs::create_symlink("missing/config.yml", "config.yml"); },
       "Error: open config.yml: No such file or directory"},
      {"error.txt cannot be created",
       [] {
         WriteFile("config.yml", "");
         fs::create_symlink("missing/error.txt", "error.txt");
       },
       "Error: open error.txt: No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& e : fs::directory_iterator(".")) {
      fs::remove_all(e.path());
    }
    c.prepare();
    EXPECT_EXIT(setting::LoadConfig(hooks_), ::testing::ExitedWithCode(1), ::testing::HasSubstr(c.message));
  }
}

}  // namespace
