// The ffmpeg runners: exact argument lists and masked lines with a recording ffmpeg stand-in, the bounds and the
// failure paths, and one real end-to-end run of each against the test RTSP server.
#include "rtspclient/ffmpeg_runners.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <thread>

#include "helpers/extract_frame.h"
#include "helpers/log.h"
#include "helpers/process.h"
#include "rtspclient/seams.h"
#include "support/fake_clock.h"
#include "support/rtsp_server.h"
#include "support/stand_ins.h"
#include "support/temp_dir.h"

namespace rtspclient {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

// Runs the one-second waits of the runners on a fake clock, and the program log into a file. ffmpeg never sees the
// recorder: the runners read the stream themselves, so a stand-in ffmpeg still needs a real RTSP server behind the
// URL (one for the suite; the credentials in the URLs are ignored by it, and masked in every output).
class RunnerTest : public support::WorkDirTest {
 protected:
  static void SetUpTestSuite() { server_ = std::make_unique<support::RtspServer>(); }
  static void TearDownTestSuite() { server_.reset(); }
  void SetUp() override {
    ASSERT_TRUE(server_->ok()) << "the test RTSP server did not start";
    url_ = server_->Url("/h264", "admin:s3cret99");
    masked_ = "rtsp://***:***@127.0.0.1:" + std::to_string(server_->port()) + "/h264";
    advancer_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        if (clock_->WaitForSleepers(1, std::chrono::milliseconds(50))) {
          // Counted before the clock moves, so the sleeper cannot return ahead of the count.
          waits_++;
          clock_->Advance(std::chrono::seconds(1));
          // Count each wait once: let the sleeper leave before looking again.
          while (clock_->Sleepers() > 0 && !stop.stop_requested()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
        }
      }
    });
    log_fd_ = ::open("program.log", O_WRONLY | O_CREAT | O_APPEND, 0644);
    helpers::log::SetOutputFd(log_fd_);
  }
  void TearDown() override {
    helpers::log::ResetToStderr();
    SetStartGraceForTests(std::chrono::milliseconds(0));
  }
  std::string Log() { return support::ReadFile("program.log"); }

  static std::unique_ptr<support::RtspServer> server_;
  std::string url_;
  std::string masked_;
  support::ScopedFakeClock clock_{helpers::TimePoint{} + std::chrono::hours(500000)};
  std::atomic<int> waits_{0};
  std::jthread advancer_;
  int log_fd_ = -1;
};
std::unique_ptr<support::RtspServer> RunnerTest::server_;

TEST_F(RunnerTest, RecordRTSPFeedsFFmpegThroughItsInputAndLogsTheMaskedSource) {
  support::StandIns stand_ins;
  stand_ins.Add("ffmpeg");
  support::WriteFile("clip.mp4", "video");  // the stand-in writes nothing; the file stands for its output
  testing::internal::CaptureStdout();
  const auto r = RecordRTSP(url_, "clip.mp4", "00:00:30", 5000000);
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(r.ok) << r.error;
  const auto calls = stand_ins.Calls("ffmpeg");
  ASSERT_EQ(calls.size(), 1U);
  EXPECT_EQ(calls[0].args,
            (Args{"-y", "-f", "mpegts", "-i", "pipe:0", "-t", "00:00:30", "-c:v", "libx264", "-preset", "ultrafast",
                  "-pix_fmt", "yuv420p", "-movflags", "frag_keyframe+empty_moov", "-fs", "5000000", "clip.mp4"}));
  const std::string command =
      "ffmpeg -y -f mpegts -i pipe:0 -t 00:00:30 -c:v libx264 -preset ultrafast -pix_fmt yuv420p -movflags "
      "frag_keyframe+empty_moov -fs 5000000 clip.mp4 < " +
      masked_;
  EXPECT_NE(Log().find("StreamAndSnapshotRTSP -> " + command + "\n"), std::string::npos) << Log();
  EXPECT_EQ(out, "Success StreamAndSnapshotRTSP -> " + command + "\n");
  EXPECT_EQ(waits_, 1);
}

TEST_F(RunnerTest, StreamAndSnapshotRTSPPrintsTheMaskedCommand) {
  support::StandIns stand_ins;
  stand_ins.Add("ffmpeg");
  support::WriteFile("image_101.jpeg", "jpeg");
  testing::internal::CaptureStdout();
  const auto r = StreamAndSnapshotRTSP(url_, "image_101.jpeg", "00:00:01");
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(stand_ins.Calls("ffmpeg").at(0).args, (Args{"-y", "-f", "mpegts", "-i", "pipe:0", "-ss", "00:00:01", "-f",
                                                        "image2", "-vframes", "1", "image_101.jpeg"}));
  EXPECT_EQ(out,
            "StreamAndSnapshotRTSP -> ffmpeg -y -f mpegts -i pipe:0 -ss 00:00:01 -f image2 -vframes 1 "
            "image_101.jpeg < " +
                masked_ + "\n");
  EXPECT_EQ(waits_, 1);
}

TEST_F(RunnerTest, SaveSegmentRemovesTheOldFileAndFailsWhenNothingIsWritten) {
  support::StandIns stand_ins;
  stand_ins.Add("ffmpeg", {.stderr_text = "Input #0, rtsp, from '" + url_ + "':\n"});
  support::WriteFile("video_1.mp4", "an old clip");
  testing::internal::CaptureStderr();
  const auto r = StreamRTSPAndSaveSegment(url_, "video_1.mp4", "00:00:01");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(stand_ins.Calls("ffmpeg").at(0).args,
            (Args{"-y", "-f", "mpegts", "-i", "pipe:0", "-t", "00:00:01", "-c:v", "copy", "-f", "mp4", "-fs",
                  std::to_string(kDefaultMaxCaptureBytes), "video_1.mp4"}));
  // Exit status 0 but no file: the old clip is gone and no success is reported for a missing one.
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "ffmpeg wrote nothing to video_1.mp4");
  EXPECT_FALSE(fs::exists("video_1.mp4"));
  // ffmpeg's output reaches standard error, masked.
  EXPECT_NE(err.find("Input #0, rtsp, from '" + masked_ + "'"), std::string::npos) << err;
  EXPECT_EQ(err.find("s3cret99"), std::string::npos);
  EXPECT_EQ(waits_, 0);
}

TEST_F(RunnerTest, FailedFFmpegReportsItsMaskedOutputAndLeavesNoPartialFile) {
  support::StandIns stand_ins;
  stand_ins.Add("ffmpeg",
                {.stdout_text = "",
                 .stderr_text = "pipe:0: Invalid data found when processing input\n" + url_ + " (password s3cret99)\n",
                 .exit_code = 1});
  struct Case {
    const char* name;
    std::function<CaptureResult()> run;
    const char* file;
    bool logs;
  };
  const std::string url = url_;
  const Case cases[] = {
      {"RecordRTSP", [&url] { return RecordRTSP(url, "part.mp4", "00:00:30"); }, "part.mp4", true},
      {"StreamAndSnapshotRTSP", [&url] { return StreamAndSnapshotRTSP(url, "part.jpeg", "00:00:01"); }, "part.jpeg",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    support::WriteFile(c.file, "half-written");
    testing::internal::CaptureStdout();
    const auto r = c.run();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error,
              "Error executing FFmpeg: exit status 1\nOutput: pipe:0: Invalid data found when processing "
              "input\n" +
                  masked_ + " (password ***)\n");
    EXPECT_FALSE(fs::exists(c.file));
    EXPECT_EQ(out.find("s3cret99"), std::string::npos);
    if (c.logs) {
      // One log line: ffmpeg's line breaks are escaped.
      EXPECT_NE(Log().find("Error executing FFmpeg: exit status 1\\nOutput: "), std::string::npos) << Log();
    }
  }
  EXPECT_EQ(Log().find("s3cret99"), std::string::npos);
  EXPECT_EQ(waits_, 2);  // the one-second wait also after a failure
}

TEST_F(RunnerTest, StreamThatCannotBeReadFailsWithTheReasonAndStartsNoFFmpeg) {
  support::StandIns stand_ins;
  stand_ins.Add("ffmpeg");
  support::WriteFile("nothing.jpeg", "old");
  testing::internal::CaptureStdout();
  const auto r = StreamAndSnapshotRTSP(server_->Url("/no-such-mount", "admin:s3cret99"), "nothing.jpeg", "00:00:01");
  testing::internal::GetCapturedStdout();
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error.rfind("Error executing FFmpeg: Error describing RTSP stream:", 0), 0U) << r.error;
  EXPECT_NE(r.error.find("404"), std::string::npos) << r.error;
  EXPECT_EQ(r.error.find("s3cret99"), std::string::npos);
  EXPECT_TRUE(stand_ins.Calls("ffmpeg").empty());
  EXPECT_FALSE(fs::exists("nothing.jpeg"));
}

TEST_F(RunnerTest, HangingFFmpegIsKilledAtTheBound) {
  // It never reads its input either: the reader's writes block until the kill closes the other end.
  support::StandIns stand_ins;
  stand_ins.Add("ffmpeg", {.sleep_seconds = 60});
  SetStartGraceForTests(std::chrono::milliseconds(300));
  support::WriteFile("stuck.mp4", "partial");
  const auto start = std::chrono::steady_clock::now();
  testing::internal::CaptureStdout();
  const auto r = StreamAndSnapshotRTSP(url_, "stuck.mp4", "0.1");
  testing::internal::GetCapturedStdout();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error.rfind("Error executing FFmpeg: signal: killed", 0), 0U) << r.error;
  EXPECT_FALSE(fs::exists("stuck.mp4"));
}

TEST(FFmpegDurationTest, ParsesDurationsAndDerivesTheBound) {
  using std::chrono::milliseconds;
  struct Case {
    const char* text;
    std::optional<milliseconds> want;
  };
  const Case cases[] = {
      {"00:00:30", milliseconds(30000)},
      {"00:00:01", milliseconds(1000)},
      {"01:02:03.5", milliseconds(3723500)},
      {"02:30", milliseconds(150000)},
      {"45", milliseconds(45000)},
      {"1.5", milliseconds(1500)},
      {"500ms", milliseconds(500)},
      {"2s", milliseconds(2000)},
      {"", std::nullopt},
      {"abc", std::nullopt},
      {"-5", std::nullopt},
      {"1:2:3:4", std::nullopt},
      {"00:xx:01", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseFFmpegDuration(c.text), c.want) << c.text;
  }
  EXPECT_EQ(CaptureTimeout("00:00:30"), milliseconds(90000));
  EXPECT_EQ(CaptureTimeout("garbage"), milliseconds(90000));
}

// Every child of this process seen while it runs, after its exec (before that a child shows its parent's memory):
// the program name, its arguments and its environment, as any local user (or the same user) reads them in /proc.
class ChildWatcher {
 public:
  struct Child {
    std::string comm;
    std::string cmdline;  // NUL-separated
    std::string environ;  // NUL-separated
  };
  ChildWatcher()
      : thread_([this](std::stop_token stop) {
          while (!stop.stop_requested()) {
            scan();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
          }
        }) {}
  std::map<pid_t, Child> Stop() {
    thread_.request_stop();
    thread_.join();
    return seen_;
  }

 private:
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  void scan() {
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) {
        continue;
      }
      const std::string stat = read(it->path() / "stat");
      const size_t close = stat.rfind(')');
      int ppid = 0;
      if (close == std::string::npos || std::sscanf(stat.c_str() + close + 1, " %*c %d", &ppid) != 1 ||
          ppid != ::getpid()) {
        continue;
      }
      // The name first: once it is the program's, the exec is done and what follows is the program's own.
      const std::string comm = read(it->path() / "comm");
      if (comm.rfind("ffmpeg", 0) != 0) {
        continue;
      }
      Child c{comm, read(it->path() / "cmdline"), read(it->path() / "environ")};
      if (!c.cmdline.empty()) {
        seen_[std::stoi(name)] = std::move(c);
      }
    }
  }
  std::map<pid_t, Child> seen_;  // only the watcher thread writes it until Stop joins it
  std::jthread thread_;
};

// The real ffmpeg against a test server that asks for a password: one snapshot, one re-encoded clip, one copied
// segment and the first frame of that segment, each checked with ffprobe; and no ffmpeg child ever had the
// recorder's password in its arguments or environment, not even where the agent's environment carries it.
TEST_F(RunnerTest, RealFFmpegCapturesWithoutThePasswordInAnyChild) {
  const std::string password = "Nvr-p4ss-77";
  support::RtspServer server({.user = "admin", .password = password});
  ASSERT_TRUE(server.ok());
  const std::string url = server.Url("/h264", "admin:" + password);
  ::setenv("MONSTATS.NVR.PASSWORD", password.c_str(), 1);  // a configuration override, as an installation may set
  auto probe = [](const std::string& file) {
    helpers::ProcessOptions o;
    o.argv = {"ffprobe", "-v",      "error", "-select_streams", "v:0", "-show_entries", "stream=codec_name",
              "-of",     "csv=p=0", file};
    o.timeout = std::chrono::seconds(30);
    return helpers::RunProcess(o).out;
  };
  ChildWatcher watcher;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const auto snap = StreamAndSnapshotRTSP(url, "image_1.jpeg", "00:00:01");
  const auto clip = RecordRTSP(url, "video_1.mp4", "00:00:02");
  const auto seg = StreamRTSPAndSaveSegment(url, "segment_1.mp4", "00:00:02");
  const auto frame = helpers::ExtractSingleFrame("segment_1.mp4", "frame_1.jpeg");
  testing::internal::GetCapturedStdout();
  testing::internal::GetCapturedStderr();
  const auto children = watcher.Stop();
  ::unsetenv("MONSTATS.NVR.PASSWORD");
  ASSERT_TRUE(snap.ok) << snap.error;
  ASSERT_TRUE(clip.ok) << clip.error;
  ASSERT_TRUE(seg.ok) << seg.error;
  ASSERT_TRUE(frame.ok) << frame.error;
  EXPECT_EQ(probe("image_1.jpeg"), "mjpeg\n");
  EXPECT_EQ(probe("video_1.mp4"), "h264\n");
  EXPECT_EQ(probe("segment_1.mp4"), "h264\n");
  EXPECT_EQ(probe("frame_1.jpeg"), "mjpeg\n");

  EXPECT_GE(children.size(), 4U) << "every capture runs an ffmpeg child the watcher must have seen";
  for (const auto& [pid, child] : children) {
    SCOPED_TRACE(child.cmdline);
    EXPECT_EQ(child.cmdline.find(password), std::string::npos);
    EXPECT_EQ(child.cmdline.find("rtsp://"), std::string::npos);
    EXPECT_EQ(child.environ.find(password), std::string::npos);
    EXPECT_NE(child.environ.find("PATH="), std::string::npos) << "the environment was read";
  }
}

// What is fed and written stops at the byte bound: a 20-second clip of a live stream ends early, still playable.
TEST_F(RunnerTest, CapturesStopAtTheirByteBound) {
  constexpr int64_t kCap = 30000;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const auto clip = RecordRTSP(url_, "video_2.mp4", "00:00:20", kCap);
  const auto seg = StreamRTSPAndSaveSegment(url_, "segment_2.mp4", "00:00:20", kCap);
  testing::internal::GetCapturedStdout();
  testing::internal::GetCapturedStderr();
  for (const auto& [result, file] : {std::pair{clip, "video_2.mp4"}, std::pair{seg, "segment_2.mp4"}}) {
    SCOPED_TRACE(file);
    ASSERT_TRUE(result.ok) << result.error;
    // ffmpeg stops at the first chunk past the bound and then finishes the file.
    EXPECT_LE(fs::file_size(file), static_cast<uintmax_t>(kCap + 64 * 1024));
    helpers::ProcessOptions o;
    o.argv = {"ffprobe", "-v", "error", "-show_entries", "stream=codec_name", "-of", "csv=p=0", file};
    o.timeout = std::chrono::seconds(30);
    EXPECT_EQ(helpers::RunProcess(o).out, "h264\n");
  }
}

}  // namespace
}  // namespace rtspclient
