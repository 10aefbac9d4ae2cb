// A test RTSP server on loopback: tests/support/rtsp_server.py run with Debian's /usr/bin/python3 on a free port.
//
// By default it is GStreamer's RTSP server with the mounts /h264 (live H.264 test pattern), /h264b (live H.264 with
// B-frames), /h265 (live H.265), /clip (a 3-second H.264 clip that ends by itself), /clip-h265 (a 6-second H.265
// clip), /audio (audio only), /both (H.264 first, H.265 second) and /tcp-only (live H.264, refusing RTP over UDP);
// with `clip` also /file (that MPEG-TS file, shared by all clients). With `user`, every mount asks for basic
// authentication. With `drop_udp`, a relay in front of it loses every RTP packet sent over UDP (a firewall between
// recorder and board) and notes the transport each SETUP asked for (Setups()). With `scripted`, a hand-written server
// replays a broken scenario instead (garbage_sdp, no_video, huge_sdp, empty_sps, bad_rtp, stop_mid, or any other name
// for a clean H.264 stream).
//
// The constructor returns once the server accepts connections (or failed: see ok()); the destructor stops it.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace support {

class RtspServer {
 public:
  struct Options {
    std::string scripted;
    std::string clip;
    std::string user;
    std::string password;
    // Extra mounts serving the live H.264 test pattern (a camera's path on a recorder, "/ISAPI/...").
    std::vector<std::string> aliases;
    bool drop_udp = false;
  };
  RtspServer() : RtspServer(Options{}) {}
  explicit RtspServer(const Options& options);
  ~RtspServer();
  RtspServer(const RtspServer&) = delete;
  RtspServer& operator=(const RtspServer&) = delete;

  bool ok() const { return port_ > 0; }
  int port() const { return port_; }
  // "rtsp://127.0.0.1:PORT" + path, with "user:password@" in front of the host when given.
  std::string Url(const std::string& path, const std::string& credentials = "") const;
  // With drop_udp: "udp" or "tcp" for every SETUP so far, oldest first.
  std::vector<std::string> Setups() const;

 private:
  TempDir workdir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace support
