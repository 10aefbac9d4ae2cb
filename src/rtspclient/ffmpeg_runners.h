// Captures that run the external program ffmpeg (started directly with an argument list, never through a shell,
// from the agent's working directory, with the file names as given).
//
// ffmpeg never opens the recorder itself: the agent reads the RTSP stream in-process (rtsp_session.h) and feeds
// its video to ffmpeg as MPEG-TS on ffmpeg's standard input, so the recorder's URL and credentials never appear in
// a child's argument list (readable by every local user in /proc) or environment (ffmpeg gets a plain one). The
// snapshot and the re-encoded clip ask the recorder for RTP over TCP; the copied segment lets the transport be
// negotiated.
//
// Every run is bounded: the reader has its connect and stall bounds, ffmpeg is killed when it runs longer than
// twice the requested duration plus kStartGrace, and what is fed and written stops at `max_bytes` (ffmpeg's "-fs"
// for its own file). A failed or killed run never leaves its partial output behind. Credentials inside the URL are
// masked in everything printed, logged or returned.
//
// Any thread may call; each call blocks until the capture has ended (plus the one-second waits), and runs one
// helper thread ("qv-capture") while ffmpeg runs, joined before it returns.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "helpers/extract_frame.h"
#include "rtspclient/rtsp_client.h"

namespace rtspclient {

using helpers::CaptureResult;

// Time granted beyond the capture itself for connecting, probing and finishing the file.
inline constexpr std::chrono::seconds kStartGrace{30};

// A re-encoded H.264 clip (fragmented MP4) of `duration` (for example "00:00:30") over RTSP/TCP.
CaptureResult RecordRTSP(const std::string& input_url, const std::string& output_file, const std::string& duration,
                         int64_t max_bytes = kDefaultMaxCaptureBytes);

// One still image taken `duration` (an offset, callers pass "00:00:01") into the stream.
CaptureResult StreamAndSnapshotRTSP(const std::string& input_url, const std::string& output_file,
                                    const std::string& duration, int64_t max_bytes = kDefaultMaxCaptureBytes);

// The video copied without re-encoding into an MP4 file of `duration`; an existing output file is removed first.
// ffmpeg's output goes to the agent's standard output and standard error (masked).
CaptureResult StreamRTSPAndSaveSegment(const std::string& rtsp_url, const std::string& output_file,
                                       const std::string& duration, int64_t max_bytes = kDefaultMaxCaptureBytes);

// ffmpeg's duration syntax ("[-][HH:]MM:SS[.m...]" or "S+[.m...][s|ms|us]") in milliseconds; nullopt when it is
// not one.
std::optional<std::chrono::milliseconds> ParseFFmpegDuration(std::string_view text);

// The run-time bound for a capture of `duration`: twice the duration plus the start grace (kStartGrace unless a test
// changed it), or the grace plus one minute when the duration cannot be read.
std::chrono::milliseconds CaptureTimeout(std::string_view duration);

}  // namespace rtspclient
