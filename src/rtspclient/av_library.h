// libavformat, libavcodec and libavutil, loaded while a capture needs them.
//
// As Debian builds them, these three bring in about 150 shared libraries (every codec and protocol the
// distribution enables), some 19 MB resident once loaded. The agent uses them only while an in-process capture
// runs, so they are not linked into the agent: the first holder loads them (dlopen by the sonames of the headers
// we were built against) and the last one to let go unloads them again. Sanitizer builds keep them loaded, so the
// leak check still sees what the libraries hold.
//
// libavformat reports details (the failed RTSP method and status, the switch from RTP over UDP to RTP over the
// RTSP connection) only through its log. The library's log goes to a callback that keeps error lines and that one
// warning in a per-thread buffer while an AvErrorCapture on that thread wants them, and drops all other output,
// which may carry URLs with credentials.
//
// Any thread may acquire and use the functions; the load and unload are serialised inside.
#pragma once

#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/mathematics.h>
#include <libavutil/mem.h>
}

namespace rtspclient {

// X(library, function) for every libav function the readers and writers call.
#define QUORVEX_AV_FUNCTIONS(X)               \
  X(avutil, av_dict_set)                      \
  X(avutil, av_dict_set_int)                  \
  X(avutil, av_dict_free)                     \
  X(avutil, av_strerror)                      \
  X(avutil, av_log_set_callback)              \
  X(avutil, av_log_format_line2)              \
  X(avutil, av_get_media_type_string)         \
  X(avutil, av_rescale_q)                     \
  X(avutil, av_malloc)                        \
  X(avutil, av_free)                          \
  X(avutil, av_freep)                         \
  X(avcodec, avcodec_get_name)                \
  X(avcodec, av_packet_alloc)                 \
  X(avcodec, av_packet_free)                  \
  X(avcodec, av_packet_unref)                 \
  X(avformat, avformat_network_init)          \
  X(avformat, avformat_network_deinit)        \
  X(avformat, avformat_alloc_context)         \
  X(avformat, avformat_open_input)            \
  X(avformat, avformat_close_input)           \
  X(avformat, av_read_play)                   \
  X(avformat, av_read_frame)                  \
  X(avformat, avformat_alloc_output_context2) \
  X(avformat, avformat_free_context)          \
  X(avformat, avformat_new_stream)            \
  X(avformat, avformat_write_header)          \
  X(avformat, av_write_frame)                 \
  X(avformat, av_write_trailer)               \
  X(avformat, avio_alloc_context)             \
  X(avformat, avio_flush)                     \
  X(avformat, avio_context_free)

// The loaded functions, under their own names.
struct AvApi {
#define QUORVEX_AV_MEMBER(lib, name) decltype(&::name) name = nullptr;
  QUORVEX_AV_FUNCTIONS(QUORVEX_AV_MEMBER)
#undef QUORVEX_AV_MEMBER

  // The text of a libav error code.
  std::string Error(int err) const;
};

using AvHandle = std::shared_ptr<const AvApi>;

// The loaded libraries (loading them when nobody holds them yet); nullptr with the reason in `error` when they
// cannot be loaded. They stay loaded while any returned handle lives.
AvHandle AcquireAv(std::string& error);

// True while some handle holds the libraries loaded (for tests and the memory figures).
bool AvLoaded();

// The warning of the RTSP client when no RTP came over UDP and it sets the session up again over TCP.
inline constexpr const char* kTcpFallbackWarning = "retrying with TCP";

// Collects libav's error lines (and the TCP fallback warning) on this thread for the lifetime of the object.
class AvErrorCapture {
 public:
  AvErrorCapture();
  ~AvErrorCapture();
  AvErrorCapture(const AvErrorCapture&) = delete;
  AvErrorCapture& operator=(const AvErrorCapture&) = delete;
  const std::vector<std::string>& lines() const { return lines_; }
  void clear() { lines_.clear(); }

 private:
  std::vector<std::string> lines_;
};

}  // namespace rtspclient
