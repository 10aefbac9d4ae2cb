// The bandwidth report with recording stand-ins for ip and vnstat (replaying vnstat 2.x JSON): the replies, the
// interface check, the bounds on a hung or flooding vnstat, names with shell characters, and the record's reading
// and writing rules.
#include "bandwidth/bandwidth.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "helpers/log.h"
#include "support/stand_ins.h"
#include "support/temp_dir.h"

namespace {

// The path starts at the source directory because the tests use their working directory for files
// of their own, such as test-program.log.
std::string Fixture(const std::string& name) {
  return support::ReadFile(std::string(QUORVEX_SOURCE_DIR) + "/tests/support/fixtures/micro/" + name);
}

// Builds the exact failure reply, tabs and line breaks included, for whole-string comparison. The
// message goes in without JSON escaping, so this suits only messages free of quotes, backslashes
// and control characters; other replies have to be parsed and compared by member.
std::string Failure(const std::string& message) {
  return "{\n\t\t\"cmd\": \"bandwidth\",\n\t\t\"error\": true,\n\t\t\"data\": {\n\t\t\t\"message\": \"" + message +
         "\"\n\t\t}\n\t}";
}

class BandwidthTest : public support::WorkDirTest {
 protected:
  void SetUp() override {
    // The limits are shared by the whole process, so they are saved here and put back in TearDown;
    // otherwise a shortened timeout would carry over into the next test.
    saved_ = bandwidth::GetLimits();
    logFd_ = ::open("test-program.log", O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    helpers::log::SetOutputFd(logFd_);
    standIns_.Add("ip", {.stdout_text = "2: eth0: <BROADCAST,MULTICAST,UP,LOWER_UP> mtu 1500 state UP\n"});
    standIns_.Add("vnstat", {.stdout_text = Fixture("vnstat_eth0.json")});
  }
  void TearDown() override {
    helpers::log::ResetToStderr();
    bandwidth::SetLimits(saved_);
  }
  std::string Log() const { return support::ReadFile("test-program.log"); }

  // The report, with what it printed.
  std::string Report(const std::string& name, std::string* printed = nullptr) {
    testing::internal::CaptureStdout();
    // The error text starts as "unset" so that the check below proves UpdateBandwidth cleared it.
    // That holds for failed reports as well: the failure travels in the reply, or the reply is
    // empty, and err stays empty.
    std::string err = "unset";
    std::string reply = bandwidth::UpdateBandwidth(name, err);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(err, "");
    if (printed != nullptr) {
      *printed = out;
    }
    return reply;
  }

  support::StandIns standIns_;
  bandwidth::Limits saved_;
  int logFd_ = -1;
};

TEST_F(BandwidthTest, PresentInterfaceGivesTheFilteredRecord) {
  const std::string reply = Report("eth0");
  // The success reply is indented two tabs deeper than the failure reply, and the comparison is
  // byte for byte, so a change in whitespace fails here.
  const std::string want = "{\n\t\t\t\t\"cmd\": \"bandwidth\",\n\t\t\t\t\"error\": false,\n\t\t\t\t\"data\": " +
                           Fixture("vnstat_eth0_data.json") + "\n\t\t\t}";
  EXPECT_EQ(reply, want);
  EXPECT_EQ(standIns_.Calls("ip").at(0).args, (std::vector<std::string>{"link", "show", "eth0"}));
  EXPECT_EQ(standIns_.Calls("vnstat").at(0).args, (std::vector<std::string>{"-m", "--json", "-i", "eth0"}));
  // The reply is JSON a peer can read.
  const auto parsed = nlohmann::json::parse(reply);
  EXPECT_EQ(parsed["data"]["dt"], "");
  EXPECT_FALSE(parsed["data"].contains("vnstatversion"));
}

// Runs the interface check and vnstat through their failures, and expects each one in the reply as
// well as in the log.
TEST_F(BandwidthTest, FailureReplies) {
  struct Case {
    const char* name;
    const char* iface;
    support::StandInScript ip;
    support::StandInScript vnstat;
    // Exactly one of reply and replyPrefix is set in each case. The prefix form serves messages
    // that end in parser detail, which the test leaves open.
    const char* reply;        // the whole reply (nullptr: check the prefix of the message)
    const char* replyPrefix;  // the reply's message starts with this
    const char* logged;
  };
  const std::string vnstatJSON = Fixture("vnstat_eth0.json");
  // An empty script means exit status 0 and no output. For ip that is enough to count as present,
  // so those cases go on to vnstat. In the warning case stdout alone is valid JSON, yet the report
  // fails, because text on stderr spoils what is parsed.
  const std::vector<Case> cases = {
      {"interface absent",
       "eth9",
       {.stderr_text = "Device \"eth9\" does not exist.\n", .exit_code = 1},
       {},
       "Interface eth9 does not exist. Cannot get bandwidth data.",
       nullptr,
       "Error: Interface eth9 does not exist. Cannot get bandwidth data."},
      {"vnstat without a database",
       "eth0",
       {},
       {.stderr_text = "Error: Unable to open database \"/var/lib/vnstat/vnstat.db\" for reading\n", .exit_code = 1},
       "Failed to execute command: exit status 1",
       nullptr,
       "Error: Failed to execute command: exit status 1"},
      {"warning before the JSON",
       "eth0",
       {},
       {.stdout_text = vnstatJSON, .stderr_text = "Warning: interface \"eth0\" not found in database.\n"},
       nullptr,
       "Failed to unmarshal json: ",
       "Error: Failed to unmarshal json: "},
      {"invalid JSON",
       "eth0",
       {},
       {.stdout_text = "{\"interfaces\":[{\"name\":\"eth0\",}"},
       nullptr,
       "Failed to unmarshal json: ",
       "Error: Failed to unmarshal json: "},
      {"no output at all",
       "eth0",
       {},
       {},
       "Failed to unmarshal json: unexpected end of JSON input",
       nullptr,
       "Error: Failed to unmarshal json: unexpected end of JSON input"},
      {"a member of the wrong kind",
       "eth0",
       {},
       {.stdout_text = R"({"interfaces":[{"name":7}]})"},
       nullptr,
       "Failed to unmarshal json: json: cannot unmarshal number 7 into field interfaces.name of type string",
       "Error: Failed to unmarshal json: json: cannot unmarshal number 7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    standIns_.Add("ip", c.ip);
    standIns_.Add("vnstat", c.vnstat);
    const std::string reply = Report(c.iface);
    if (c.reply != nullptr) {
      EXPECT_EQ(reply, Failure(c.reply));
    } else {
      const auto parsed = nlohmann::json::parse(reply);
      EXPECT_EQ(parsed["cmd"], "bandwidth");
      EXPECT_EQ(parsed["error"], true);
      // rfind with position 0 can match only at the start of the message, so this is a prefix
      // test.
      EXPECT_EQ(parsed["data"]["message"].get<std::string>().rfind(c.replyPrefix, 0), 0u) << reply;
    }
    EXPECT_NE(Log().find(c.logged), std::string::npos) << Log();
  }
  // No vnstat for an interface that does not exist.
  EXPECT_EQ(standIns_.Calls("vnstat").size(), cases.size() - 1);
}

TEST_F(BandwidthTest, InterfaceCheckThatCannotRunGivesAnEmptyReply) {
  // Only the stand-ins' folder on PATH, and no ip in it.
  std::filesystem::remove(standIns_.bin() / "ip");
  // PATH is copied into a string because the pointer from getenv may no longer be valid after
  // setenv. It is restored before the assertions, so a failing check does not leave the short PATH
  // behind.
  const std::string path = ::getenv("PATH");
  ::setenv("PATH", standIns_.bin().c_str(), 1);
  std::string printed;
  const std::string reply = Report("eth0", &printed);
  ::setenv("PATH", path.c_str(), 1);
  // An empty reply means that the check itself failed. It differs from an absent interface, which
  // gets a proper failure reply.
  EXPECT_EQ(reply, "");
  EXPECT_EQ(printed, "Error running command: exec: \"ip\": executable file not found in $PATH\nCommand output: \n");
  EXPECT_NE(Log().find("Error: Failed to check if interface exists: exec: \"ip\": executable file not found in $PATH"),
            std::string::npos);
  EXPECT_TRUE(standIns_.Calls("vnstat").empty());

  // An ip that fails for another reason is a check error too.
  standIns_.Add("ip", {.stderr_text = "Cannot open netlink socket: Permission denied\n", .exit_code = 2});
  // Compare the absent interface: there ip exits with 1 and says that the device does not exist.
  // Here it exits with 2 for another reason, so nothing is claimed about the interface and the
  // reply is empty.
  EXPECT_EQ(Report("eth0"), "");
}

TEST_F(BandwidthTest, EmptyNameIsAnAbsentInterface) {
  std::string printed;
  // The two spaces in the message are where the empty name was inserted. The reply uses the
  // wording for an absent interface, while the printed line names the real cause, and ip is not
  // run at all.
  EXPECT_EQ(Report("", &printed), Failure("Interface  does not exist. Cannot get bandwidth data."));
  EXPECT_EQ(printed, "Error: Interface name is empty. Cannot get bandwidth data.\n");
  EXPECT_TRUE(standIns_.Calls("ip").empty());
}

TEST_F(BandwidthTest, NameWithShellCharactersIsOneArgumentAndEscapedInTheReply) {
  // Had the name passed through a shell, one of the touch commands would have created a file in
  // the working directory, where the loop below looks. The quote and the backslash test the JSON
  // escaping of the reply.
  const std::string name = "eth0\"; touch pwned; echo $(touch pwned2) `touch pwned3` \\";
  standIns_.Add("ip", {.stderr_text = "Device does not exist.\n", .exit_code = 1});
  const std::string reply = Report(name);
  EXPECT_EQ(standIns_.Calls("ip").at(0).args, (std::vector<std::string>{"link", "show", name}));
  for (const char* f : {"pwned", "pwned2", "pwned3"}) {
    EXPECT_FALSE(std::filesystem::exists(f)) << f;
  }
  // The message is a JSON text with the name in it, whatever the name holds.
  const auto parsed = nlohmann::json::parse(reply);
  // Parsing undoes the escaping, so the message can be compared with the raw name. Failure() would
  // not do here, as it inserts its text unescaped.
  EXPECT_EQ(parsed["data"]["message"], "Interface " + name + " does not exist. Cannot get bandwidth data.");

  standIns_.Add("ip", {});
  Report(name);
  // The first report stopped at the interface check, so the first recorded vnstat call belongs to
  // the second report.
  EXPECT_EQ(standIns_.Calls("vnstat").at(0).args, (std::vector<std::string>{"-m", "--json", "-i", name}));
}

TEST_F(BandwidthTest, HungOrFloodingVnstatIsBounded) {
  // This is a copy: changing it has no effect until SetLimits is called, which is why that call
  // follows each change.
  bandwidth::Limits l = bandwidth::GetLimits();
  l.vnstatTimeout = std::chrono::seconds(2);
  bandwidth::SetLimits(l);
  standIns_.Add("vnstat", {.stdout_text = Fixture("vnstat_eth0.json"), .sleep_seconds = 600});
  EXPECT_EQ(Report("eth0"), Failure("Failed to execute command: signal: killed (time limit exceeded)"));

  // 10 MB of JSON: not read into memory, not parsed.
  std::string big = R"({"interfaces":[{"name":"eth0","alias":")" + std::string(10 << 20, 'x') + R"("}]})";
  standIns_.Add("vnstat", {.stdout_text = big});
  // The time limit is raised so that size alone decides. The text is a little over 10 << 20 =
  // 10485760 bytes, well above the 4194304 bytes (4 << 20) named in the reply.
  l.vnstatTimeout = std::chrono::seconds(60);
  bandwidth::SetLimits(l);
  EXPECT_EQ(Report("eth0"), Failure("Failed to unmarshal json: output longer than 4194304 bytes, not read"));
}

// The written form of one interface whose identity members were absent (zero values).
std::string Iface(const std::string& name, const std::string& total, const std::string& top = "null") {
  // Both total and top are inserted as raw JSON, so a caller passes them exactly as they should be
  // written; the other traffic lists are fixed at null.
  return R"({"name":")" + name +
         R"(","alias":"","created":{"date":{"year":0,"month":0,"day":0},"timestamp":0},)"
         R"("updated":{"date":{"year":0,"month":0,"day":0},"time":{"hour":0,"minute":0},"timestamp":0},)"
         R"("traffic":{"total":)" +
         total + R"(,"fiveminute":null,"hour":null,"day":null,"month":null,"year":null,"top":)" + top + "}}";
}

TEST(NetworkInfoTest, ReadingAndWritingRules) {
  const struct {
    const char* name;
    std::string in;
    std::string out;    // the written record when reading succeeds
    const char* error;  // the reading error ("" for success, nullptr for any error)
  } cases[] = {
      {"null document", "null", R"({"dt":"","interfaces":null})", ""},
      {"no interfaces", R"({"vnstatversion":"2.10","jsonversion":"2"})", R"({"dt":"","interfaces":null})", ""},
      {"empty list", R"({"interfaces":[]})", R"({"dt":"","interfaces":[]})", ""},
      {"absent members and lists, unknown ones dropped",
       R"({"interfaces":[{"name":"wlan0","extra":{"a":1},"traffic":{"total":{"rx":1}}}]})",
       R"({"dt":"","interfaces":[)" + Iface("wlan0", R"({"rx":1,"tx":null})") + "]}", ""},
      {"totals kept as received, list values canonical, texts escaped",
       "{\"interfaces\":[{\"traffic\":{\"total\":{\"rx\": 123456789012345678901234567890 , \"tx\": "
       "{ \"b\" : 1.50, \"a\" : \"<x y>\" }},\"top\":[{\"z\":1.50,\"a\":\"&\"}]}}]}",
       R"({"dt":"","interfaces":[)" +
           Iface("", R"({"rx":123456789012345678901234567890,"tx":{"b":1.50,"a":"\u003cx y\u003e"}})",
                 R"([{"a":"\u0026","z":1.5}])") +
           "]}",
       ""},
      {"a dt from the source is kept", R"({"dt":"x","interfaces":null})", R"({"dt":"x","interfaces":null})", ""},
      {"member names in another case", R"({"Interfaces":[{"NAME":"eth1"}]})",
       R"({"dt":"","interfaces":[)" + Iface("eth1", R"({"rx":null,"tx":null})") + "]}", ""},
      {"top level of the wrong kind", "[1,2]", "", "json: cannot unmarshal array into value of type NetworkInfo"},
      {"year as a real", R"({"interfaces":[{"created":{"date":{"year":2024.5}}}]})", "",
       "json: cannot unmarshal number 2024.5 into field interfaces.created.date.year of type int64"},
      {"a list that is an object", R"({"interfaces":[{"traffic":{"day":{}}}]})", "",
       "json: cannot unmarshal object into field interfaces.traffic.day of type list"},
      {"interfaces as text", R"({"interfaces":"eth0"})", "",
       "json: cannot unmarshal string into field interfaces of type list"},
      {"trailing text", R"({"interfaces":[]} Warning)", "", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    models::NetworkInfo info;
    const std::string err = bandwidth::DecodeNetworkInfo(c.in, info);
    // The null test has to come first, since a null error must not be dereferenced. Null accepts
    // any error text, an empty string expects success, and other values must match exactly.
    if (c.error == nullptr || *c.error != '\0') {
      EXPECT_NE(err, "");
      if (c.error != nullptr) {
        EXPECT_EQ(err, c.error);
      }
      // After a reading error the record is not looked at, so these cases say nothing about what
      // info holds then.
      continue;
    }
    ASSERT_EQ(err, "");
    std::string out;
    std::string encodeErr;
    ASSERT_TRUE(bandwidth::EncodeNetworkInfo(info, out, encodeErr)) << encodeErr;
    EXPECT_EQ(out, c.out);
  }
}

}  // namespace
