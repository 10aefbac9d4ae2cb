// The ffmpeg capture runners.
#include "rtspclient/ffmpeg_runners.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "helpers/clock.h"
#include "helpers/log.h"
#include "helpers/peer_text.h"
#include "helpers/process.h"
#include "rtspclient/url_mask.h"

namespace rtspclient {
namespace {

std::atomic<int64_t> g_start_grace_ms{0};  // 0: kStartGrace

bool isRtsp(std::string_view url) {
  const auto lower = [](std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) {
      return false;
    }
    for (size_t i = 0; i < prefix.size(); ++i) {
      if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) {
        return false;
      }
    }
    return true;
  };
  return lower(url, "rtsp://") || lower(url, "rtsps://");
}

// "-timeout <µs>" for an RTSP input (ffmpeg refuses an option its input does not know, so only there).
std::vector<std::string> socketTimeoutArgs(std::string_view url) {
  if (!isRtsp(url)) {
    return {};
  }
  return {"-timeout", std::to_string(std::chrono::microseconds(kSocketTimeout).count())};
}

std::string joinArgs(const std::vector<std::string>& argv) {
  std::string out;
  for (const auto& a : argv) {
    if (!out.empty()) {
      out += ' ';
    }
    out += a;
  }
  return out;
}

bool hasContent(const std::string& file) {
  struct stat st {};
  return ::stat(file.c_str(), &st) == 0 && st.st_size > 0;
}

struct Run {
  helpers::ProcessResult result;
  std::string error;  // "" on success
};

// Runs ffmpeg to its end or its bound. Success needs exit status 0 and a non-empty output file; on failure the
// partial output is removed, so nobody uploads it as a good capture.
Run runFFmpeg(const std::vector<std::string>& argv, const std::string& output_file, std::string_view duration) {
  helpers::ProcessOptions opts;
  opts.argv = argv;
  opts.timeout = CaptureTimeout(duration);
  Run run{helpers::RunProcess(opts), ""};
  if (!run.result.ok()) {
    run.error = run.result.ErrorText();
  } else if (!hasContent(output_file)) {
    run.error = "ffmpeg wrote nothing to " + output_file;
  }
  if (!run.error.empty()) {
    ::unlink(output_file.c_str());
  }
  return run;
}

}  // namespace

std::optional<std::chrono::milliseconds> ParseFFmpegDuration(std::string_view text) {
  if (text.empty()) {
    return std::nullopt;
  }
  const bool negative = text[0] == '-';
  if (negative) {
    text.remove_prefix(1);
  }
  auto number = [](std::string_view s, double& v) {
    if (s.empty() || s.find_first_not_of("0123456789.") != std::string_view::npos) {
      return false;
    }
    const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    return ec == std::errc() && p == s.data() + s.size();
  };
  double seconds = 0;
  if (text.find(':') != std::string_view::npos) {
    // [HH:]MM:SS[.m...]
    double parts[3] = {0, 0, 0};
    int n = 0;
    size_t pos = 0;
    while (pos <= text.size()) {
      const size_t colon = std::min(text.find(':', pos), text.size());
      if (n == 3 || !number(text.substr(pos, colon - pos), parts[n])) {
        return std::nullopt;
      }
      ++n;
      pos = colon + 1;
    }
    seconds = n == 3 ? parts[0] * 3600 + parts[1] * 60 + parts[2] : parts[0] * 60 + parts[1];
  } else {
    double scale = 1;
    if (text.size() > 2 && text.substr(text.size() - 2) == "ms") {
      scale = 1e-3;
      text.remove_suffix(2);
    } else if (text.size() > 2 && text.substr(text.size() - 2) == "us") {
      scale = 1e-6;
      text.remove_suffix(2);
    } else if (text.back() == 's') {
      text.remove_suffix(1);
    }
    if (!number(text, seconds)) {
      return std::nullopt;
    }
    seconds *= scale;
  }
  if (negative || seconds > 24 * 3600.0) {
    return std::nullopt;
  }
  return std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000));
}

void SetStartGraceForTests(std::chrono::milliseconds grace) { g_start_grace_ms = grace.count(); }

std::chrono::milliseconds CaptureTimeout(std::string_view duration) {
  const int64_t set = g_start_grace_ms;
  const std::chrono::milliseconds grace = set > 0 ? std::chrono::milliseconds(set) : kStartGrace;
  const auto d = ParseFFmpegDuration(duration);
  return d ? 2 * *d + grace : grace + std::chrono::minutes(1);
}

CaptureResult RecordRTSP(const std::string& input_url, const std::string& output_file, const std::string& duration) {
  const UrlMasker mask(input_url);
  std::vector<std::string> argv = {"ffmpeg", "-rtsp_transport", "tcp"};
  const auto timeout_args = socketTimeoutArgs(input_url);
  argv.insert(argv.end(), timeout_args.begin(), timeout_args.end());
  argv.insert(argv.end(), {"-i", input_url, "-t", duration, "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt",
                           "yuv420p", "-movflags", "frag_keyframe+empty_moov", output_file});
  const std::string command = mask(joinArgs(argv));
  QLOG("StreamAndSnapshotRTSP ->", helpers::PeerText(command, 1024));
  const Run run = runFFmpeg(argv, output_file, duration);
  helpers::SleepFor(std::chrono::seconds(1));
  if (!run.error.empty()) {
    const std::string text =
        fmt::format("Error executing FFmpeg: {}\nOutput: {}", mask(run.error), mask(run.result.out + run.result.err));
    // ffmpeg's output echoes what the camera sent: kept to a bound (its banner alone is about a kilobyte).
    QLOG(fmt::format("Error executing FFmpeg: {}\nOutput: {}", mask(run.error),
                     helpers::PeerText(mask(run.result.out + run.result.err), 4096)));
    return {false, text};
  }
  helpers::Println("Success StreamAndSnapshotRTSP ->", command);
  return {true, ""};
}

CaptureResult StreamAndSnapshotRTSP(const std::string& input_url, const std::string& output_file,
                                    const std::string& duration) {
  const UrlMasker mask(input_url);
  std::vector<std::string> argv = {"ffmpeg", "-rtsp_transport", "tcp"};
  const auto timeout_args = socketTimeoutArgs(input_url);
  argv.insert(argv.end(), timeout_args.begin(), timeout_args.end());
  argv.insert(argv.end(), {"-i", input_url, "-ss", duration, "-f", "image2", "-vframes", "1", output_file});
  helpers::Println("StreamAndSnapshotRTSP ->", mask(joinArgs(argv)));
  const Run run = runFFmpeg(argv, output_file, duration);
  helpers::SleepFor(std::chrono::seconds(1));
  if (!run.error.empty()) {
    return {false, fmt::format("Error executing FFmpeg: {}\nOutput: {}", mask(run.error),
                               mask(run.result.out + run.result.err))};
  }
  return {true, ""};
}

CaptureResult StreamRTSPAndSaveSegment(const std::string& rtsp_url, const std::string& output_file,
                                       const std::string& duration) {
  const UrlMasker mask(rtsp_url);
  if (::unlink(output_file.c_str()) != 0 && errno != ENOENT) {
    return {false, fmt::format("remove {}: {}", output_file, std::strerror(errno))};
  }
  std::vector<std::string> argv = {"ffmpeg"};
  const auto timeout_args = socketTimeoutArgs(rtsp_url);
  argv.insert(argv.end(), timeout_args.begin(), timeout_args.end());
  argv.insert(argv.end(), {"-i", rtsp_url, "-t", duration, "-c:v", "copy", "-f", "mp4", output_file});
  const Run run = runFFmpeg(argv, output_file, duration);
  // ffmpeg's own output goes where the agent's goes, but never with the credentials in it.
  if (!run.result.out.empty()) {
    helpers::Print(mask(run.result.out));
  }
  if (!run.result.err.empty()) {
    helpers::EPrint(mask(run.result.err));
  }
  if (!run.error.empty()) {
    return {false, mask(run.error)};
  }
  return {true, ""};
}

}  // namespace rtspclient
