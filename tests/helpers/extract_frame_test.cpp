// The first frame of a video with ffmpeg: the argument list with a recording stand-in, the real ffmpeg on a
// generated clip, and the failures.
#include "helpers/extract_frame.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "helpers/process.h"
#include "support/stand_ins.h"
#include "support/temp_dir.h"

namespace helpers {
namespace {

namespace fs = std::filesystem;

class ExtractFrameTest : public support::WorkDirTest {};

TEST_F(ExtractFrameTest, RunsFFmpegWithTheFirstFrameSelection) {
  support::StandIns stand_ins;
  stand_ins.Add("ffmpeg");
  support::WriteFile("frame.jpeg", "old");  // -y: ffmpeg overwrites it; the stand-in leaves it as it is
  const auto r = ExtractSingleFrame("video_3.mp4", "frame.jpeg");
  EXPECT_TRUE(r.ok) << r.error;
  ASSERT_EQ(stand_ins.Calls("ffmpeg").size(), 1U);
  EXPECT_EQ(
      stand_ins.Calls("ffmpeg")[0].args,
      (std::vector<std::string>{"-y", "-i", "video_3.mp4", "-vf", "select=eq(n\\,0)", "-vframes", "1", "frame.jpeg"}));
}

TEST_F(ExtractFrameTest, ExtractsTheFirstFrameOfARealClip) {
  ProcessOptions make;
  make.argv = {"ffmpeg", "-v", "error", "-f",      "lavfi",   "-i",        "testsrc2=size=160x120:rate=10",
               "-t",     "1",  "-c:v",  "libx264", "-preset", "ultrafast", "clip.mp4"};
  make.timeout = std::chrono::seconds(60);
  ASSERT_TRUE(RunProcess(make).ok());
  support::WriteFile("frame.png", "stale");
  testing::internal::CaptureStderr();
  const auto r = ExtractSingleFrame("clip.mp4", "frame.png");
  testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.ok) << r.error;
  ProcessOptions probe;
  probe.argv = {"ffprobe", "-v",      "error",    "-show_entries", "stream=codec_name,width,height",
                "-of",     "csv=p=0", "frame.png"};
  EXPECT_EQ(RunProcess(probe).out, "png,160,120\n");
}

TEST_F(ExtractFrameTest, FailuresReportTheExitErrorAndLeaveNoImage) {
  testing::internal::CaptureStderr();
  const auto missing = ExtractSingleFrame("no-such-video.mp4", "frame.jpeg");
  testing::internal::GetCapturedStderr();
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.error.rfind("exit status ", 0), 0U) << missing.error;
  EXPECT_FALSE(fs::exists("frame.jpeg"));

  // ffmpeg that cannot be started at all.
  support::StandIns stand_ins;
  const std::string path = ::getenv("PATH");
  ::setenv("PATH", stand_ins.bin().c_str(), 1);
  const auto absent = ExtractSingleFrame("clip.mp4", "frame.jpeg");
  ::setenv("PATH", path.c_str(), 1);
  EXPECT_FALSE(absent.ok);
  EXPECT_FALSE(absent.error.empty());
}

}  // namespace
}  // namespace helpers
