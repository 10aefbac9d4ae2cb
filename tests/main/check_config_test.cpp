// The configuration lines of `quorvex check`: what a technician is told about config.yml, and that the file is
// only read.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include "main/check.h"
#include "support/temp_dir.h"

namespace {

// Feeds YAML texts to cli::CheckConfigFile and compares the lines it returns: one for each problem
// found, or a single OK line. Most tests go through Reasons, which writes the file, runs the check
// and turns each line into "OK ..." or "FAIL ...". The environment is passed in as a lookup
// function, so tests choose which variables exist. The remaining tests call the check directly
// where the file must be absent or compared before and after.
constexpr const char* kDeployment =
    "mqtt:\n  server: 10.0.0.2\n  password: s3cret\nmonstats:\n  api:\n    url: https://backend.example\n";

// Reports each variable as unset, so the environment of the machine running the tests cannot fill
// in a missing key.
const char* noEnvironment(const char*) { return nullptr; }

// Writes the file even for an empty text, so an empty configuration is a different case from a
// missing one. The lines keep the order in which the check returned them.
std::vector<std::string> Reasons(const std::string& yaml,
                                 const std::function<const char*(const char*)>& env = noEnvironment) {
  support::ScopedWorkDir dir;
  support::WriteFile(dir / "config.yml", yaml);
  std::vector<std::string> out;
  for (const auto& l : cli::CheckConfigFile((dir / "config.yml").string(), env)) {
    // The line is named after the file alone, although the check is given a longer path.
    EXPECT_EQ(l.name, "config.yml");
    out.push_back((l.ok ? "OK " : "FAIL ") + l.reason);
  }
  return out;
}

TEST(CheckConfigTest, EachProblemIsOneLineNamingTheKey) {
  // The deployment values, with lines added inside the mqtt and monstats groups and at the top.
  const auto config = [](const std::string& mqtt, const std::string& monstats = "", const std::string& top = "") {
    // Added text must bring its own indentation and newline. "  port: abc\n" joins the mqtt group
    // because it follows the password at the same depth; text for the top starts in column zero.
    return "mqtt:\n  server: 10.0.0.2\n  password: s3cret\n" + mqtt + "monstats:\n  api:\n    url: https://b\n" +
           monstats + top;
  };
  // Expected lines are in order. A misspelled key gives two of them, since it is unknown and the
  // real key stays unset. A value in place of the mqtt group gives three, as server and password
  // are then missing too. Quoted numbers and hex such as 0x10 (16) pass as whole numbers.
  const struct {
    const char* what;
    std::string yaml;
    std::vector<std::string> expected;  // FAIL lines; empty: the one OK line
  } cases[] = {
      {"complete", config(""), {}},
      {"typo in a key and no broker",
       "mqtt:\n  sever: 10.0.0.2\n  password: x\nmonstats:\n  api:\n    url: u\n",
       {"FAIL unknown key \"mqtt.sever\" (did you mean \"mqtt.server\"?)",
        "FAIL mqtt.server is not set: the address of the MQTT broker"}},
      {"unknown key far from any", config("", "", "colour: blue\n"), {"FAIL unknown key \"colour\""}},
      {"keys in another case", "MQTT:\n  Server: a\n  PASSWORD: b\nMonstats:\n  API:\n    URL: c\n", {}},
      {"port not a number",
       config("  port: abc\n"),
       {"FAIL mqtt.port is \"abc\", not a whole number (the agent would read 0)"}},
      {"numbers as the console stores them, and in hex",
       config("  port: \"1884\"\n", "  ups:\n    interval: 0x10\n"),
       {}},
      {"boolean",
       config("  tls:\n    enabled: maybe\n"),
       {"FAIL mqtt.tls.enabled is \"maybe\", not true or false (the agent would read false)"}},
      {"site id",
       config("", "  site-id: twelve\n"),
       {"FAIL monstats.site-id is \"twelve\", not a number (the agent would read 0)"}},
      {"a group where a value belongs",
       config("  port:\n    number: 1883\n"),
       {"FAIL mqtt.port holds a group of keys, not a whole number"}},
      {"a value where a group belongs",
       "mqtt: broker\nmonstats:\n  api:\n    url: x\n",
       {"FAIL mqtt holds a value, but it is a group of keys (mqtt.*)",
        "FAIL mqtt.server is not set: the address of the MQTT broker",
        "FAIL mqtt.password is not set: the broker password of this site"}},
      {"empty file",
       "",
       {"FAIL mqtt.server is not set: the address of the MQTT broker",
        "FAIL mqtt.password is not set: the broker password of this site",
        "FAIL monstats.api.url is not set: the address of the backend"}},
      {"empty value",
       "mqtt:\n  server: \"\"\n  password: p\nmonstats:\n  api:\n    url: u\n",
       {"FAIL mqtt.server is not set: the address of the MQTT broker"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> want = c.expected;
    if (want.empty()) {
      // A row without problems must give exactly one line, so the size check below also rules out
      // stray FAIL lines.
      want.push_back("OK read from");
    }
    const auto got = Reasons(c.yaml);
    // Stops before the loop indexes got, which could be shorter than want.
    ASSERT_EQ(got.size(), want.size()) << c.what << ": " << testing::PrintToString(got);
    for (size_t i = 0; i < want.size(); ++i) {
      // rfind from position 0 is a prefix test: whatever follows the expected text, as after "OK
      // read from", is left open.
      EXPECT_EQ(got[i].rfind(want[i], 0), 0u) << c.what << ": " << got[i];
    }
  }
}

TEST(CheckConfigTest, DeploymentValuesFromTheEnvironmentCount) {
  // The variable's name is the key path in capitals with its dots kept: mqtt.server becomes
  // MQTT.SERVER.
  const std::map<std::string, std::string> env = {{"MQTT.SERVER", "broker.example"}};
  // The returned pointer refers to text inside env, which outlives the call.
  const auto lookup = [&](const char* name) -> const char* {
    const auto it = env.find(name);
    return it == env.end() ? nullptr : it->second.c_str();
  };
  const auto got = Reasons("mqtt:\n  password: p\nmonstats:\n  api:\n    url: u\n", lookup);
  ASSERT_EQ(got.size(), 1u) << testing::PrintToString(got);
  // This is the telling check: without the variable there would also be one line, a FAIL for the
  // unset server.
  EXPECT_EQ(got[0].rfind("OK", 0), 0u);
}

TEST(CheckConfigTest, UnreadableFilesStopWithTheReason) {
  EXPECT_EQ(Reasons("mqtt: [unclosed\n")[0].rfind("FAIL not valid YAML, the agent would not start", 0), 0u);
  support::ScopedWorkDir dir;
  // Nothing was written to this folder. Reasons cannot be used here because it creates the file
  // first.
  const auto missing = cli::CheckConfigFile((dir / "config.yml").string(), noEnvironment);
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_FALSE(missing[0].ok);
  EXPECT_NE(missing[0].reason.find("run the check in the agent's working folder"), std::string::npos);
}

TEST(CheckConfigTest, TheFileIsOnlyRead) {
  support::ScopedWorkDir dir;
  // The comment and the unknown key are there because parsing and writing the file back could
  // easily lose them.
  const std::string yaml = std::string("# the installer's notes\n") + kDeployment + "colour: blue\n";
  support::WriteFile(dir / "config.yml", yaml);
  // The word struct is needed, as stat also names the function called below.
  struct stat before {};
  ASSERT_EQ(::stat((dir / "config.yml").c_str(), &before), 0);
  cli::CheckConfigFile((dir / "config.yml").string(), noEnvironment);
  struct stat after {};
  ASSERT_EQ(::stat((dir / "config.yml").c_str(), &after), 0);
  EXPECT_EQ(support::ReadFile(dir / "config.yml"), yaml);
  // Rewriting the same bytes would pass the content check, so both parts of the modification time
  // are compared as well.
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
}

TEST(CheckConfigTest, LinesReadAsColumns) {
  // The mark is padded to 6 characters and the name to 13, so the reason starts after 19 in both
  // lines: "broker" gets 7 blanks, "serial port" 2.
  EXPECT_EQ(cli::FormatCheckLine({true, "broker", "reached"}), "OK    broker       reached");
  EXPECT_EQ(cli::FormatCheckLine({false, "serial port", "gone"}), "FAIL  serial port  gone");
}

}  // namespace
