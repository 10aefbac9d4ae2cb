// The task command dispatcher: each word with its reply topic and QoS, the seams to other packages, bad
// arguments, and the file utilities (tail, checkLog, listMediaFiles, isValidMediaFile).
#include "pack_nvr/dispatcher.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "helpers/log.h"
#include "models/global_var.h"
#include "pack_nvr/local_files.h"
#include "pack_nvr/seams.h"
#include "setting/config.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"
#include "varmq/seams.h"
#include "varmq/var.h"

namespace {

using namespace std::chrono_literals;

// Payload is an owned copy, because Publish gets a string_view whose bytes need not outlive the
// call.
struct Sent {
  std::string topic;
  std::string payload;
  int qos;
};

// Keeps messages in publish order. The timeout is ignored and a default-constructed outcome is
// returned, so nothing here exercises a publisher that reports trouble.
class RecordingPublisher : public varmq::Publisher {
 public:
  varmq::PublishOutcome Publish(const std::string& topic, std::string_view payload, int qos,
                                std::chrono::milliseconds) override {
    std::lock_guard lock(mu);
    sent.push_back({topic, std::string(payload), qos});
    return {};
  }
  // Returns a copy taken under the lock, so a caller's result does not change while later messages
  // arrive. Tests that call pub->sent.clear() bypass the lock, so they must do it only between
  // commands.
  std::vector<Sent> All() {
    std::lock_guard lock(mu);
    return sent;
  }
  std::mutex mu;
  std::vector<Sent> sent;
};

// Records every call the dispatcher makes into other packages.
struct Calls {
  std::vector<std::string> ups;
  int scheduler = 0;
  std::vector<std::string> customLogs;
  std::vector<std::string> bandwidth;
  std::vector<std::string> nvr;  // "word|text|publish"
};

// Records what the dispatcher hands to other packages instead of running it.
class RecordingTargets : public pack_nvr::CommandTargets {
 public:
  // Holds a reference, not a copy: the Calls object must outlive this target. DispatcherTest owns
  // both sides and removes the target in TearDown, before its own calls member is destroyed.
  explicit RecordingTargets(Calls& calls) : calls_(calls) {}
  std::string CustomCMD(const std::string& c) override {
    calls_.ups.push_back(c);
    return std::string();
  }
  void DoScheduler() override { calls_.scheduler++; }
  void ManageCustomLog(const std::string& f) override { calls_.customLogs.push_back(f); }
  // The fixed text lets a test recognise this return value as the payload that gets published.
  std::string UpdateBandwidth(const std::string& i) override {
    calls_.bandwidth.push_back(i);
    return std::string("bw report");
  }
  // The flag is spelled out as a word, so an expected entry reads like "Status|Status|publish".
  std::string NvrExec(const std::string& w, const std::string& t, bool p) override {
    calls_.nvr.push_back(w + "|" + t + "|" + (p ? "publish" : "quiet"));
    return std::string();
  }

 private:
  Calls& calls_;
};

// Gives each test fresh process-wide state (settings, shared record, MQTT configuration,
// publisher, targets). File names in the tests are relative to the working directory of the test,
// for example logs/all.log.
class DispatcherTest : public support::WorkDirTest {
 protected:
  void SetUp() override {
    // The reset comes first, so that it cannot undo the configuration, publisher and window
    // installed further down.
    varmq::ResetForTest();
    models::State().Reset();
    setting::Config().Reset();
    varmq::MQTTConfig c;
    c.TopicCmd = "telvo/quorvex/m1/cmd";
    c.TopicPub = "telvo/quorvex/m1/msg";
    varmq::SetMQTTConfig(c);
    pub = std::make_shared<RecordingPublisher>();
    varmq::SetPublisher(pub);
    // Window-gated replies are sent only while this window is open, so it is opened for every
    // test; RepliesByWordTopicAndQos moves its end into the past to see the gate work.
    varmq::OpenPublishWindow(helpers::Now(), true);
    pack_nvr::SetCommandTargets(std::make_shared<RecordingTargets>(calls));
  }
  void TearDown() override {
    // The recording targets refer to calls, a member of this fixture, so they must be uninstalled
    // before the fixture goes away.
    pack_nvr::SetCommandTargets(nullptr);
    varmq::ResetForTest();
  }

  // Runs a command the way the control-message handler does; returns what it printed.
  std::string Run(const std::string& text, bool suppressed = false, bool echo = false) {
    // googletest allows one stdout capture at a time, so a caller must not have its own capture
    // open around Run.
    testing::internal::CaptureStdout();
    // The word is the text before the first '#': "task_check_log#system" gives "task_check_log".
    // Without a '#', find returns npos and substr yields the whole text, so a bare word is passed
    // as both arguments.
    pack_nvr::CallCMD(text.substr(0, text.find('#')), text, suppressed, echo);
    return testing::internal::GetCapturedStdout();
  }

  // Shared with varmq; the fixture keeps its own reference to read back what was sent.
  std::shared_ptr<RecordingPublisher> pub;
  Calls calls;
};

// Sets access and modification time alike. A failing ASSERT here returns only from this helper,
// and the calling test goes on.
void SetMtime(const std::filesystem::path& p, std::time_t t) {
  utimbuf b{t, t};
  ASSERT_EQ(::utime(p.c_str(), &b), 0);
}

std::string Lines(int from, int to) {
  std::string s;
  for (int i = from; i <= to; ++i) {
    s += "line " + std::to_string(i) + (i < to ? "\n" : "");
  }
  return s;
}

TEST_F(DispatcherTest, ReplyTopicReplacesEveryMsg) {
  EXPECT_EQ(pack_nvr::ReplyTopic(), "telvo/quorvex/m1/cmd");
  // The first check could also pass by reading TopicCmd, which holds the same text. This
  // configuration sets only TopicPub, so the answer must be derived from it, and "msgroot"
  // becoming "cmdroot" shows that the replacement also works inside a longer topic level.
  varmq::MQTTConfig c;
  c.TopicPub = "msgroot/m1/msg";
  varmq::SetMQTTConfig(c);
  EXPECT_EQ(pack_nvr::ReplyTopic(), "cmdroot/m1/cmd");
}

// Each replying word: its topic, QoS and whether the window gates it.
TEST_F(DispatcherTest, RepliesByWordTopicAndQos) {
  support::WriteFile("logs/all.log", "a\nb\n");
  support::WriteFile("logs/2024-05-02.log", "day\n");
  const struct {
    const char* text;
    const char* topic;
    int qos;
    bool gated;
  } cases[] = {
      {"check_file", "telvo/quorvex/m1/msg", 1, true},
      {"task_check_log#system", "telvo/quorvex/m1/cmd", 0, true},
      {"task_check_log_daily#2024-05-02", "telvo/quorvex/m1/cmd", 0, true},
      {"get_bandwidth_info", "telvo/quorvex/m1/msg", 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    pub->sent.clear();
    // The previous case left the window closed, so it is reopened before the first run of each
    // word.
    varmq::OpenPublishWindow(helpers::Now(), true);
    Run(c.text);
    ASSERT_EQ(pub->All().size(), 1u);
    EXPECT_EQ(pub->All()[0].topic, c.topic);
    EXPECT_EQ(pub->All()[0].qos, c.qos);

    pub->sent.clear();
    // An end one second in the past closes the window. Gated words then publish nothing, while
    // get_bandwidth_info still sends its one message.
    varmq::SetPublishMqttUntil(helpers::Now() - 1s);
    Run(c.text);
    EXPECT_EQ(pub->All().size(), c.gated ? 0u : 1u);
  }
  // Two entries, one per run: the report is built with the window open and with it closed. Both
  // are empty strings, because the settings were reset and no interface was configured.
  EXPECT_EQ(calls.bandwidth, (std::vector<std::string>(2, "")));
}

TEST_F(DispatcherTest, BandwidthReportOfTheConfiguredInterface) {
  // Set after SetUp has installed everything, so the interface must be looked up when the command
  // runs. The message itself carries no interface.
  setting::Config().Set("local.network.interface", "eth0");
  Run("get_bandwidth_info");
  EXPECT_EQ(calls.bandwidth, std::vector<std::string>{"eth0"});
  ASSERT_EQ(pub->All().size(), 1u);
  EXPECT_EQ(pub->All()[0].payload, "bw report");
}

TEST_F(DispatcherTest, CheckFileListsMediaOldestFirst) {
  Run("check_file");
  ASSERT_EQ(pub->All().size(), 1u);
  // With no media at all the reply is the JSON word null, not an empty array, and it is still
  // sent.
  EXPECT_EQ(pub->All()[0].payload, "null");

  // The set covers an upper-case suffix, a file in a subdirectory and two files that are not
  // media.
  support::WriteFile("b.jpg", "x");
  support::WriteFile("a.MP4", "x");
  support::WriteFile("sub/c.webm", "x");
  support::WriteFile("notes.txt", "x");
  support::WriteFile("config.yml", "x");
  // Times are set explicitly, since files written one after another could end up with the same
  // timestamp and leave the order open.
  SetMtime("a.MP4", 1714643452);  // the oldest
  SetMtime("b.jpg", 1714643500);
  SetMtime("sub/c.webm", 1714643600);
  pub->sent.clear();
  const auto out = Run("check_file");
  EXPECT_NE(out.find("-> NVR check_file "), std::string::npos);
  ASSERT_EQ(pub->All().size(), 1u);
  const std::string json = pub->All()[0].payload;
  // Two blanks per level, one member per line, a blank after each colon.
  EXPECT_EQ(json.rfind("[\n  {\n    \"file_name\": \"a.MP4\",\n    \"last_update\": \"", 0), 0u) << json;
  const auto a = json.find("a.MP4");
  const auto b = json.find("b.jpg");
  const auto c = json.find("c.webm");
  EXPECT_TRUE(a < b && b < c) << json;
  EXPECT_EQ(json.find("notes.txt"), std::string::npos);
  // Six characters close the text: line feed, two blanks, brace, line feed, bracket.
  EXPECT_EQ(json.substr(json.size() - 6), "\n  }\n]") << json;
}

TEST_F(DispatcherTest, MediaTimeFormat) {
  const char* old = std::getenv("TZ");
  // Copied into a string because the pointer from getenv may become invalid once setenv runs.
  // Afterwards old is only compared with nullptr, to tell an unset TZ from an empty one.
  const std::string saved = old != nullptr ? old : "";
  ::setenv("TZ", "WIB-7", 1);
  ::tzset();
  support::WriteFile("x.png", "x");
  SetMtime("x.png", 1714643452);  // 2024-05-02 09:50:52 UTC
  std::string err;
  const auto files = pack_nvr::listMediaFiles(".", err);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].FileName, "x.png");
  // In a POSIX TZ string the sign is reversed: "WIB-7" lies seven hours east of UTC. So 09:50:52
  // UTC becomes 16:50:52, and the offset is printed as +07:00 after the zone name.
  EXPECT_EQ(files[0].LastUpdate, "2024-05-02 16:50:52 WIB+07:00");
  // TZ belongs to the whole process, so it is put back for the tests that follow, and removed
  // again if it was not set before.
  old != nullptr ? ::setenv("TZ", saved.c_str(), 1) : ::unsetenv("TZ");
  ::tzset();
}

TEST_F(DispatcherTest, ListMediaFilesReportsAnUnreadableDirectory) {
  if (::geteuid() == 0) {
    GTEST_SKIP() << "root reads every directory";
  }
  support::WriteFile("locked/a.mp4", "x");
  ::chmod("locked", 0);
  std::string err;
  pack_nvr::listMediaFiles(".", err);
  ::chmod("locked", 0755);
  // The error comes back through the err argument and has to name the directory that could not be
  // read.
  EXPECT_NE(err.find("locked"), std::string::npos);
  testing::internal::CaptureStdout();
  pack_nvr::CallCMD("check_file", "check_file", false);
  EXPECT_TRUE(pub->All().empty());
}

TEST(MediaSuffix, Table) {
  // Only the end of the path counts, in either case. The dot is not required, so "snapjpg" passes,
  // yet a bare "mp4" with nothing in front is refused, and "a.mp4.bak" fails because its suffix is
  // not last.
  const std::pair<const char*, bool> cases[] = {{"a.mp4", true},      {"A.MP4", true},     {"dir/x.JpEg", true},
                                                {"snapjpg", true},    {"clip.m2ts", true}, {"movie.qt", true},
                                                {"x.3g2", true},      {"a.txt", false},    {"mp4", false},
                                                {"a.mp4.bak", false}, {"", false},         {"logs/all.log", false}};
  for (const auto& [path, want] : cases) {
    EXPECT_EQ(pack_nvr::isValidMediaFile(path), want) << path;
  }
}

TEST_F(DispatcherTest, CheckLogRepliesWithTheLastThousandLines) {
  support::WriteFile("logs/all.log", Lines(1, 1500) + "\n");
  Run("task_check_log#system");
  ASSERT_EQ(pub->All().size(), 1u);
  EXPECT_EQ(pub->All()[0].payload, Lines(501, 1500));
}

TEST_F(DispatcherTest, CheckLogArguments) {
  // The argument selects the file: ups reads new_ups_log.json, nvr reads error.txt and system
  // reads logs/all.log. The last one is left out on purpose to reach the error reply, where the
  // word and the error text are joined with nothing between them.
  support::WriteFile("new_ups_log.json", "[{\"a\":1}]");
  support::WriteFile("error.txt", "e1\r\ne2");
  const struct {
    const char* text;
    std::string reply;
  } cases[] = {
      {"task_check_log#ups", "[{\"a\":1}]"},
      {"task_check_log#nvr", "e1\ne2"},
      {"task_check_log#other", ""},
      {"task_check_log#", ""},
      {"task_check_log#system", "Error: task_check_logopen logs/all.log: no such file or directory"},
  };
  // An unknown or empty argument still yields one message, with an empty payload, so the requester
  // gets an answer.
  for (const auto& c : cases) {
    pub->sent.clear();
    Run(c.text);
    ASSERT_EQ(pub->All().size(), 1u) << c.text;
    EXPECT_EQ(pub->All()[0].payload, c.reply) << c.text;
  }
}

TEST_F(DispatcherTest, CheckLogOfAnOversizedLine) {
  // 70 KiB is 71,680 bytes in one line, above the limit shown in Tail.LinesAndLimits. The reply is
  // the error alone, not a shortened line.
  support::WriteFile("new_ups_log.json", std::string(70 * 1024, 'x'));
  Run("task_check_log#ups");
  ASSERT_EQ(pub->All().size(), 1u);
  EXPECT_EQ(pub->All()[0].payload, "Error: task_check_logbufio.Scanner: token too long");
}

TEST_F(DispatcherTest, DailyLogStaysInsideLogs) {
  support::WriteFile("logs/2024-05-02.log", "day line\n");
  support::WriteFile("logs/secret", "must not be read\n");
  // This file really exists, so "../etc/passwd" would find logs/../etc/passwd.log if the dots were
  // honoured. "File not found" thus shows a refusal, not just a missing file.
  support::WriteFile("etc/passwd.log", "outside\n");
  const struct {
    // A std::string, because one date holds a NUL: "secret" is six characters and the explicit
    // length 7 keeps the NUL as part of the argument.
    std::string date;
    std::string reply;
  } cases[] = {
      {"2024-05-02", "day line"},
      {"2024-05-03", "File not found"},
      {"../../etc/passwd", "File not found"},
      {"../etc/passwd", "File not found"},
      {"..", "File not found"},
      {"/etc/passwd", "File not found"},
      {std::string("secret\0", 7), "File not found"},  // a NUL would cut the path to logs/secret
      {"", "File not found"},
  };
  for (const auto& c : cases) {
    pub->sent.clear();
    Run("task_check_log_daily#" + c.date);
    ASSERT_EQ(pub->All().size(), 1u);
    EXPECT_EQ(pub->All()[0].payload, c.reply) << c.date;
  }
}

TEST_F(DispatcherTest, MissingArgumentPrintsDataEmpty) {
  for (const char* word :
       {"custom_cmd", "command_app", "task_check_log", "task_check_log_daily", "task_start_test_ups"}) {
    // Here the '#' itself is missing. "task_check_log#" has an empty argument instead and is
    // answered with an empty message, as CheckLogArguments shows.
    EXPECT_EQ(Run(word), "data empty\n") << word;
  }
  EXPECT_TRUE(pub->All().empty());
  EXPECT_TRUE(calls.ups.empty());
}

TEST_F(DispatcherTest, StartTestUpsMinutes) {
  // The number is padded to at least two digits: 5 becomes T05, 120 stays T120. Leading blanks, a
  // plus sign and trailing text are tolerated, so " +7min" gives T07. Negative, non-numeric, empty
  // and overflowing input is refused.
  const struct {
    const char* arg;
    const char* sent;  // nullptr: nothing sent
  } cases[] = {
      {"5", "T05"},  {"10", "T10"},    {"120", "T120"}, {" +7min", "T07"},
      {"0", "T00"},  {"abc", nullptr}, {"-5", nullptr}, {"99999999999999999999", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    calls.ups.clear();
    // Cleared for each case, so a 1 found afterwards was set by this command and not by the one
    // before.
    models::State().With([](models::Shared& s) { s.My_RespAllData.Data.UPSData.TestInProgress = 0; });
    const auto out = Run(std::string("task_start_test_ups#") + c.arg);
    const int inTest = models::State().Snapshot().My_RespAllData.Data.UPSData.TestInProgress;
    if (c.sent != nullptr) {
      EXPECT_EQ(calls.ups, std::vector<std::string>{c.sent}) << c.arg;
      EXPECT_EQ(inTest, 1) << c.arg;
    } else {
      EXPECT_TRUE(calls.ups.empty()) << c.arg;
      EXPECT_EQ(inTest, 0) << c.arg;
      // Every refused argument prints the same prefix, "-5" included, although it would parse as
      // an integer.
      EXPECT_EQ(out.rfind("Error converting string to integer: ", 0), 0u) << c.arg << ": " << out;
    }
  }
}

TEST_F(DispatcherTest, StopTestUpsHandsTheLogOverThenCancels) {
  models::State().With([](models::Shared& s) {
    s.My_RespAllData.Data.UPSData.TestInProgress = 1;
    s.My_HeadStatus.UpsHasSendLog = true;  // every command clears it first
  });
  Run("task_stop_test_ups");
  const auto s = models::State().Snapshot();
  EXPECT_EQ(s.My_RespAllData.Data.UPSData.TestInProgress, 0);
  // The flag was cleared at the start of the command, so finding it true means the stop word set
  // it again itself.
  EXPECT_TRUE(s.My_HeadStatus.UpsHasSendLog);
  EXPECT_EQ(calls.customLogs, std::vector<std::string>{"new_test_ups_log.json"});
  EXPECT_EQ(calls.ups, std::vector<std::string>{"CT"});

  Run("task_start_test_ups_low");
  EXPECT_EQ(models::State().Snapshot().My_RespAllData.Data.UPSData.TestInProgress, 1);
  // The single entry is still the "CT" of the stop command; the low test only marks the test as in
  // progress.
  EXPECT_EQ(calls.ups.size(), 1u) << "nothing is sent to the UPS";
}

TEST_F(DispatcherTest, EveryCommandClearsUpsHasSendLog) {
  models::State().With([](models::Shared& s) { s.My_HeadStatus.UpsHasSendLog = true; });
  // get_nvr_info is a word the dispatcher merely passes on to the NVR frame, so the clearing does
  // not depend on which word arrives.
  Run("get_nvr_info");
  EXPECT_FALSE(models::State().Snapshot().My_HeadStatus.UpsHasSendLog);
}

TEST_F(DispatcherTest, ScheduleWordsAndCustomCommands) {
  for (const char* word : {"task_store_log", "update_schedule", "task_get_playback", "task_get_snapshot"}) {
    EXPECT_EQ(Run(word), std::string(word) + "\n");
  }
  EXPECT_EQ(calls.scheduler, 4);

  // Only the field between the first and second '#' is passed on; later fields are dropped.
  Run("custom_cmd#Q1#ignored");
  EXPECT_EQ(calls.ups, std::vector<std::string>{"Q1"});
  // A different word from custom_cmd: it prints the word followed by the complete text, later
  // fields included.
  EXPECT_EQ(Run("custom_command#a#b"), "custom_command custom_command#a#b\n");
}

TEST_F(DispatcherTest, OtherWordsGoToTheNvrFrame) {
  Run("get_snapshot#12#request");
  // The suppressed argument turns the publish flag off, hence "quiet" in the expected list.
  Run("get_date_distribution", true);
  Run("Status");
  // An empty message is not dropped: it is handed on with an empty word and empty text, recorded
  // as "||publish".
  Run("");
  EXPECT_EQ(calls.nvr, (std::vector<std::string>{"get_snapshot|get_snapshot#12#request|publish",
                                                 "get_date_distribution|get_date_distribution|quiet",
                                                 "Status|Status|publish", "||publish"}));
}

// A reply of this program that came back is forwarded to the NVR frame once, quietly, whatever word it starts
// with: it never runs a word of this table again.
TEST_F(DispatcherTest, EchoGoesToTheNvrFrameQuietly) {
  // With this log present, an ordinary run of the first command would publish its lines, so an
  // empty publisher shows that the table was bypassed.
  support::WriteFile("logs/all.log", "x\n");
  Run("task_check_log#system", false, true);
  Run("get_nvr_info", false, true);
  EXPECT_TRUE(pub->All().empty());
  EXPECT_EQ(calls.nvr, (std::vector<std::string>{"task_check_log|task_check_log#system|quiet",
                                                 "get_nvr_info|get_nvr_info|quiet"}));
}

TEST_F(DispatcherTest, CommandAppRunsOnlyThePartBeforeTheNextField) {
  // Redirection, append and ';' have to work, so the field is run by a shell. A '#' cannot be part
  // of the command, because it ends the field.
  Run("command_app#echo hi > out.txt; echo there >> out.txt#echo never > never.txt");
  EXPECT_EQ(support::ReadFile("out.txt"), "hi\nthere\n");
  EXPECT_FALSE(std::filesystem::exists("never.txt"));
  const auto out = Run("command_app#exit 3");
  EXPECT_NE(out.find("Error: exit status 3"), std::string::npos) << out;
}

// True once `pid` has ended (gone, or a zombie waiting for its new parent); waits a little for the kill to land.
bool Ended(pid_t pid) {
  // At most 500 rounds of 10 ms, about five seconds.
  for (int i = 0; i < 500; ++i) {
    const std::string stat = support::ReadFile("/proc/" + std::to_string(pid) + "/stat");
    // In /proc/<pid>/stat the state letter follows the command name in parentheses. That name may
    // contain ')' itself, so the last one is searched for; an empty read means the process is
    // gone.
    const size_t close = stat.rfind(')');
    if (stat.empty() || (close != std::string::npos && stat.compare(close, 3, ") Z") == 0)) {
      return true;
    }
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// A shell command is bounded by a setting (ten minutes unless set): past it the child and what it started are
// killed, the log says so, and the command thread is free again.
TEST_F(DispatcherTest, CommandAppIsKilledAtItsConfiguredBound) {
  const auto& keys = setting::DefaultKeys();
  const auto key =
      std::find_if(keys.begin(), keys.end(), [](auto& kv) { return kv.first == pack_nvr::kCommandAppTimeoutKey; });
  ASSERT_NE(key, keys.end());
  // The default is in seconds: 600 is ten minutes.
  EXPECT_EQ(std::get<int64_t>(key->second), 600);

  // The log goes to a file, so the message about the kill can be searched afterwards.
  const int logFd = ::open("program.log", O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  helpers::log::SetOutputFd(logFd);
  // The value is written as int64_t, the same type the default holds, and lowers the bound to one
  // second.
  setting::Config().Set(pack_nvr::kCommandAppTimeoutKey, int64_t{1});
  // Runs on another thread so the test can stop waiting. The shell starts sleep in the background,
  // saves its pid and waits, so killing the shell alone would leave the sleep running.
  auto run =
      std::async(std::launch::async, [this] { return Run("command_app#sleep 300 & echo $! > child.pid; wait"); });
  const auto status = run.wait_for(120s);
  const std::string child = support::ReadFile("child.pid");
  // The future of std::async waits for its task when destroyed, so without this kill a failing
  // test could sit out the 300-second sleep.
  if (status != std::future_status::ready && !child.empty()) {
    ::kill(std::stoi(child), SIGKILL);  // lets a failing run end
  }
  ASSERT_EQ(status, std::future_status::ready);
  // Logging leaves the descriptor before it is closed, so no later message is written to a closed
  // or reused one.
  helpers::log::ResetToStderr();
  ::close(logFd);
  EXPECT_NE(run.get().find("Error: signal: killed (time limit exceeded)"), std::string::npos);
  EXPECT_NE(support::ReadFile("program.log")
                .find("command_app killed: still running after 1 s (setting monstats.app.command-timeout)"),
            std::string::npos)
      << support::ReadFile("program.log");
  ASSERT_FALSE(child.empty());
  // A zombie counts as ended, because its new parent may not have collected it yet.
  EXPECT_TRUE(Ended(std::stoi(child))) << "what the command started is gone too";
}

TEST_F(DispatcherTest, HostileFields) {
  // 100,000 "#"-separated fields: only the second is used.
  std::string many = "custom_cmd#Q1";
  for (int i = 0; i < 100000; ++i) {
    many += "#f";
  }
  Run(many);
  EXPECT_EQ(calls.ups, std::vector<std::string>{"Q1"});
  // The word is empty when the text starts with '#', so the recorded entry begins with the
  // separator.
  Run(std::string(100000, '#'));
  ASSERT_EQ(calls.nvr.size(), 1u);
  EXPECT_EQ(calls.nvr[0].substr(0, 1), "|");
  // The explicit length 7 keeps the NUL: three bytes of word, the '#', and "bin".
  Run(std::string("\xff\xfe\x00#bin", 7));
  EXPECT_EQ(calls.nvr.size(), 2u);
}

TEST(Tail, LinesAndLimits) {
  support::ScopedWorkDir wd;
  const struct {
    std::string content;
    size_t n;
    std::vector<std::string> want;
    bool error;
  } cases[] = {
      {"", 10, {}, false},
      {"a\r\nb\nc", 10, {"a", "b", "c"}, false},
      {"a\nb\nc\n", 2, {"b", "c"}, false},
      {"\n\n", 10, {"", ""}, false},
      {std::string(65535, 'x') + "\nz", 10, {std::string(65535, 'x'), "z"}, false},
      {std::string(65536, 'x') + "\n", 10, {}, true},
  };
  for (const auto& c : cases) {
    support::WriteFile("f", c.content);
    std::FILE* f = std::fopen("f", "rb");
    ASSERT_NE(f, nullptr);
    std::string err;
    const auto got = pack_nvr::tail(f, c.n, err);
    // tail reads from an open file and leaves closing it to the caller.
    std::fclose(f);
    EXPECT_EQ(!err.empty(), c.error) << err;
    if (!c.error) {
      EXPECT_EQ(got, c.want);
    }
  }
}

TEST(CheckLog, DirectoryIsAReadError) {
  support::ScopedWorkDir wd;
  // On Linux a directory can be opened for reading but not read, so this reaches the read error
  // and not the missing-file answer.
  std::filesystem::create_directories("logs/2024-05-02.log");
  testing::internal::CaptureStdout();
  std::string err;
  pack_nvr::checkLog("logs/2024-05-02.log", err);
  const auto out = testing::internal::GetCapturedStdout();
  EXPECT_FALSE(err.empty());
  EXPECT_EQ(out.rfind("Error reading file: ", 0), 0u) << out;
}

}  // namespace
