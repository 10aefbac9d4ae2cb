// The JSON logs on real files: the stored form, in-place appends, refusal of damaged files, the per-file lock,
// EmptyFile and removeFileLog.
#include "handler/json_log.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <limits>
#include <thread>
#include <vector>

#include "encoding/json_writer.h"
#include "helpers/minify_json.h"
#include "models/record_json.h"
#include "support/temp_dir.h"

namespace {

using nlohmann::json;
using support::ReadFile;
using support::WriteFile;

// A bare name, so it resolves against the current directory, like the other names these tests use.
constexpr const char* kUps = "new_ups_log.json";

class JsonLogTest : public support::WorkDirTest {
 protected:
  // POSIX zone strings count hours west of Greenwich, so WIB-7 means UTC+7. The expected "+07:00"
  // stamps depend on it, and tzset makes the C library reread the variable.
  void SetUp() override {
    ::setenv("TZ", "WIB-7", 1);
    ::tzset();
  }
  // The zone belongs to the whole process, so it is dropped here to keep it out of later tests.
  void TearDown() override {
    ::unsetenv("TZ");
    ::tzset();
  }

  // The same n gives the same record every time, so a test can append upsRecord(1) and later
  // rebuild its expected text without having kept it. The time, Q1, the alarm and the battery
  // percentage follow n, which keeps neighbouring records distinct.
  static models::UPSDataInfo upsRecord(int n) {
    models::UPSDataInfo u;
    u.Dt = models::Time::At(std::chrono::system_clock::time_point(std::chrono::seconds(1714668652 + n)) +
                            std::chrono::microseconds(41736));
    u.Q1 = "(220.0 <" + std::to_string(n) + "> & 13.6";
    u.F = "#220.0 003 12.00 50.0";
    u.AlarmGeneral = n % 2;
    // The byte ff cannot occur in UTF-8. The stored record must carry the replacement character,
    // bytes ef bf bd, in its place.
    u.Model = "bad byte \xff here";
    u.Stream.BatteryPercentage = n;
    u.Stream.InputVoltage = "220.0";
    return u;
  }

  // This is the record's text before normalisation. It goes into fullRewriteForm, whose parser
  // throws on bad UTF-8, so the writer must already have replaced the bad byte here.
  static std::string recordText(const models::UPSDataInfo& u) {
    encoding::JsonWriter w;
    models::WriteUPSDataInfo(w, u, models::MemberOrder::Record);
    return w.str();
  }

  // What the whole-file rewrite makes of these records: the array indented with four blanks, then minified in
  // place. Appending in place must leave exactly these bytes.
  static std::string fullRewriteForm(const std::vector<std::string>& records) {
    // An explicit array, because a default json value is null and would be dumped as such if there
    // were no records.
    json arr = json::array();
    for (const auto& r : records) {
      arr.push_back(json::parse(r));
    }
    // Input and output are the same file on purpose, so that the in-place path of the minifier is
    // the one that produces the reference.
    WriteFile("reference.json", arr.dump(4));
    EXPECT_EQ(helpers::MinifyJSONFile("reference.json", "reference.json"), "");
    return ReadFile("reference.json");
  }

  // The parser throws on malformed text, so a damaged log fails the calling test here.
  static json readArray(const std::string& name) { return json::parse(ReadFile(name)); }
};

// The first append creates the file and the later ones extend it. Three kinds of input go into one
// array: a UPS record, a controller record and ready-made JSON text.
TEST_F(JsonLogTest, AppendsGiveExactlyTheFullRewriteForm) {
  models::MainControllerData ctl;
  ctl.SiteID = 123.5;
  ctl.CPUTemperature = "45 C";
  encoding::JsonWriter cw;
  models::WriteMainControllerData(cw, ctl, models::MemberOrder::Record);
  // Each part needs normalising: keys to rename and sort, trailing zeros to drop, a character to
  // escape, and an integer too long for a double to hold exactly.
  const std::string raw = R"({"InputVoltage":220.0,"Big":12345678901234567891,"Nested":{"B":[1.50,2.0,"<"]}})";

  std::vector<std::string> appended;
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(handler::AppendDataToFileAllLog(kUps, upsRecord(i)), "");
    appended.push_back(recordText(upsRecord(i)));
    // Compared after every append, so a wrong byte is reported at the append that wrote it and not
    // at the end of the run.
    ASSERT_EQ(ReadFile(kUps), fullRewriteForm(appended)) << "after UPS record " << i;
  }
  ASSERT_EQ(handler::AppendDataToFileAllLog(kUps, ctl), "");
  appended.push_back(cw.str());
  ASSERT_EQ(handler::AppendDataToFileAllLog(kUps, std::string_view(raw)), "");
  appended.push_back(raw);
  EXPECT_EQ(ReadFile(kUps), fullRewriteForm(appended));
  // Written out by hand so that the expectation does not rest on the minifier alone. InputVoltage
  // becomes input_voltage and sorts after big, 1.50 becomes 1.5, and the long integer keeps the 17
  // significant digits of a double, followed by zeros.
  EXPECT_NE(ReadFile(kUps).find(R"({"big":12345678901234567000,"input_voltage":220,"nested":{"b":[1.5,2,"\u003c"]}})"),
            std::string::npos);
}

TEST_F(JsonLogTest, StoredFormIsACompactAlphabeticalArrayOlderRecordsFirst) {
  ASSERT_EQ(handler::AppendDataToFileAllLog(kUps, upsRecord(1)), "");
  const std::string one = ReadFile(kUps);
  // rfind with position 0 is a prefix test. The stamp comes from n = 1: second 1714668653 is
  // 16:50:53 UTC, which is 23:50:53 at UTC+7, and the 41736 microseconds are padded to six digits.
  EXPECT_EQ(one.rfind(R"([{"alarm":1,"bat_fail":0,"beep_on":0,"bypass":0,"dt":"2024-05-02T23:50:53.041736+07:00",)", 0),
            0u);
  EXPECT_EQ(one.find_first_of("\n\t"), std::string::npos);
  EXPECT_EQ(one.find("\": "), std::string::npos);
  ASSERT_EQ(handler::AppendDataToFileAllLog(kUps, upsRecord(2)), "");
  const json arr = readArray(kUps);
  ASSERT_EQ(arr.size(), 2u);
  EXPECT_EQ(arr[0]["stream"]["bat_percent"], 1);
  EXPECT_EQ(arr[1]["stream"]["bat_percent"], 2);
  EXPECT_EQ(arr[1]["model"], "bad byte \xef\xbf\xbd here");
}

TEST_F(JsonLogTest, NewFileIsCreatedWith0644) {
  // The mask is fixed so that the resulting mode does not depend on the environment the tests are
  // started from.
  const mode_t old = ::umask(022);
  ASSERT_EQ(handler::AppendDataToFileAllLog(kUps, upsRecord(1)), "");
  ::umask(old);
  struct stat st {};
  ASSERT_EQ(::stat(kUps, &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

// A file that is not one well-formed array is refused and left exactly as it was, whatever the record.
TEST_F(JsonLogTest, DamagedFilesAreRefusedAndLeftUnchanged) {
  const struct {
    const char* name;
    std::string content;
    std::string cause;  // the exact cause, or "" for a syntax error described by the reader
  } cases[] = {
      {"not JSON", "hello", ""},
      {"truncated", R"([{"alarm":0},{"alarm")", "unexpected end of JSON input"},
      {"an object", R"({"alarm":0})", "cannot unmarshal object into an array"},
      {"a text", R"("text")", "cannot unmarshal string into an array"},
      {"text after the array", R"([{"alarm":0}] x)", ""},
      {"blanks only", " \n", "unexpected end of JSON input"},
      {"10,000 levels of nesting", std::string(10000, '[') + std::string(10000, ']'), "exceeded max depth"},
  };
  // All cases reuse one file name, so each refusal must come from the content just written and not
  // from what an earlier case left in memory.
  for (const auto& c : cases) {
    WriteFile(kUps, c.content);
    const std::string prefix = std::string("error decoding JSON from file ") + kUps + ": ";
    const std::string err = handler::AppendDataToFileAllLog(kUps, upsRecord(1));
    ASSERT_EQ(err.rfind(prefix, 0), 0u) << c.name << ": " << err;
    if (c.cause.empty()) {
      EXPECT_NE(err.find("syntax error"), std::string::npos) << c.name << ": " << err;
    } else {
      // With the prefix confirmed above, the remainder of the message is the cause and nothing
      // else.
      EXPECT_EQ(err.substr(prefix.size()), c.cause) << c.name;
    }
    EXPECT_EQ(ReadFile(kUps), c.content) << c.name;
    // Decoding comes before encoding: a record that cannot be encoded still reports the damaged file.
    models::MainControllerData bad;
    // NaN has no JSON form. On an intact file this record gives "error encoding JSON data", so
    // getting the decoding prefix here proves the order of the two steps.
    bad.SiteID = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(handler::AppendDataToFileAllLog(kUps, bad).rfind(prefix, 0), 0u) << c.name;
  }
}

// The first append has to normalise what is already there as well as add its record. null and both
// spellings of the empty array count as holding no records, so only the new one remains.
TEST_F(JsonLogTest, ValidFilesInAnotherFormAreRewrittenOnceInTheStoredForm) {
  const std::string record = recordText(upsRecord(5));
  const struct {
    const char* name;
    std::string content;
    // Given as JSON texts for fullRewriteForm. The case with bad UTF-8 lists the replacement
    // character, since the reference parser would throw on the raw byte.
    std::vector<std::string> before;  // the records the content holds
  } cases[] = {
      {"indented",
       "[\n    {\n        \"Alarm\": 1.0,\n        \"InputVoltage\": \"220\"\n    }\n]\n",
       {R"({"Alarm":1.0,"InputVoltage":"220"})"}},
      {"empty array with a blank", "[ ]", {}},
      {"empty array", "[]", {}},
      {"null", "null", {}},
      {"bytes that are not UTF-8", "[\"a\xff\"]", {"\"a\xef\xbf\xbd\""}},
  };
  for (const auto& c : cases) {
    WriteFile(kUps, c.content);
    ASSERT_EQ(handler::AppendDataToFileAllLog(kUps, upsRecord(5)), "") << c.name;
    std::vector<std::string> all = c.before;
    all.push_back(record);
    EXPECT_EQ(ReadFile(kUps), fullRewriteForm(all)) << c.name;
    // And the next append goes in place onto the stored form.
    ASSERT_EQ(handler::AppendDataToFileAllLog(kUps, upsRecord(6)), "") << c.name;
    // A second record shows that the rewritten file is a proper base for further appends, with no
    // comma or bracket out of place.
    all.push_back(recordText(upsRecord(6)));
    EXPECT_EQ(ReadFile(kUps), fullRewriteForm(all)) << c.name;
  }
}

TEST_F(JsonLogTest, AFileChangedBehindOurBackIsCheckedAgain) {
  // Two successful appends come first, so the file is in the stored form and known to the log code
  // before it is altered from outside.
  ASSERT_EQ(handler::AppendDataToFileAllLog(kUps, upsRecord(1)), "");
  ASSERT_EQ(handler::AppendDataToFileAllLog(kUps, upsRecord(2)), "");

  // Same size, last byte damaged.
  std::string content = ReadFile(kUps);
  // Only the closing bracket changes, so the size stays equal and a check of the length alone
  // would miss the damage.
  content.back() = '}';
  WriteFile(kUps, content);
  EXPECT_EQ(handler::AppendDataToFileAllLog(kUps, upsRecord(3)).rfind("error decoding JSON from file", 0), 0u);
  EXPECT_EQ(ReadFile(kUps), content);

  // Cut in the middle of a record.
  content.back() = ']';
  WriteFile(kUps, content.substr(0, content.size() / 2));
  EXPECT_EQ(handler::AppendDataToFileAllLog(kUps, upsRecord(3)).rfind("error decoding JSON from file", 0), 0u);

  // Emptied or removed by the upload job: the next append starts a new array.
  WriteFile(kUps, content);
  // The content is valid again, and the append succeeds: the two refusals before it leave nothing
  // behind that blocks the file.
  ASSERT_EQ(handler::AppendDataToFileAllLog(kUps, upsRecord(3)), "");
  testing::internal::CaptureStdout();
  // EmptyFile prints a message, which is captured only to keep it out of the test output.
  ASSERT_EQ(handler::EmptyFile(kUps), "");
  testing::internal::GetCapturedStdout();
  ASSERT_EQ(handler::AppendDataToFileAllLog(kUps, upsRecord(4)), "");
  // A file of zero bytes starts a new array, unlike one holding only blanks, which is refused as
  // damaged.
  EXPECT_EQ(ReadFile(kUps), fullRewriteForm({recordText(upsRecord(4))}));
  ASSERT_EQ(handler::removeFileLog(kUps), "");
  ASSERT_EQ(handler::AppendDataToFileAllLog(kUps, upsRecord(5)), "");
  EXPECT_EQ(ReadFile(kUps), fullRewriteForm({recordText(upsRecord(5))}));

  // Replaced by another file of the same size.
  const std::string now = ReadFile(kUps);
  // Removing first makes the next write create a new file instead of truncating the old one. The
  // blanks match the old length exactly.
  std::filesystem::remove(kUps);
  WriteFile(kUps, std::string(now.size(), ' '));
  EXPECT_EQ(handler::AppendDataToFileAllLog(kUps, upsRecord(6)),
            std::string("error decoding JSON from file ") + kUps + ": unexpected end of JSON input");
}

// The append writes the record and two bytes and reads almost nothing, however long the file is. Counted by the
// kernel's per-thread I/O accounting, which sees every read and write system call of this thread.
TEST_F(JsonLogTest, AnAppendWritesAboutOneRecordWhateverTheFileSize) {
  struct Io {
    // Minus one means that the counter was not found, which a real count can never be.
    long long rchar = -1;
    long long wchar = -1;
  };
  auto io = [] {
    Io r;
    std::ifstream in("/proc/thread-self/io");
    std::string key;
    long long value = 0;
    // Each line is a name with its colon, then a number, so reading by words yields the pairs
    // directly.
    while (in >> key >> value) {
      if (key == "rchar:") {
        r.rchar = value;
      } else if (key == "wchar:") {
        r.wchar = value;
      }
    }
    return r;
  };
  if (io().wchar < 0) {
    GTEST_SKIP() << "no per-thread I/O accounting on this kernel";
  }
  // A record takes more than 80 bytes, so 500 of them make over 40,000. That is far above the 4096
  // bytes allowed below, and reading the file again could not go unnoticed.
  for (int i = 0; i < 500; ++i) {
    ASSERT_EQ(handler::AppendDataToFileAllLog(kUps, upsRecord(i)), "");
  }
  const auto fileSize = std::filesystem::file_size(kUps);
  const Io before = io();
  ASSERT_EQ(handler::AppendDataToFileAllLog(kUps, upsRecord(500)), "");
  const Io after = io();
  const auto grown = std::filesystem::file_size(kUps) - fileSize;
  // The write starts on the old closing bracket, so one written byte replaces an existing one. For
  // a record of 100 bytes the file grows by 101, with the comma, and 102 bytes are written, with
  // the new bracket.
  EXPECT_EQ(after.wchar - before.wchar, static_cast<long long>(grown + 1)) << "the record, its comma and the bracket";
  // The allowance is needed because reading the counters for the first snapshot is itself counted
  // in the second.
  EXPECT_LT(after.rchar - before.rchar, 4096) << "the " << fileSize << "-byte file must not be read again";
}

TEST_F(JsonLogTest, ConcurrentAppendsAllLand) {
  constexpr int kThreads = 4;
  constexpr int kEach = 50;
  std::vector<std::jthread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while the threads run.
    threads.emplace_back([t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string rec = R"({"t":)" + std::to_string(t) + R"(,"i":)" + std::to_string(i) + "}";
        // Odd threads write a.json and even ones ./b.json, so each file has two competing writers.
        EXPECT_EQ(handler::AppendDataToFileAllLog(t % 2 ? "a.json" : "./b.json", std::string_view(rec)), "");
      }
    });
  }
  // Destroying a jthread joins it, so all appends have finished before the files are read.
  threads.clear();
  for (const char* name : {"a.json", "b.json"}) {
    const json arr = readArray(name);
    ASSERT_EQ(arr.size(), static_cast<size_t>(kThreads / 2 * kEach)) << name;
    // One counter for each writer. The two writers may interleave freely, but the numbers of
    // either one must rise from 0 without a gap or a repeat.
    std::vector<int> next(kThreads, 0);
    for (const auto& r : arr) {
      const int t = r["t"].get<int>();
      EXPECT_EQ(r["i"].get<int>(), next[t]++) << "each writer's records in its order";
    }
  }
}

TEST_F(JsonLogTest, TheFileLockHoldsAppendsBack) {
  // The addresses are compared: two spellings of one path must share a mutex, or two callers could
  // write the same file at once. Different files get different ones.
  EXPECT_EQ(&handler::JsonLogMutex(kUps), &handler::JsonLogMutex(std::string("./") + kUps));
  EXPECT_NE(&handler::JsonLogMutex(kUps), &handler::JsonLogMutex("micro_controller_log.json"));

  std::atomic<bool> done{false};
  // Declared outside the block so that the lock is released before the thread is joined. Joining
  // while the lock is held would wait forever.
  std::jthread appender;
  {
    std::lock_guard hold(handler::JsonLogMutex(kUps));
    appender = std::jthread([&] {
      EXPECT_EQ(handler::AppendDataToFileAllLog(kUps, upsRecord(1)), "");
      done = true;
    });
    // Time enough for an append that ignored the lock to finish. A thread that starts late cannot
    // make the check fail wrongly.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(done) << "an append must wait while the upload job holds the file";
    // The lock is taken before the file is opened, so a waiting append has not even created it.
    EXPECT_FALSE(std::filesystem::exists(kUps));
  }
  appender.join();
  EXPECT_TRUE(done);
  EXPECT_EQ(readArray(kUps).size(), 1u);
}

TEST_F(JsonLogTest, OpenEncodeAndWriteFailures) {
  std::filesystem::create_directory("dir.json");
  EXPECT_EQ(handler::AppendDataToFileAllLog("dir.json", upsRecord(1)),
            "error opening file dir.json: open dir.json: is a directory");

  ASSERT_EQ(handler::AppendDataToFileAllLog(kUps, upsRecord(1)), "");
  const std::string before = ReadFile(kUps);
  models::MainControllerData bad;
  bad.SiteID = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(handler::AppendDataToFileAllLog(kUps, bad), "error encoding JSON data: unsupported value: NaN");
  // Text passed as a ready-made record is checked too. A truncated one is reported as an encoding
  // error, which tells it apart from a damaged file.
  EXPECT_EQ(handler::AppendDataToFileAllLog(kUps, std::string_view(R"({"a":)")),
            "error encoding JSON data: unexpected end of JSON input");
  EXPECT_EQ(ReadFile(kUps), before);
  // The failed appends must not disturb the next one, whose record follows the first directly.
  ASSERT_EQ(handler::AppendDataToFileAllLog(kUps, upsRecord(2)), "");
  EXPECT_EQ(ReadFile(kUps), fullRewriteForm({recordText(upsRecord(1)), recordText(upsRecord(2))}));
}

// A write that stops half way (here the file-size limit; on the board a full card) leaves the file as it was,
// and the next append works.
TEST_F(JsonLogTest, AWriteThatStopsHalfWayIsUndone) {
  ASSERT_EQ(handler::AppendDataToFileAllLog(kUps, upsRecord(1)), "");
  const std::string before = ReadFile(kUps);

  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // Exceeding the limit raises SIGXFSZ, which ends the process by default. When it is ignored, the
  // write fails with an error the code can report.
  auto* oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  // Room for 40 more bytes is less than one record, so part of the append reaches the file before
  // the write is stopped.
  small.rlim_cur = before.size() + 40;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The result is only stored here. The limit covers the whole process, so it is lifted before the
  // checks below, which write the reference file.
  const std::string err = handler::AppendDataToFileAllLog(kUps, upsRecord(2));
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, oldHandler);

  EXPECT_EQ(err, std::string("error writing JSON data to file ") + kUps + ": write " + kUps + ": file too large");
  EXPECT_EQ(ReadFile(kUps), before);
  ASSERT_EQ(handler::AppendDataToFileAllLog(kUps, upsRecord(3)), "");
  EXPECT_EQ(ReadFile(kUps), fullRewriteForm({recordText(upsRecord(1)), recordText(upsRecord(3))}));
}

// Beyond the size a full rewrite may take, a valid file in another form is appended to in place as it stands,
// and a damaged one is still refused.
TEST_F(JsonLogTest, LargeFilesAreCheckedWithoutReadingThemWhole) {
  const std::string element = R"({"InputVoltage": "220.0", "Alarm": 0}, )";
  std::string block;
  // An element is 39 bytes, so 26,886 of them fit and the block ends 22 bytes short of 1 MiB.
  while (block.size() + element.size() <= (1u << 20)) {
    block += element;
  }
  auto writeBig = [&](const std::string& tail) {
    std::ofstream out(kUps, std::ios::binary | std::ios::trunc);
    out << "[ ";
    // The comparison includes the limit, giving one block more than its whole mebibytes. That
    // makes up for the 22 bytes each block lacks.
    for (size_t i = 0; i <= helpers::kMaxMinifyInput >> 20; ++i) {
      out << block;
    }
    out << tail;
  };
  // The blocks end in a comma, so the tail has to supply the last element. The stray x is the only
  // damage and stands at the very end.
  writeBig(R"({"Alarm": 1} ] x)");
  const auto size = std::filesystem::file_size(kUps);
  EXPECT_EQ(handler::AppendDataToFileAllLog(kUps, upsRecord(1)).rfind("error decoding JSON from file", 0), 0u);
  EXPECT_EQ(std::filesystem::file_size(kUps), size);

  writeBig("{\"Alarm\": 1} ]\n\n");
  ASSERT_EQ(handler::AppendDataToFileAllLog(kUps, upsRecord(1)), "");
  ASSERT_EQ(handler::AppendDataToFileAllLog(kUps, upsRecord(2)), "");
  const std::string content = ReadFile(kUps);
  // The old bracket and the line breaks after it give way to the comma, while the blank before the
  // bracket stays. Old elements keep their spelling, new records have the stored form, and
  // substr(1) drops the opening bracket of the reference.
  const std::string want =
      R"({"Alarm": 1} ,)" + fullRewriteForm({recordText(upsRecord(1)), recordText(upsRecord(2))}).substr(1);
  EXPECT_EQ(content.substr(content.size() - want.size()), want);
}

TEST_F(JsonLogTest, EmptyFile) {
  // Emptying does not create a missing file, it reports it.
  EXPECT_EQ(handler::EmptyFile("missing.json"), "open missing.json: no such file or directory");
  EXPECT_FALSE(std::filesystem::exists("missing.json"));

  WriteFile("new_test_ups_log.json", R"([{"alarm":0}])");
  testing::internal::CaptureStdout();
  EXPECT_EQ(handler::EmptyFile("new_test_ups_log.json"), "");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "File new_test_ups_log.json has been emptied.\n");
  EXPECT_EQ(std::filesystem::file_size("new_test_ups_log.json"), 0u);
}

TEST_F(JsonLogTest, RemoveFileLog) {
  // A file that is already gone counts as removed, whereas EmptyFile reports an error for it.
  EXPECT_EQ(handler::removeFileLog("missing.json"), "");
  WriteFile(kUps, "[]");
  EXPECT_EQ(handler::removeFileLog(kUps), "");
  EXPECT_FALSE(std::filesystem::exists(kUps));
  std::filesystem::create_directories("dir.json/inner");
  // A folder is refused with an error, and what it contains stays.
  EXPECT_EQ(handler::removeFileLog("dir.json"), "remove dir.json: is a directory");
  EXPECT_TRUE(std::filesystem::exists("dir.json/inner"));
}

}  // namespace
