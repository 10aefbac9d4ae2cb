// The ffmpeg capture runners.
#include "rtspclient/ffmpeg_runners.h"

#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <initializer_list>
#include <stop_token>
#include <thread>

#include "helpers/clock.h"
#include "helpers/fd.h"
#include "helpers/log.h"
#include "helpers/peer_text.h"
#include "helpers/process.h"
#include "helpers/thread_name.h"
#include "rtspclient/rtsp_session.h"
#include "rtspclient/seams.h"
#include "rtspclient/url_mask.h"

namespace rtspclient {
namespace {

std::atomic<int64_t> g_start_grace_ms{0};  // 0: kStartGrace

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

// The end of ffmpeg's output (masked before it is cut), where it says what went wrong; the head is its banner
// and stream list.
std::string outputTail(const helpers::ProcessResult& r, const UrlMasker& mask) {
  constexpr size_t kKept = 2048;
  const std::string all = mask(r.out + r.err);
  return all.size() <= kKept ? all : "..." + all.substr(all.size() - kKept);
}

// ffmpeg reading MPEG-TS on its standard input, with the given output arguments.
std::vector<std::string> pipedArgs(std::initializer_list<std::string> output_args) {
  std::vector<std::string> argv = {"ffmpeg", "-y", "-f", "mpegts", "-i", "pipe:0"};
  argv.insert(argv.end(), output_args);
  return argv;
}

// The command as logged: ffmpeg's arguments, then where its input comes from (masked).
std::string commandLine(const std::vector<std::string>& argv, const UrlMasker& mask, const std::string& url) {
  return joinArgs(argv) + " < " + mask(url);
}

struct Run {
  helpers::ProcessResult ffmpeg;  // what ffmpeg did (when it was started)
  SessionOutcome read;            // what the reader did
  std::string error;              // "" on success
};

// Reads `url` in-process and feeds its video to ffmpeg (argv, with "pipe:0" as input) through a socket on its
// standard input; ffmpeg is started only once the session is set up. A helper thread waits for ffmpeg (draining
// its output, killing it at the bound) while this thread reads the stream; ffmpeg's end stops the reader, and
// the reader's end (the socket closed) lets ffmpeg finish its file. Success needs exit status 0 and a non-empty
// output file; on failure the partial output is removed, so nobody uploads it as a good capture.
Run runPiped(const std::string& url, const std::vector<std::string>& argv, const std::string& output_file,
             std::string_view duration, Transport transport, int64_t max_bytes) {
  Run run;
  const auto bound = CaptureTimeout(duration);
  std::stop_source ffmpeg_ended;
  helpers::ChildProcess child;
  std::string start_error;
  bool started = false;
  std::jthread waiter;  // joined below, before anything it uses goes away

  ReadOptions options;
  options.transport = transport;
  options.max_bytes = max_bytes;
  options.max_duration = bound;
  options.stop = ffmpeg_ended.get_token();
  const OutputOpener open_ffmpeg = [&](std::string& error) -> int {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
      error = fmt::format("socketpair: {}", std::strerror(errno));
      return -1;
    }
    helpers::ProcessOptions opts;
    opts.argv = argv;
    opts.input = helpers::ProcessOptions::Input::kFd;
    const helpers::UniqueFd childEnd(sv[0]);  // the child has its own copy once started
    helpers::UniqueFd ourEnd(sv[1]);
    opts.stdin_fd = childEnd.get();
    opts.env = helpers::PlainEnvironment();
    opts.timeout = bound;
    started = child.Start(opts, start_error);
    if (!started) {
      error = start_error;
      return -1;
    }
    waiter = std::jthread([&run, &child, &ffmpeg_ended] {
      helpers::NameThisThread("qv-capture");
      run.ffmpeg = child.Wait();
      ffmpeg_ended.request_stop();
    });
    return ourEnd.release();  // the session owns it from here
  };
  run.read = ReadSession(url, open_ffmpeg, options, false);
  const bool ffmpeg_ended_first = ffmpeg_ended.stop_requested();
  if (waiter.joinable()) {
    waiter.join();
  }

  if (!run.read.output_opened) {
    run.error = !start_error.empty() ? start_error : run.read.Text();
  } else if (!run.ffmpeg.ok()) {
    run.error = run.ffmpeg.ErrorText();
    if (!run.read.ok && !ffmpeg_ended_first) {
      run.error += " (" + run.read.Text() + ")";  // the stream ended first: what it did explains ffmpeg's failure
    }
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

CaptureResult RecordRTSP(const std::string& input_url, const std::string& output_file, const std::string& duration,
                         int64_t max_bytes) {
  const UrlMasker mask(input_url);
  const std::vector<std::string> argv =
      pipedArgs({"-t", duration, "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-movflags",
                 "frag_keyframe+empty_moov", "-fs", std::to_string(max_bytes), output_file});
  const std::string command = commandLine(argv, mask, input_url);
  QLOG("StreamAndSnapshotRTSP ->", helpers::PeerText(command, 1024));
  const Run run = runPiped(input_url, argv, output_file, duration, Transport::kTcp, max_bytes);
  helpers::SleepFor(std::chrono::seconds(1));
  if (!run.error.empty()) {
    const std::string text =
        fmt::format("Error executing FFmpeg: {}\nOutput: {}", mask(run.error), outputTail(run.ffmpeg, mask));
    QLOG(helpers::PeerText(text, 4096));  // one log line, whatever ffmpeg printed
    return {false, text};
  }
  helpers::Println("Success StreamAndSnapshotRTSP ->", command);
  return {true, ""};
}

CaptureResult StreamAndSnapshotRTSP(const std::string& input_url, const std::string& output_file,
                                    const std::string& duration, int64_t max_bytes) {
  const UrlMasker mask(input_url);
  const std::vector<std::string> argv = pipedArgs({"-ss", duration, "-f", "image2", "-vframes", "1", output_file});
  helpers::Println("StreamAndSnapshotRTSP ->", commandLine(argv, mask, input_url));
  const Run run = runPiped(input_url, argv, output_file, duration, Transport::kTcp, max_bytes);
  helpers::SleepFor(std::chrono::seconds(1));
  if (!run.error.empty()) {
    return {false,
            fmt::format("Error executing FFmpeg: {}\nOutput: {}", mask(run.error), outputTail(run.ffmpeg, mask))};
  }
  return {true, ""};
}

CaptureResult StreamRTSPAndSaveSegment(const std::string& rtsp_url, const std::string& output_file,
                                       const std::string& duration, int64_t max_bytes) {
  const UrlMasker mask(rtsp_url);
  if (::unlink(output_file.c_str()) != 0 && errno != ENOENT) {
    return {false, fmt::format("remove {}: {}", output_file, std::strerror(errno))};
  }
  const std::vector<std::string> argv =
      pipedArgs({"-t", duration, "-c:v", "copy", "-f", "mp4", "-fs", std::to_string(max_bytes), output_file});
  const Run run = runPiped(rtsp_url, argv, output_file, duration, Transport::kAuto, max_bytes);
  // ffmpeg's own output goes where the agent's goes, but never with the credentials in it.
  if (!run.ffmpeg.out.empty()) {
    helpers::Print(mask(run.ffmpeg.out));
  }
  if (!run.ffmpeg.err.empty()) {
    helpers::EPrint(mask(run.ffmpeg.err));
  }
  if (!run.error.empty()) {
    return {false, mask(run.error)};
  }
  return {true, ""};
}

}  // namespace rtspclient
