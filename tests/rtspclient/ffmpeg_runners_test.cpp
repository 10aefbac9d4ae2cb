// The ffmpeg runners: exact argument lists and masked lines with a recording ffmpeg stand-in, the bounds and the
// failure paths, and one real end-to-end run of each against the test RTSP server.
#include "rtspclient/ffmpeg_runners.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "helpers/log.h"
#include "helpers/process.h"
#include "support/fake_clock.h"
#include "support/rtsp_server.h"
#include "support/stand_ins.h"
#include "support/temp_dir.h"

namespace rtspclient {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

const std::string kUrl = "rtsp://admin:s3cret99@127.0.0.1:554/Streaming/tracks/101";
const std::string kMasked = "rtsp://***:***@127.0.0.1:554/Streaming/tracks/101";

// Runs the one-second waits of the runners on a fake clock, and the program log into a file.
class RunnerTest : public support::WorkDirTest {
 protected:
  void SetUp() override {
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

  support::ScopedFakeClock clock_{helpers::TimePoint{} + std::chrono::hours(500000)};
  std::atomic<int> waits_{0};
  std::jthread advancer_;
  int log_fd_ = -1;
};

TEST_F(RunnerTest, RecordRTSPRunsItsArgumentsAndLogsTheMaskedCommand) {
  support::StandIns stand_ins;
  stand_ins.Add("ffmpeg");
  support::WriteFile("clip.mp4", "video");  // the stand-in writes nothing; the file stands for its output
  testing::internal::CaptureStdout();
  const auto r = RecordRTSP(kUrl, "clip.mp4", "00:00:30");
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(r.ok) << r.error;
  const auto calls = stand_ins.Calls("ffmpeg");
  ASSERT_EQ(calls.size(), 1U);
  EXPECT_EQ(calls[0].args,
            (Args{"-rtsp_transport", "tcp", "-timeout", "10000000", "-i", kUrl, "-t", "00:00:30", "-c:v", "libx264",
                  "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-movflags", "frag_keyframe+empty_moov", "clip.mp4"}));
  const std::string command = "ffmpeg -rtsp_transport tcp -timeout 10000000 -i " + kMasked +
                              " -t 00:00:30 -c:v libx264 -preset ultrafast -pix_fmt yuv420p -movflags "
                              "frag_keyframe+empty_moov clip.mp4";
  EXPECT_NE(Log().find("StreamAndSnapshotRTSP -> " + command + "\n"), std::string::npos) << Log();
  EXPECT_EQ(out, "Success StreamAndSnapshotRTSP -> " + command + "\n");
  EXPECT_EQ(waits_, 1);
}

TEST_F(RunnerTest, StreamAndSnapshotRTSPPrintsTheMaskedCommand) {
  support::StandIns stand_ins;
  stand_ins.Add("ffmpeg");
  support::WriteFile("image_101.jpeg", "jpeg");
  testing::internal::CaptureStdout();
  const auto r = StreamAndSnapshotRTSP(kUrl, "image_101.jpeg", "00:00:01");
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(stand_ins.Calls("ffmpeg").at(0).args,
            (Args{"-rtsp_transport", "tcp", "-timeout", "10000000", "-i", kUrl, "-ss", "00:00:01", "-f", "image2",
                  "-vframes", "1", "image_101.jpeg"}));
  EXPECT_EQ(out, "StreamAndSnapshotRTSP -> ffmpeg -rtsp_transport tcp -timeout 10000000 -i " + kMasked +
                     " -ss 00:00:01 -f image2 -vframes 1 image_101.jpeg\n");
  EXPECT_EQ(waits_, 1);
}

TEST_F(RunnerTest, SaveSegmentRemovesTheOldFileAndFailsWhenNothingIsWritten) {
  support::StandIns stand_ins;
  stand_ins.Add("ffmpeg", {.stderr_text = "Input #0, rtsp, from '" + kUrl + "':\n"});
  support::WriteFile("video_1.mp4", "an old clip");
  testing::internal::CaptureStderr();
  const auto r = StreamRTSPAndSaveSegment(kUrl, "video_1.mp4", "00:00:01");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(stand_ins.Calls("ffmpeg").at(0).args,
            (Args{"-timeout", "10000000", "-i", kUrl, "-t", "00:00:01", "-c:v", "copy", "-f", "mp4", "video_1.mp4"}));
  // Exit status 0 but no file: the old clip is gone and no success is reported for a missing one.
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "ffmpeg wrote nothing to video_1.mp4");
  EXPECT_FALSE(fs::exists("video_1.mp4"));
  // ffmpeg's output reaches standard error, masked.
  EXPECT_NE(err.find("Input #0, rtsp, from '" + kMasked + "'"), std::string::npos) << err;
  EXPECT_EQ(err.find("s3cret99"), std::string::npos);
  EXPECT_EQ(waits_, 0);
}

TEST_F(RunnerTest, FailedFFmpegReportsItsMaskedOutputAndLeavesNoPartialFile) {
  support::StandIns stand_ins;
  stand_ins.Add("ffmpeg", {.stdout_text = "",
                           .stderr_text = "[rtsp] method DESCRIBE failed: 401 Unauthorized\n" + kUrl +
                                          ": Server returned 401 Unauthorized (password s3cret99)\n",
                           .exit_code = 1});
  struct Case {
    const char* name;
    std::function<CaptureResult()> run;
    const char* file;
    bool logs;
  };
  const Case cases[] = {
      {"RecordRTSP", [] { return RecordRTSP(kUrl, "part.mp4", "00:00:30"); }, "part.mp4", true},
      {"StreamAndSnapshotRTSP", [] { return StreamAndSnapshotRTSP(kUrl, "part.jpeg", "00:00:01"); }, "part.jpeg",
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
              "Error executing FFmpeg: exit status 1\nOutput: [rtsp] method DESCRIBE failed: 401 "
              "Unauthorized\n" +
                  kMasked + ": Server returned 401 Unauthorized (password ***)\n");
    EXPECT_FALSE(fs::exists(c.file));
    EXPECT_EQ(out.find("s3cret99"), std::string::npos);
    if (c.logs) {
      EXPECT_NE(Log().find("Error executing FFmpeg: exit status 1\nOutput: "), std::string::npos) << Log();
    }
  }
  EXPECT_EQ(Log().find("s3cret99"), std::string::npos);
  EXPECT_EQ(waits_, 2);  // the one-second wait also after a failure
}

TEST_F(RunnerTest, HangingFFmpegIsKilledAtTheBound) {
  support::StandIns stand_ins;
  stand_ins.Add("ffmpeg", {.sleep_seconds = 60});
  SetStartGraceForTests(std::chrono::milliseconds(300));
  support::WriteFile("stuck.mp4", "partial");
  const auto start = std::chrono::steady_clock::now();
  testing::internal::CaptureStdout();
  const auto r = StreamAndSnapshotRTSP(kUrl, "stuck.mp4", "0.1");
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

// The real ffmpeg against the test server: one snapshot, one re-encoded clip, one copied segment.
TEST_F(RunnerTest, RealFFmpegCapturesFromTheTestServer) {
  support::RtspServer server;
  ASSERT_TRUE(server.ok());
  const std::string url = server.Url("/h264");
  auto probe = [](const std::string& file) {
    helpers::ProcessOptions o;
    o.argv = {"ffprobe", "-v",      "error", "-select_streams", "v:0", "-show_entries", "stream=codec_name",
              "-of",     "csv=p=0", file};
    o.timeout = std::chrono::seconds(30);
    return helpers::RunProcess(o).out;
  };
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const auto snap = StreamAndSnapshotRTSP(url, "image_1.jpeg", "00:00:01");
  const auto clip = RecordRTSP(url, "video_1.mp4", "00:00:02");
  const auto seg = StreamRTSPAndSaveSegment(url, "segment_1.mp4", "00:00:02");
  testing::internal::GetCapturedStdout();
  testing::internal::GetCapturedStderr();
  ASSERT_TRUE(snap.ok) << snap.error;
  ASSERT_TRUE(clip.ok) << clip.error;
  ASSERT_TRUE(seg.ok) << seg.error;
  EXPECT_EQ(probe("image_1.jpeg"), "mjpeg\n");
  EXPECT_EQ(probe("video_1.mp4"), "h264\n");
  EXPECT_EQ(probe("segment_1.mp4"), "h264\n");
}

}  // namespace
}  // namespace rtspclient
