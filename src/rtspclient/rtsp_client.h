// The in-process RTSP reader: records the H.265 (preferred) or H.264 video of an RTSP session unchanged into an
// MPEG-TS file, on libavformat's RTSP client and MPEG-TS muxer, without decoding.
//
// Bounds: connecting, describing and setting up must finish within `connect_timeout`; once playing, a session
// that delivers nothing for `stall_timeout` is ended (as a server that ends the stream would). A stop request ends
// the session the same way, and so does `max_duration` (when set) once that long has been played: a recorder
// that keeps streaming past the end of a playback period cannot hold the caller for ever.
//
// Any thread may call; each call has its own client and muxer and blocks until the session has ended.
#pragma once

#include <chrono>
#include <stop_token>
#include <string>

namespace rtspclient {

struct ReadOptions {
  std::chrono::milliseconds connect_timeout{15000};
  std::chrono::milliseconds stall_timeout{10000};
  std::chrono::milliseconds max_duration{0};  // of playing; zero: until the server ends the stream
  std::stop_token stop;
};

// Records `url` into `file` (created or truncated, mode 0666). True when a session was played until it ended and
// the file holds at least one complete access unit; false when anything before playing failed, nothing was
// recorded or the file could not be written completely. A false result leaves no file behind.
bool Get_RTSP_Read(const std::string& url, const std::string& file);
bool Get_RTSP_Read(const std::string& url, const std::string& file, const ReadOptions& options);

}  // namespace rtspclient
