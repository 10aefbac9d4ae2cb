// Frame extraction with ffmpeg.
#include "helpers/extract_frame.h"

#include <sys/stat.h>
#include <unistd.h>

#include "helpers/process.h"

namespace helpers {

CaptureResult ExtractSingleFrame(const std::string& video_path, const std::string& image_name) {
  ProcessOptions opts;
  opts.argv = {"ffmpeg", "-y", "-i", video_path, "-vf", "select=eq(n\\,0)", "-vframes", "1", image_name};
  opts.out = ProcessOptions::Output::kInherit;
  opts.err = ProcessOptions::Output::kInherit;
  opts.timeout = kExtractFrameTimeout;
  opts.env = PlainEnvironment();  // nothing of the agent's settings reaches a program that reads outside data
  const ProcessResult r = RunProcess(opts);
  CaptureResult result;
  if (!r.ok()) {
    result.error = r.ErrorText();
  } else {
    struct stat st {};
    if (::stat(image_name.c_str(), &st) != 0 || st.st_size == 0) {
      // ffmpeg exits 0 when the video has no frame at all; there is no picture to hand on then.
      result.error = "ffmpeg wrote no image to " + image_name;
    }
  }
  if (!result.error.empty()) {
    ::unlink(image_name.c_str());
    return result;
  }
  result.ok = true;
  return result;
}

}  // namespace helpers
