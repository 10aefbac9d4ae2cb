// The in-process RTSP reader on libavformat.
//
// libavformat's RTSP demuxer does DESCRIBE and SETUP (of every media) in avformat_open_input; with "initial_pause"
// it waits for av_read_play to send PLAY, so the media choice and the muxer come before playing. Its packets are
// whole Annex-B access units with presentation times (the first may have none) but no decode times; those come
// from the muxer's extractor. RTCP is handled inside libavformat and never reaches us.
//
// libav is loaded for the call (see av_library.h), and its error lines are collected while the call runs.
#include "rtspclient/rtsp_client.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "helpers/log.h"
#include "rtspclient/av_library.h"
#include "rtspclient/mpegts_muxer_h264.h"
#include "rtspclient/mpegts_muxer_h265.h"
#include "rtspclient/param_sets.h"
#include "rtspclient/rtsp_session.h"
#include "rtspclient/url_mask.h"

namespace rtspclient {
namespace {

using SteadyClock = std::chrono::steady_clock;

// ---- transport memory --------------------------------------------------------------------------------------------

// Recorders ("host:port") whose RTP over UDP never arrived: they are asked for TCP straight away, which saves the
// wait for the fallback on every later capture. A few dozen at most on a site; the oldest goes first.
class TcpRecorders {
 public:
  bool Contains(const std::string& key) {
    std::lock_guard lock(mu_);
    return std::find(keys_.begin(), keys_.end(), key) != keys_.end();
  }
  void Add(const std::string& key) {
    std::lock_guard lock(mu_);
    if (std::find(keys_.begin(), keys_.end(), key) != keys_.end()) {
      return;
    }
    if (keys_.size() >= kMax) {
      keys_.pop_front();
    }
    keys_.push_back(key);
  }

 private:
  static constexpr size_t kMax = 64;
  std::mutex mu_;
  std::deque<std::string> keys_;  // guarded by mu_
};

TcpRecorders& tcpRecorders() {
  static auto* r = new TcpRecorders();  // never destroyed: a capture may end while the process exits
  return *r;
}

// ---- session -------------------------------------------------------------------------------------------------

// The interrupt callback's view: a wall-clock deadline for the blocking call in progress and the stop request.
struct Interrupt {
  SteadyClock::time_point deadline;
  std::stop_token stop;
  bool honour_stop = true;
};

int interruptCallback(void* opaque) {
  const auto* in = static_cast<const Interrupt*>(opaque);
  if (in->honour_stop && in->stop.stop_requested()) {
    return 1;
  }
  return SteadyClock::now() > in->deadline ? 1 : 0;
}

// Owns the client; closing it sends TEARDOWN within a short bound and frees everything.
struct Client {
  const AvApi* av = nullptr;
  AVFormatContext* ic = nullptr;
  Interrupt* interrupt = nullptr;
  ~Client() {
    if (ic != nullptr) {
      interrupt->honour_stop = false;
      interrupt->deadline = SteadyClock::now() + std::chrono::seconds(2);
      av->avformat_close_input(&ic);
    }
  }
};

// Either muxer behind one face.
struct Muxer {
  std::unique_ptr<MpegtsMuxerH264> h264;
  std::unique_ptr<MpegtsMuxerH265> h265;
  std::string Encode(const std::vector<std::string_view>& au, int64_t pts) {
    return h265 ? h265->Encode(au, pts) : h264->Encode(au, pts);
  }
  std::string Close() { return h265 ? h265->Close() : h264->Close(); }
  bool wrote_any() const { return h265 ? h265->wrote_any() : h264->wrote_any(); }
  bool write_failed() const { return h265 ? h265->write_failed() : h264->write_failed(); }
  int64_t bytes_written() const { return h265 ? h265->bytes_written() : h264->bytes_written(); }
};

std::string codecName(const AvApi& av, AVCodecID id) {
  switch (id) {
    case AV_CODEC_ID_H264:
      return "H264";
    case AV_CODEC_ID_HEVC:
      return "H265";
    case AV_CODEC_ID_AAC:
      return "MPEG-4 Audio";
    case AV_CODEC_ID_PCM_ALAW:
    case AV_CODEC_ID_PCM_MULAW:
      return "G711";
    case AV_CODEC_ID_OPUS:
      return "Opus";
    case AV_CODEC_ID_MJPEG:
      return "M-JPEG";
    default:
      return av.avcodec_get_name(id);
  }
}

std::string mediaText(const AvApi& av, const AVStream* st) {
  const char* type = av.av_get_media_type_string(st->codecpar->codec_type);
  return fmt::format("{{{} {} [{}]}}", type != nullptr ? type : "unknown", st->index,
                     codecName(av, st->codecpar->codec_id));
}

// The libavformat error of a failed open, with the library's own detail line when it gave one.
std::string openErrorText(const AvApi& av, int ret, const AvErrorCapture& capture, const UrlMasker& mask) {
  std::string text = av.Error(ret);
  for (auto it = capture.lines().rbegin(); it != capture.lines().rend(); ++it) {
    if (it->find("method ") != std::string::npos) {
      text += " (" + *it + ")";
      break;
    }
  }
  return mask(text);
}

bool fellBackToTcp(const AvErrorCapture& capture) {
  return std::any_of(capture.lines().begin(), capture.lines().end(),
                     [](const std::string& l) { return l.find(kTcpFallbackWarning) != std::string::npos; });
}

bool setupFailed(const AvErrorCapture& capture) {
  for (auto it = capture.lines().rbegin(); it != capture.lines().rend(); ++it) {
    if (it->find("method ") != std::string::npos) {
      return it->find("method SETUP") != std::string::npos;
    }
  }
  return false;
}

// First NAL unit of each wanted type in the extradata of the session description.
std::string_view findUnit(const std::vector<std::string_view>& units, int type, bool h265) {
  for (const auto u : units) {
    if (u.empty()) {
      continue;
    }
    const int t = h265 ? (u[0] >> 1) & 0x3F : u[0] & 0x1F;
    if (t == type) {
      return u;
    }
  }
  return {};
}

SessionOutcome fail(SessionOutcome& out, std::string label, std::string detail = "") {
  out.ok = false;
  out.label = std::move(label);
  out.detail = std::move(detail);
  return out;
}

}  // namespace

std::string SessionOutcome::Text() const { return detail.empty() ? label : label + " " + detail; }

SessionOutcome ReadSession(const std::string& url, const OutputOpener& open_output, const ReadOptions& options,
                           bool print_packets) {
  SessionOutcome out;
  const UrlMasker mask(url);
  UrlParts parts;
  std::string error;
  if (!ParseURL(url, parts, error)) {
    return fail(out, "Error parsing URL:", error);
  }
  if (parts.scheme != "rtsp" && parts.scheme != "rtsps") {
    return fail(out, "Error starting RTSP client:", fmt::format("unsupported scheme \"{}\"", parts.scheme));
  }
  std::string load_error;
  const AvHandle av = AcquireAv(load_error);  // first: it must outlive everything below that uses the library
  if (!av) {
    return fail(out, "Error starting RTSP client:", load_error);
  }
  const std::string recorder = parts.host + ":" + (parts.port.empty() ? "554" : parts.port);
  const bool tcp = options.transport == Transport::kTcp || tcpRecorders().Contains(recorder);
  AvErrorCapture capture;
  Interrupt interrupt{SteadyClock::now() + options.connect_timeout, options.stop, true};
  Client client;
  client.av = av.get();
  client.interrupt = &interrupt;
  client.ic = av->avformat_alloc_context();
  if (client.ic == nullptr) {
    return fail(out, "Error starting RTSP client:", "out of memory");
  }
  client.ic->interrupt_callback.callback = &interruptCallback;
  client.ic->interrupt_callback.opaque = &interrupt;

  // DESCRIBE and SETUP of every media; PLAY waits for av_read_play. The library's socket time-out is also how
  // long it waits for RTP over UDP before it sets the session up again over TCP.
  AVDictionary* opts = nullptr;
  av->av_dict_set(&opts, "initial_pause", "1", 0);
  if (tcp) {
    av->av_dict_set(&opts, "rtsp_transport", "tcp", 0);
  }
  av->av_dict_set_int(&opts, "timeout",
                      std::chrono::duration_cast<std::chrono::microseconds>(options.stall_timeout).count(), 0);
  int ret = av->avformat_open_input(&client.ic, EscapeURLBlanks(url).c_str(), nullptr, &opts);
  av->av_dict_free(&opts);
  if (ret < 0) {
    client.ic = nullptr;  // freed by libavformat
    return fail(out, setupFailed(capture) ? "Error setting up media:" : "Error describing RTSP stream:",
                openErrorText(*av, ret, capture, mask));
  }

  // The first H.265 media, else the first H.264 media.
  int chosen = -1;
  for (const AVCodecID wanted : {AV_CODEC_ID_HEVC, AV_CODEC_ID_H264}) {
    for (unsigned i = 0; i < client.ic->nb_streams && chosen < 0; ++i) {
      if (client.ic->streams[i]->codecpar->codec_id == wanted) {
        chosen = static_cast<int>(i);
      }
    }
    if (chosen >= 0) {
      break;
    }
  }
  if (chosen < 0) {
    return fail(out, "Media not found");
  }
  AVStream* video = client.ic->streams[chosen];
  const bool h265 = video->codecpar->codec_id == AV_CODEC_ID_HEVC;
  const std::string_view extradata(reinterpret_cast<const char*>(video->codecpar->extradata),
                                   video->codecpar->extradata != nullptr ? video->codecpar->extradata_size : 0);
  const auto units = SplitAnnexB(extradata);

  const int fd = open_output(error);
  if (fd < 0) {
    return fail(out, "Error creating MPEG-TS muxer:", mask(error));
  }
  out.output_opened = true;
  auto writer = TsWriter::Create(fd, h265 ? VideoCodec::kH265 : VideoCodec::kH264, error);
  if (!writer) {
    return fail(out, "Error creating MPEG-TS muxer:", mask(error));
  }
  Muxer muxer;
  if (h265) {
    muxer.h265 = MpegtsMuxerH265::Create(std::move(writer), findUnit(units, 32, true), findUnit(units, 33, true),
                                         findUnit(units, 34, true));
  } else {
    muxer.h264 = MpegtsMuxerH264::Create(std::move(writer), findUnit(units, 7, false), findUnit(units, 8, false));
  }

  capture.clear();
  interrupt.deadline = SteadyClock::now() + options.connect_timeout;
  ret = av->av_read_play(client.ic);
  if (ret < 0) {
    muxer.Close();
    return fail(out, "Error starting playback:", openErrorText(*av, ret, capture, mask));
  }

  AVPacket* pkt = av->av_packet_alloc();
  std::string line;
  // The session's own end, when bounded: every stall deadline is capped by it, so a blocked read also ends there.
  const auto session_end =
      options.max_duration.count() > 0 ? SteadyClock::now() + options.max_duration : SteadyClock::time_point::max();
  // Before the first packet the library may still give up on UDP and set the session up again over TCP.
  interrupt.deadline = std::min(SteadyClock::now() + options.stall_timeout + options.connect_timeout, session_end);
  for (;;) {
    ret = av->av_read_frame(client.ic, pkt);
    if ((ret == AVERROR(EAGAIN) || ret == AVERROR_INVALIDDATA) && !options.stop.stop_requested() &&
        SteadyClock::now() <= interrupt.deadline) {
      // A malformed RTP packet (wrong size, broken aggregation) is dropped like any bad packet; the session goes
      // on, and the stall bound still ends it when nothing good arrives any more.
      continue;
    }
    if (ret < 0) {
      break;  // the server ended the stream, the connection failed, a time-out or a stop request
    }
    // A packet that comes only after the stall bound has passed is the parser's last access unit, flushed when
    // the read timed out: it is kept, but does not extend the session.
    const auto now = SteadyClock::now();
    if (now <= interrupt.deadline) {
      interrupt.deadline = std::min(now + options.stall_timeout, session_end);
    }
    const AVStream* st = client.ic->streams[pkt->stream_index];
    line.clear();
    if (print_packets) {
      line = fmt::format("RTP packet from media {}\nInfo -> {}\n", mediaText(*av, st),
                         codecName(*av, st->codecpar->codec_id));
    }
    if (pkt->pts == AV_NOPTS_VALUE) {
      line += print_packets ? "Waiting for timestamp" : "";
    } else if (pkt->stream_index == chosen) {
      const auto au = SplitAnnexB(std::string_view(reinterpret_cast<const char*>(pkt->data), pkt->size));
      if (!au.empty()) {
        const int64_t pts = av->av_rescale_q(pkt->pts, st->time_base, AVRational{1, 90000});
        const std::string err = muxer.Encode(au, pts);
        if (print_packets) {
          line += err.empty() ? "Saved TS packet" : "ERR: " + err + "Saved TS packet";
        }
      }
    }
    if (!line.empty()) {
      helpers::Print(line);
    }
    av->av_packet_unref(pkt);
    if (muxer.write_failed()) {
      out.output_closed = true;  // a full disk, or a child that has read all it wanted
      break;
    }
    if (muxer.bytes_written() >= options.max_bytes) {
      out.byte_limit = true;
      break;
    }
  }
  av->av_packet_free(&pkt);
  if (fellBackToTcp(capture)) {
    tcpRecorders().Add(recorder);
  }

  out.bytes = muxer.bytes_written();
  const bool wrote = muxer.wrote_any();
  const std::string close_error = muxer.Close();
  out.bytes = std::max(out.bytes, muxer.bytes_written());
  if (!close_error.empty()) {
    return fail(out, "Error writing MPEG-TS file:", mask(close_error));
  }
  if (!wrote) {
    // A session that played but delivered no picture: an empty clip is not a recording.
    return fail(out, "Error recording RTSP stream:", "no video received");
  }
  out.ok = true;
  return out;
}

helpers::CaptureResult ReadRTSPToFile(const std::string& url, const std::string& file, const ReadOptions& options) {
  const SessionOutcome out = ReadSession(
      url,
      [&file](std::string& error) {
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd < 0) {
          error = "open " + file + ": " + std::strerror(errno);
        }
        return fd;
      },
      options, true);
  if (out.output_opened && !out.ok) {
    ::unlink(file.c_str());  // an empty or half-written file is no recording
  }
  if (!out.ok) {
    helpers::Println(out.Text());
    return {false, out.Text()};
  }
  if (out.byte_limit) {
    QLOG("RTSP recording cut at its size limit:", fmt::format("{} bytes", out.bytes));
  }
  return {true, ""};
}

bool Get_RTSP_Read(const std::string& url, const std::string& file) { return Get_RTSP_Read(url, file, ReadOptions{}); }

bool Get_RTSP_Read(const std::string& url, const std::string& file, const ReadOptions& options) {
  return ReadRTSPToFile(url, file, options).ok;
}

}  // namespace rtspclient
