// The configuration store: precedence of its layers, typed reads, bad files and the whole-file write-back.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "setting/config.h"
#include "setting/value_convert.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using setting::Config;
using setting::Value;
using support::ReadFile;
using support::WriteFile;

// Sets an environment variable for the test's lifetime.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
    ::setenv(name_.c_str(), value.c_str(), 1);
  }
  ~ScopedEnv() { ::unsetenv(name_.c_str()); }

 private:
  std::string name_;
};

class StoreTest : public support::WorkDirTest {
 protected:
  void SetUp() override { Config().Reset(); }
  void TearDown() override { Config().Reset(); }

  // Writes config.yml and reads it into the store; fails the test when the store refuses it.
  void Load(const std::string& yaml) {
    WriteFile("config.yml", yaml);
    std::string err;
    ASSERT_TRUE(Config().ReadFile("config.yml", err)) << err;
  }
};

TEST_F(StoreTest, ForcedBeatsEnvironmentBeatsFileBeatsDefault) {
  Load("mqtt:\n  topic:\n    root: from-file\n    cmd: file-cmd\n");
  auto& c = Config();
  c.SetDefault("mqtt.topic.root", std::string("from-default"));
  c.SetDefault("mqtt.topic.pub", std::string("msg"));
  EXPECT_EQ(c.GetString("mqtt.topic.pub"), "msg");
  EXPECT_EQ(c.GetString("mqtt.topic.root"), "from-file");
  {
    ScopedEnv env("MQTT.TOPIC.ROOT", "from-env");
    EXPECT_EQ(c.GetString("mqtt.topic.root"), "from-env");
    c.Set("mqtt.topic.root", std::string("forced"));
    EXPECT_EQ(c.GetString("mqtt.topic.root"), "forced");
  }
  {
    // An empty variable is no override.
    ScopedEnv env("MQTT.TOPIC.CMD", "");
    EXPECT_EQ(c.GetString("mqtt.topic.cmd"), "file-cmd");
  }
}

TEST_F(StoreTest, KeysAreCaseInsensitiveInCallsAndFile) {
  Load("MQTT:\n  Topic:\n    ROOT: x\n");
  auto& c = Config();
  EXPECT_EQ(c.GetString("mqtt.topic.root"), "x");
  EXPECT_EQ(c.GetString("Mqtt.TOPIC.Root"), "x");
  c.Set("LOCAL.HostName", std::string("box"));
  EXPECT_EQ(c.GetString("local.hostname"), "box");
  ASSERT_TRUE(c.WriteBack());
  const YAML::Node f = YAML::LoadFile("config.yml");
  EXPECT_EQ(f["mqtt"]["topic"]["root"].as<std::string>(), "x");
  EXPECT_EQ(f["local"]["hostname"].as<std::string>(), "box");
  EXPECT_FALSE(f["MQTT"]);
}

TEST_F(StoreTest, MissingKeyReadsZeroValues) {
  auto& c = Config();
  EXPECT_EQ(c.GetString("no.such.key"), "");
  EXPECT_EQ(c.GetInt("no.such.key"), 0);
  EXPECT_EQ(c.GetFloat("no.such.key"), 0.0);
  EXPECT_FALSE(c.GetBool("no.such.key"));
  EXPECT_FALSE(c.IsSet("no.such.key"));
}

// Typed reads of a value set in memory, as the console and the site lookup set them.
struct ConversionCase {
  const char* name;
  Value value;
  std::string asString;
  int64_t asInt;
  double asFloat;
  bool asBool;
};

// gtest prints a case by its name, not as a dump of its bytes.
void PrintTo(const ConversionCase& c, std::ostream* os) { *os << c.name; }

class ConversionTest : public StoreTest, public ::testing::WithParamInterface<ConversionCase> {};

TEST_P(ConversionTest, TypedReads) {
  const auto& p = GetParam();
  auto& c = Config();
  c.Set("k", p.value);
  EXPECT_EQ(c.GetString("k"), p.asString);
  EXPECT_EQ(c.GetInt("k"), p.asInt);
  EXPECT_DOUBLE_EQ(c.GetFloat("k"), p.asFloat);
  EXPECT_EQ(c.GetBool("k"), p.asBool);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ConversionTest,
    ::testing::Values(ConversionCase{"site_id_real", Value{123.0}, "123", 123, 123.0, true},
                      ConversionCase{"real_fraction", Value{2.5}, "2.5", 2, 2.5, true},
                      ConversionCase{"real_negative", Value{-7.9}, "-7.9", -7, -7.9, true},
                      ConversionCase{"real_big_no_exponent", Value{1e21}, "1000000000000000000000",
                                     std::numeric_limits<int64_t>::max(), 1e21, true},
                      ConversionCase{"real_small_no_exponent", Value{0.000001}, "0.000001", 0, 0.000001, true},
                      ConversionCase{"integer", Value{int64_t{1883}}, "1883", 1883, 1883.0, true},
                      ConversionCase{"text_number", Value{std::string("1884")}, "1884", 1884, 1884.0, false},
                      ConversionCase{"text_hex", Value{std::string("0x1F")}, "0x1F", 31, 0.0, false},
                      ConversionCase{"text_octal", Value{std::string("017")}, "017", 15, 17.0, false},
                      ConversionCase{"text_trailing_zero_fraction", Value{std::string("12.0")}, "12.0", 12, 12.0,
                                     false},
                      ConversionCase{"text_fraction_not_integer", Value{std::string("12.5")}, "12.5", 0, 12.5, false},
                      ConversionCase{"text_not_a_number", Value{std::string("abc")}, "abc", 0, 0.0, false},
                      ConversionCase{"text_bad_octal", Value{std::string("089")}, "089", 0, 89.0, false},
                      ConversionCase{"text_overflow", Value{std::string("99999999999999999999")},
                                     "99999999999999999999", 0, 1e20, false},
                      ConversionCase{"text_negative", Value{std::string("-42")}, "-42", -42, -42.0, false},
                      ConversionCase{"text_blank_padded", Value{std::string(" 5")}, " 5", 0, 0.0, false},
                      ConversionCase{"text_true", Value{std::string("true")}, "true", 0, 0.0, true},
                      ConversionCase{"text_one", Value{std::string("1")}, "1", 1, 1.0, true},
                      ConversionCase{"text_yes_is_not_true", Value{std::string("yes")}, "yes", 0, 0.0, false},
                      ConversionCase{"bool_true", Value{true}, "true", 1, 1.0, true},
                      ConversionCase{"bool_false", Value{false}, "false", 0, 0.0, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(StoreTest, FileScalarsKeepTheirYamlTypes) {
  Load(
      "a:\n"
      "  int: 1883\n"
      "  real: 123.0\n"
      "  quoted: \"1884\"\n"
      "  hex: 0x10\n"
      "  leadzero: 0755\n"
      "  yes: true\n"
      "  text: hello world\n"
      "  nothing: ~\n");
  auto& c = Config();
  EXPECT_EQ(c.GetInt("a.int"), 1883);
  EXPECT_EQ(c.GetString("a.real"), "123");
  EXPECT_EQ(c.GetInt("a.quoted"), 1884);
  EXPECT_EQ(c.GetInt("a.hex"), 16);
  // A leading-zero number in the file keeps its digits as text; read as an integer it is octal.
  EXPECT_EQ(c.GetString("a.leadzero"), "0755");
  EXPECT_EQ(c.GetInt("a.leadzero"), 0755);
  EXPECT_TRUE(c.GetBool("a.yes"));
  EXPECT_EQ(c.GetString("a.text"), "hello world");
  EXPECT_FALSE(c.IsSet("a.nothing"));
}

TEST_F(StoreTest, EnvironmentTextForNumericKeyReadsZero) {
  Config().SetDefault("mqtt.port", int64_t{1883});
  ScopedEnv env("MQTT.PORT", "not-a-port");
  EXPECT_EQ(Config().GetInt("mqtt.port"), 0);
  ScopedEnv env2("MONSTATS.UPS.INTERVAL", "0x0A");
  EXPECT_EQ(Config().GetInt("monstats.ups.interval"), 10);
}

// Files that are not what the store expects: never a crash; unreadable YAML is refused, the rest reads what it can.
struct BadFileCase {
  const char* name;
  std::string content;
  bool readable;
  std::string serverReads;  // mqtt.server after reading, default "dflt"
};

void PrintTo(const BadFileCase& c, std::ostream* os) { *os << c.name; }

class BadFileTest : public StoreTest, public ::testing::WithParamInterface<BadFileCase> {};

TEST_P(BadFileTest, ReadsWhatCanBeRead) {
  const auto& p = GetParam();
  WriteFile("config.yml", p.content);
  auto& c = Config();
  std::string err;
  const bool ok = c.ReadFile("config.yml", err);
  ASSERT_EQ(ok, p.readable) << err;
  if (!ok) {
    EXPECT_FALSE(err.empty());
    return;
  }
  c.SetDefault("mqtt.server", std::string("dflt"));
  c.SetDefault("mqtt.port", int64_t{1883});
  EXPECT_EQ(c.GetString("mqtt.server"), p.serverReads);
  // Whatever was read, the rewritten file is YAML again and the store reads it back to the same values.
  ASSERT_TRUE(c.WriteBack());
  const std::string written = ReadFile("config.yml");
  c.Reset();
  ASSERT_TRUE(c.ReadFile("config.yml", err)) << written;
  c.SetDefault("mqtt.server", std::string("dflt"));
  EXPECT_EQ(c.GetString("mqtt.server"), p.serverReads) << written;
}

std::string deepMapping(int levels) {
  std::string s;
  for (int i = 0; i < levels; ++i) {
    s += std::string(static_cast<size_t>(i), ' ') + "k:\n";
  }
  return s + std::string(static_cast<size_t>(levels), ' ') + "v: 1\n";
}

std::string deepFlowMapping(int levels) {
  std::string s;
  for (int i = 0; i < levels; ++i) {
    s += "{k: ";
  }
  return s + "1" + std::string(static_cast<size_t>(levels), '}') + "\n";
}

INSTANTIATE_TEST_SUITE_P(
    Table, BadFileTest,
    ::testing::Values(BadFileCase{"empty", "", true, "dflt"},
                      BadFileCase{"comment_only", "# nothing here\n", true, "dflt"},
                      BadFileCase{"unclosed_flow", "mqtt: [1, 2\n", false, ""},
                      BadFileCase{"bad_indentation", "mqtt:\n  server: a\n bad: b\n", false, ""},
                      BadFileCase{"tab_indentation", "mqtt:\n\tserver: a\n", false, ""},
                      BadFileCase{"list_at_top", "- a\n- b\n", true, "dflt"},
                      BadFileCase{"scalar_at_top", "just some text\n", true, "dflt"},
                      BadFileCase{"mapping_where_text_expected", "mqtt:\n  server:\n    host: x\n  port: 1\n", true,
                                  "dflt"},
                      BadFileCase{"text_where_mapping_expected", "mqtt: broker.example\n", true, "dflt"},
                      BadFileCase{"list_where_text_expected", "mqtt:\n  server: [a, b]\n", true, "dflt"},
                      BadFileCase{"non_scalar_key", "? [a, b]\n: c\nmqtt:\n  server: s\n", true, "s"},
                      BadFileCase{"numeric_keys", "1: one\nmqtt:\n  server: s\n", true, "s"},
                      BadFileCase{"duplicate_key_case", "mqtt:\n  server: a\nMQTT:\n  SERVER: b\n", true, "b"},
                      BadFileCase{"deep_nesting_10000", deepFlowMapping(10000), false, ""},
                      BadFileCase{"deep_flow_10000", std::string(10000, '[') + std::string(10000, ']'), false, ""},
                      BadFileCase{"alias_bomb",
                                  "a: &a [x, x, x, x, x, x, x, x, x, x]\n"
                                  "b: &b [*a, *a, *a, *a, *a, *a, *a, *a, *a, *a]\n"
                                  "c: &c [*b, *b, *b, *b, *b, *b, *b, *b, *b, *b]\n"
                                  "d: &d [*c, *c, *c, *c, *c, *c, *c, *c, *c, *c]\n"
                                  "e: &e [*d, *d, *d, *d, *d, *d, *d, *d, *d, *d]\n"
                                  "f: &f [*e, *e, *e, *e, *e, *e, *e, *e, *e, *e]\n"
                                  "mqtt:\n  server: s\n",
                                  true, "s"},
                      BadFileCase{"binary_garbage", std::string("\x00\xff\xfe: \x01\n", 6), false, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(StoreTest, DeepNestingWithinParserLimitIsBoundedNotCrashed) {
  // Deep enough to pass the parser yet deeper than any real key.
  Load(deepMapping(200));
  EXPECT_TRUE(Config().WriteBack());
}

TEST_F(StoreTest, UnreadableFileIsRefusedWithSystemError) {
  std::string err;
  EXPECT_FALSE(Config().ReadFile("missing.yml", err));
  EXPECT_EQ(err, "open missing.yml: No such file or directory");
  fs::create_directory("dir.yml");
  EXPECT_FALSE(Config().ReadFile("dir.yml", err));
  EXPECT_NE(err.find("Is a directory"), std::string::npos) << err;
}

TEST_F(StoreTest, WriteBackNestsEveryKeyAndKeepsTypes) {
  Load("keep:\n  list: [1, two]\n  from-file: yes-text\n");
  auto& c = Config();
  c.SetDefault("mqtt.port", int64_t{1883});
  c.SetDefault("mqtt.server", std::string());
  c.Set("monstats.site-id", 123.0);
  c.Set("monstats.app.debug", false);
  c.Set("access.expired_at", std::string("2021-12-31 23:59:59"));
  c.Set("s.looks_int", std::string("1884"));
  c.Set("s.looks_bool", std::string("true"));
  c.Set("s.looks_null", std::string("null"));
  c.Set("s.looks_real", std::string("1.5"));
  c.Set("s.colon", std::string("a: b"));
  c.Set("s.hash", std::string("x #y"));
  c.Set("s.dash", std::string("- item"));
  c.Set("s.quote", std::string("say \"hi\" 'x'"));
  c.Set("s.multi", std::string("line1\nline2"));
  c.Set("s.unicode", std::string("Jakarta \xc3\xa9t\xc3\xa9"));
  c.Set("s.lead_zero", std::string("0755"));
  c.Set("s.yes_word", std::string("yes"));
  c.Set("s.version", std::string("1.0.0"));
  ASSERT_TRUE(c.WriteBack());

  struct stat st {};
  ASSERT_EQ(::stat("config.yml", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const std::string text = ReadFile("config.yml");
  EXPECT_NE(text.find("port: 1883\n"), std::string::npos) << text;
  EXPECT_NE(text.find("site-id: 123.0\n"), std::string::npos) << text;
  EXPECT_NE(text.find("debug: false\n"), std::string::npos) << text;

  const YAML::Node f = YAML::LoadFile("config.yml");
  EXPECT_EQ(f["mqtt"]["server"].as<std::string>(), "");
  EXPECT_EQ(f["keep"]["list"].size(), 2u);

  // Everything reads back with the same type and text.
  c.Reset();
  std::string err;
  ASSERT_TRUE(c.ReadFile("config.yml", err)) << err;
  EXPECT_EQ(c.GetInt("mqtt.port"), 1883);
  EXPECT_EQ(c.GetString("monstats.site-id"), "123");
  EXPECT_DOUBLE_EQ(c.GetFloat("monstats.site-id"), 123.0);
  EXPECT_FALSE(c.GetBool("monstats.app.debug"));
  EXPECT_EQ(c.GetString("keep.from-file"), "yes-text");
  for (const auto& [key, value] :
       std::vector<std::pair<std::string, std::string>>{{"s.looks_int", "1884"},
                                                        {"s.looks_bool", "true"},
                                                        {"s.looks_null", "null"},
                                                        {"s.looks_real", "1.5"},
                                                        {"s.colon", "a: b"},
                                                        {"s.hash", "x #y"},
                                                        {"s.dash", "- item"},
                                                        {"s.quote", "say \"hi\" 'x'"},
                                                        {"s.multi", "line1\nline2"},
                                                        {"s.unicode", "Jakarta \xc3\xa9t\xc3\xa9"},
                                                        {"s.lead_zero", "0755"},
                                                        {"s.yes_word", "yes"},
                                                        {"s.version", "1.0.0"},
                                                        {"access.expired_at", "2021-12-31 23:59:59"}}) {
    EXPECT_EQ(c.GetString(key), value) << key << "\n" << text;
  }
  // Texts that a YAML reader could take for a number, boolean, null or time are quoted; plain words are not.
  const YAML::Node f2 = YAML::LoadFile("config.yml");
  for (const char* key : {"looks_int", "looks_bool", "looks_null", "looks_real", "lead_zero", "yes_word", "version"}) {
    EXPECT_EQ(f2["s"][key].Tag(), "!") << key << "\n" << text;
  }
  EXPECT_EQ(f2["access"]["expired_at"].Tag(), "!") << text;
  EXPECT_EQ(f2["s"]["unicode"].Tag(), "?") << text;
}

TEST_F(StoreTest, WriteBackIncludesEnvironmentValues) {
  Config().SetDefault("mqtt.topic.root", std::string("telvo/quorvex"));
  ScopedEnv env("MQTT.TOPIC.ROOT", "site/42");
  ASSERT_TRUE(Config().WriteBack());
  EXPECT_EQ(YAML::LoadFile("config.yml")["mqtt"]["topic"]["root"].as<std::string>(), "site/42");
}

TEST_F(StoreTest, ForcedKeyBeatsConflictingMappingInFile) {
  Load("local:\n  hostname:\n    junk: 1\n");
  Config().Set("local.hostname", std::string("box"));
  ASSERT_TRUE(Config().WriteBack());
  EXPECT_EQ(YAML::LoadFile("config.yml")["local"]["hostname"].as<std::string>(), "box");
}

// A write-back that fails leaves the old file whole and reports the failure.
class WriteBackFailureTest : public StoreTest {
 protected:
  const std::string old_ = "mqtt:\n  server: old-broker\n";
  void SetUp() override {
    StoreTest::SetUp();
    fs::create_directory("site");
    WriteFile("site/config.yml", old_);
    std::string err;
    ASSERT_TRUE(Config().ReadFile("site/config.yml", err)) << err;
    Config().Set("mqtt.server", std::string(200000, 'x'));
  }
  std::vector<std::string> Leftovers() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator("site")) {
      names.push_back(e.path().filename().string());
    }
    return names;
  }
};

TEST_F(WriteBackFailureTest, DiskFullMidWriteKeepsOldFile) {
  // A file-size limit makes the write fail part way through, as a full card does.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit lim{4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    ::_exit(Config().WriteBack() ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3);
  EXPECT_EQ(ReadFile("site/config.yml"), old_);
  EXPECT_EQ(Leftovers(), std::vector<std::string>{"config.yml"});
}

TEST_F(WriteBackFailureTest, TargetThatIsADirectoryIsLeftAlone) {
  fs::remove("site/config.yml");
  fs::create_directory("site/config.yml");
  WriteFile("site/config.yml/inside", "x");
  EXPECT_FALSE(Config().WriteBack());
  EXPECT_EQ(ReadFile("site/config.yml/inside"), "x");
  EXPECT_EQ(Leftovers(), std::vector<std::string>{"config.yml"});
}

TEST_F(WriteBackFailureTest, MissingFolderFails) {
  fs::remove_all("site");
  EXPECT_FALSE(Config().WriteBack());
  // In memory the value is still in force.
  EXPECT_EQ(Config().GetString("mqtt.server").size(), 200000u);
}

TEST_F(StoreTest, ConcurrentSettersReadersAndWriteBacksNeverTearTheFile) {
  Load("");
  auto& c = Config();
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &c] {
      for (int i = 0; i < 100; ++i) {
        const std::string v = std::string(static_cast<size_t>(50 + t), static_cast<char>('a' + t));
        c.Set("k.t" + std::to_string(t), v);
        EXPECT_EQ(c.GetString("k.t" + std::to_string(t)), v);
        if (i % 25 == 0) {
          EXPECT_TRUE(c.WriteBack());
        }
      }
    });
  }
  threads.clear();
  ASSERT_TRUE(c.WriteBack());
  const YAML::Node f = YAML::LoadFile("config.yml");
  for (int t = 0; t < 4; ++t) {
    EXPECT_EQ(f["k"]["t" + std::to_string(t)].as<std::string>().size(), static_cast<size_t>(50 + t));
  }
}

}  // namespace
