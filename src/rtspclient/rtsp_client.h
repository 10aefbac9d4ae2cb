// The in-process RTSP reader: records the H.265 (preferred) or H.264 video of an RTSP session unchanged into an
// MPEG-TS file, on libavformat's RTSP client and MPEG-TS muxer, without decoding.
//
// Transport: RTP over UDP first, and over the RTSP connection (TCP) when the server refuses UDP or when no RTP
// arrives over UDP within `stall_timeout` (a firewall between the recorder and the board); a recorder that needed
// that fallback once is asked for TCP straight away afterwards, for the life of the process.
//
// Bounds: connecting, describing and setting up must finish within `connect_timeout`; the first packet must come
// within `stall_timeout` plus `connect_timeout` after PLAY (room for the fallback to set the session up again);
// once packets flow, a session that delivers nothing for `stall_timeout` is ended (as a server that ends the
// stream would). A stop request ends the session the same way, and so does `max_duration` (when set) once that
// long has been played, and `max_bytes` once that much has been written: a recorder that keeps streaming past the
// end of a playback period cannot hold the caller or fill the disk.
//
// Any thread may call; each call has its own client and muxer and blocks until the session has ended.
#pragma once

#include <chrono>
#include <cstdint>
#include <stop_token>
#include <string>

#include "helpers/extract_frame.h"

namespace rtspclient {

// What a capture writes at most when the caller sets no other bound.
inline constexpr int64_t kDefaultMaxCaptureBytes = int64_t{1} << 30;

enum class Transport {
  kAuto,  // UDP, falling back to TCP
  kTcp,   // RTP interleaved on the RTSP connection only
};

struct ReadOptions {
  std::chrono::milliseconds connect_timeout{15000};
  std::chrono::milliseconds stall_timeout{10000};
  std::chrono::milliseconds max_duration{0};    // of playing; zero: until the server ends the stream
  int64_t max_bytes = kDefaultMaxCaptureBytes;  // of MPEG-TS written; the session ends once it is reached
  Transport transport = Transport::kAuto;
  std::stop_token stop;
};

// Records `url` into `file` (created or truncated, mode 0666). True when a session was played until it ended and
// the file holds at least one complete access unit; false when anything before playing failed, nothing was
// recorded or the file could not be written completely. A false result leaves no file behind. The reason of a
// failure is printed on standard output.
bool Get_RTSP_Read(const std::string& url, const std::string& file);
bool Get_RTSP_Read(const std::string& url, const std::string& file, const ReadOptions& options);

// The same, with the reason of a failure returned (the line that was printed) for the caller's log.
helpers::CaptureResult ReadRTSPToFile(const std::string& url, const std::string& file, const ReadOptions& options);

}  // namespace rtspclient
