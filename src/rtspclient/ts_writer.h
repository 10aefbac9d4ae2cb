// The MPEG-TS writer under both muxers: one video track (H.264 or H.265) written with libavformat's MPEG-TS
// muxer through a 4096-byte buffer into a file created (or truncated) with mode 0666, or into a stream socket
// (the standard input of an ffmpeg child), which is written without SIGPIPE: a reader that went away is a failed
// write like any other.
//
// Close() writes the trailer, flushes the buffer and closes the file; the destructor does the same, so every way
// out of a capture leaves a closed file. A failed write is remembered (a full disk): the caller must not treat the
// file as complete then.
//
// Used by one muxer on one thread; not thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "helpers/fd.h"
#include "rtspclient/av_library.h"

namespace rtspclient {

enum class VideoCodec { kH264, kH265 };

class TsWriter {
 public:
  // Creates the file and the writer; nullptr with `error` set on failure (the file may then exist, empty).
  static std::unique_ptr<TsWriter> Create(const std::string& path, VideoCodec codec, std::string& error);
  // The writer on an open descriptor (a file or a stream socket), which it owns from here on (also on failure).
  static std::unique_ptr<TsWriter> Create(int fd, VideoCodec codec, std::string& error);
  ~TsWriter();
  TsWriter(const TsWriter&) = delete;
  TsWriter& operator=(const TsWriter&) = delete;

  // Writes one access unit (Annex-B) with 90 kHz times; "" or the error text.
  std::string Write(std::string_view access_unit, int64_t pts, int64_t dts, bool random_access);
  // Trailer, flush, close. "" or the first error met on the way (also an earlier failed write).
  std::string Close();

  bool wrote_any() const { return packets_ > 0; }
  bool write_failed() const { return write_failed_; }
  // Bytes handed to the file or socket so far (the buffer's content not yet among them).
  int64_t bytes_written() const { return bytes_; }

 private:
  TsWriter() = default;
  static int writeCallback(void* opaque, uint8_t* buf, int size);  // libavformat 59 wants it non-const

  AvHandle av_;  // first: the library stays loaded until everything below is freed
  helpers::UniqueFd fd_;
  bool socket_ = false;
  AVFormatContext* oc_ = nullptr;
  AVIOContext* pb_ = nullptr;
  AVPacket* pkt_ = nullptr;
  bool header_written_ = false;
  bool write_failed_ = false;
  std::string write_error_;
  int64_t packets_ = 0;
  int64_t bytes_ = 0;
};

}  // namespace rtspclient
