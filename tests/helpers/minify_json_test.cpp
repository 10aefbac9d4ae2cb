// MinifyJSONFile and the snake-case conversion on real files in a temporary working folder.
#include "helpers/minify_json.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/temp_dir.h"

namespace {

using nlohmann::json;
using support::ReadFile;
using support::WriteFile;

// Checks the conversion of JSON keys to snake case, first on single keys and whole documents in
// memory, then through MinifyJSONFile, which reads one file and writes compact JSON to another or
// back to the same one. It returns an empty string on success and an error text otherwise. The
// file tests compare exact bytes, and also look at modes, links and inodes to see how the output
// was put in place.
TEST(SnakeCase, Keys) {
  // An underscore goes before each capital except at the start, even next to an existing one, so
  // "M_ID" becomes "m__i_d". A key that is just "id" in any case is the exception: "iD" gives
  // "id", not "i_d". The accented literal is split because \xa9 would otherwise take the B and a
  // of "Bar" as further hex digits.
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"InputVoltage", "input_voltage"},
      {"CPUTemperature", "c_p_u_temperature"},
      {"cpu_temp", "cpu_temp"},
      {"Id", "id"},
      {"ID", "id"},
      {"id", "id"},
      {"iD", "id"},
      {"M_ID", "m__i_d"},
      {"DayOfMonth", "day_of_month"},
      {"IDs", "i_ds"},
      {"A", "a"},
      {"", ""},
      {"caf\xc3\xa9"
       "Bar",
       "caf\xc3\xa9_bar"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(helpers::toSnakeCase(c.in), c.want) << c.in;
  }
}

TEST(SnakeCase, ConvertsKeysAtEveryLevelAndLeavesValues) {
  const json in = json::parse(R"([{"OuterKey":{"InnerKey":[{"DeepKey":"KeepThisValue"}]},"n":1}, "TopText", 2])");
  EXPECT_EQ(helpers::convertKeysToSnakeCase(in),
            json::parse(R"([{"outer_key":{"inner_key":[{"deep_key":"KeepThisValue"}]},"n":1}, "TopText", 2])"));
  // "ID" and "id" clash: the key last in byte order ("id") wins, every time.
  EXPECT_EQ(helpers::convertKeysToSnakeCase(json::parse(R"({"ID":1,"id":2})")), json::parse(R"({"id":2})"));
}

class MinifyJSONFileTest : public support::WorkDirTest {};

TEST_F(MinifyJSONFileTest, RewritesCompactWithSnakeCaseKeysInByteOrder) {
  const struct {
    const char* name;
    std::string in;
    std::string want;
  } cases[] = {
      {"list", R"([ {"InputVoltage": 220.0} ])", R"([{"input_voltage":220}])"},
      {"one object becomes a list", "{\n  \"Alarm\": 1,\n  \"BatFail\": 0\n}\n", R"([{"alarm":1,"bat_fail":0}])"},
      {"numbers in shortest form", R"([1.50, 2.0, 1e2, 12345678901234567890, 0.0000001])",
       R"([1.5,2,100,12345678901234567000,1e-7])"},
      {"keys in byte order after conversion", R"([{"b":1,"Zed":2,"a":{"YB":3,"ya":4}}])",
       R"([{"a":{"y_b":3,"ya":4},"b":1,"zed":2}])"},
      {"texts re-escaped", R"(["a<b>&c", "\u00e9\/", "line\u2028"])",
       "[\"a\\u003cb\\u003e\\u0026c\",\"\xc3\xa9/\",\"line\\u2028\"]"},
      {"bytes that are not UTF-8", "[\"a\xff\"]", "[\"a\xef\xbf\xbd\"]"},
      {"text after the first list is ignored", "[1] trailing", "[1]"},
      {"empty list", "[]", "[]"},
      {"null stays null", "null", "null"},
  };
  for (const auto& c : cases) {
    WriteFile("in.json", c.in);
    ASSERT_EQ(helpers::MinifyJSONFile("in.json", "out.json"), "") << c.name;
    EXPECT_EQ(ReadFile("out.json"), c.want) << c.name;
    // With separate paths the input must stay byte for byte as it was.
    EXPECT_EQ(ReadFile("in.json"), c.in) << c.name;
  }
}

// The input has to be read in full before the output is touched, or writing to the same path would
// destroy the data.
TEST_F(MinifyJSONFileTest, SameFileAsInputAndOutput) {
  WriteFile("day.json", "[\n    {\n        \"DayOfMonth\": 3.0\n    }\n]");
  ASSERT_EQ(helpers::MinifyJSONFile("day.json", "day.json"), "");
  EXPECT_EQ(ReadFile("day.json"), R"([{"day_of_month":3}])");
}

TEST_F(MinifyJSONFileTest, NewOutputGets0644AndAnExistingOneKeepsItsModeAndNoTemporaryIsLeft) {
  // A fixed umask makes the 0644 expected of a new file independent of the environment.
  const mode_t old = ::umask(022);
  WriteFile("in.json", "[1]");
  ASSERT_EQ(helpers::MinifyJSONFile("in.json", "new.json"), "");
  WriteFile("kept.json", "old");
  ASSERT_EQ(::chmod("kept.json", 0600), 0);
  ASSERT_EQ(helpers::MinifyJSONFile("in.json", "kept.json"), "");
  ::umask(old);

  struct stat st {};
  ASSERT_EQ(::stat("new.json", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(::stat("kept.json", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(ReadFile("kept.json"), "[1]");
  // The test's folder holds just the files made here, so a leftover temporary would be a fourth
  // entry.
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(".")) {
    ++entries;
  }
  EXPECT_EQ(entries, 3u) << "only in.json, new.json and kept.json";
}

TEST_F(MinifyJSONFileTest, WritesThroughASymbolicLink) {
  WriteFile("real.json", "old");
  std::filesystem::create_symlink("real.json", "link.json");
  WriteFile("in.json", R"({"A":1})");
  ASSERT_EQ(helpers::MinifyJSONFile("in.json", "link.json"), "");
  // Replacing the path itself would turn the link into a regular file and leave real.json with its
  // old text.
  EXPECT_TRUE(std::filesystem::is_symlink("link.json"));
  EXPECT_EQ(ReadFile("real.json"), R"([{"a":1}])");
}

// Bad input gives the error text and leaves the file exactly as it was (content and modification time).
TEST_F(MinifyJSONFileTest, BadInputIsRefusedAndTheFileLeftUntouched) {
  // Balanced brackets make this well-formed JSON, so only the depth limit can refuse it.
  const std::string deep = std::string(10000, '[') + std::string(10000, ']');
  const struct {
    const char* name;
    std::string content;
    // Only the start of the message is compared, which leaves the parser's further detail free to
    // vary.
    std::string wantPrefix;
  } cases[] = {
      {"empty", "", "error parsing JSON content: unexpected end of JSON input"},
      {"truncated", R"([{"InputVoltage": 220.0}, {"Alarm": )",
       "error parsing JSON content: unexpected end of JSON input"},
      {"not JSON", "hello", "error parsing JSON content: parse error"},
      {"object with text after it", R"({"a":1} x)", "error parsing JSON content: parse error"},
      {"a text, not a list or object", R"("just text")",
       "error parsing JSON content: cannot unmarshal string into an object"},
      {"10,000 levels of nesting", deep, "error parsing JSON content: exceeded max depth"},
      {"real out of range", "[1e999]", "error parsing JSON content: number overflow"},
  };
  for (const auto& c : cases) {
    WriteFile("log.json", c.content);
    struct stat before {};
    ASSERT_EQ(::stat("log.json", &before), 0);
    const std::string err = helpers::MinifyJSONFile("log.json", "log.json");
    EXPECT_EQ(err.rfind(c.wantPrefix, 0), 0u) << c.name << ": " << err;
    struct stat after {};
    ASSERT_EQ(::stat("log.json", &after), 0);
    EXPECT_EQ(ReadFile("log.json"), c.content) << c.name;
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec) << c.name;
    // A new inode would reveal a file replaced by another, even one with the same content.
    EXPECT_EQ(after.st_ino, before.st_ino) << c.name;
  }
}

TEST_F(MinifyJSONFileTest, OversizedInputIsRefusedBeforeReading) {
  // 50 MB of valid JSON: refused by size, the file left as it is.
  {
    // 50 blocks of 1 MiB of records, each block ending in a comma, and a last record to close the list.
    std::string block;
    const std::string element = R"({"InputVoltage":"220.0","Alarm":0},)";
    // Each element is 35 bytes, so a block stops at 29959 of them, 1048565 bytes, just under 1
    // MiB. Fifty blocks come to about three times the 16777216-byte limit.
    while (block.size() + element.size() <= (1u << 20)) {
      block += element;
    }
    std::ofstream out("big.json", std::ios::binary);
    out << '[';
    for (int i = 0; i < 50; ++i) {
      out << block;
    }
    out << R"({"Alarm":1}])";
  }
  // The stream's scope has ended by now, so everything is flushed and the size is final.
  const auto size = std::filesystem::file_size("big.json");
  EXPECT_EQ(helpers::MinifyJSONFile("big.json", "big.json"),
            "error reading JSON file: big.json is larger than 16777216 bytes");
  EXPECT_EQ(std::filesystem::file_size("big.json"), size);
}

TEST_F(MinifyJSONFileTest, ReadAndWriteFailures) {
  EXPECT_EQ(helpers::MinifyJSONFile("missing.json", "out.json"),
            "error reading JSON file: open missing.json: no such file or directory");
  EXPECT_FALSE(std::filesystem::exists("out.json"));

  // On Linux a directory can be opened for reading and fails only at the read, hence "read" in
  // this message where the missing file has "open".
  std::filesystem::create_directory("dir.json");
  EXPECT_EQ(helpers::MinifyJSONFile("dir.json", "out.json"), "error reading JSON file: read dir.json: is a directory");

  // The input is valid, so the error can come only from the output side, as its different opening
  // words show.
  WriteFile("in.json", "[1]");
  EXPECT_EQ(helpers::MinifyJSONFile("in.json", "no/such/dir/out.json"),
            "error writing minified JSON to file: open no/such/dir/out.json: no such file or directory");
}

}  // namespace
