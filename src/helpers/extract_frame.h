// The first frame of a video file as an image, taken with the external program ffmpeg (started directly, never
// through a shell). Any thread may call; each call runs its own child process and blocks until it ends.
#pragma once

#include <chrono>
#include <string>

namespace helpers {

// The outcome of a capture: success, or the error text.
struct CaptureResult {
  bool ok = false;
  std::string error;
};

// The bound on the frame extraction: a local file needs seconds; a stuck ffmpeg is killed after this.
inline constexpr std::chrono::seconds kExtractFrameTimeout{60};

// Runs ffmpeg -y -i VIDEO -vf select=eq(n\,0) -vframes 1 IMAGE with ffmpeg's output going to the agent's own
// standard output and standard error. The image format follows the image name's extension; an existing image is
// overwritten. On failure (ffmpeg could not start, exited non-zero, was killed at the bound or wrote no image)
// the error says why and no partial image is left behind.
CaptureResult ExtractSingleFrame(const std::string& video_path, const std::string& image_name);

}  // namespace helpers
