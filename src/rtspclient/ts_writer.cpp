// MPEG-TS writing over libavformat with our own 4096-byte I/O buffer on a plain file descriptor.
#include "rtspclient/ts_writer.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace rtspclient {
namespace {

constexpr int kBufferSize = 4096;

}  // namespace

// Called by avio when its buffer fills or is flushed. It returns the full size or a negative
// error, never a short count. The first failure is kept in write_failed_ and write_error_, and
// later calls fail at once without touching the descriptor.
int TsWriter::writeCallback(void* opaque, uint8_t* buf, int size) {
  auto* self = static_cast<TsWriter*>(opaque);
  if (self->write_failed_) {
    return AVERROR(EIO);
  }
  int done = 0;
  while (done < size) {
    const auto len = static_cast<size_t>(size - done);
    // With MSG_NOSIGNAL a peer that has closed its end yields EPIPE instead of a SIGPIPE that
    // would end the process; send works on sockets only, hence the split.
    const ssize_t n = self->socket_ ? ::send(self->fd_.get(), buf + done, len, MSG_NOSIGNAL)
                                    : ::write(self->fd_.get(), buf + done, len);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      const int err = errno;
      self->write_failed_ = true;
      self->write_error_ = std::strerror(err);
      return AVERROR(err);
    }
    // A partial write continues where it stopped: if 1000 of 4096 bytes are taken, the next round
    // offers 3096 from buf + 1000.
    done += static_cast<int>(n);
    self->bytes_ += n;
  }
  return size;
}

std::unique_ptr<TsWriter> TsWriter::Create(const std::string& path, VideoCodec codec, std::string& error) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    error = "open " + path + ": " + std::strerror(errno);
    return nullptr;
  }
  return Create(fd, codec, error);
}

// Every failure return destroys w, whose Close releases whatever has been built so far, so the
// steps need no cleanup of their own.
std::unique_ptr<TsWriter> TsWriter::Create(int fd, VideoCodec codec, std::string& error) {
  std::unique_ptr<TsWriter> w(new TsWriter());
  w->fd_.reset(fd);  // owned from here: the destructor closes it on every way out
  struct stat fd_stat {};
  w->socket_ = ::fstat(fd, &fd_stat) == 0 && S_ISSOCK(fd_stat.st_mode);
  w->av_ = AcquireAv(error);
  if (!w->av_) {
    return nullptr;
  }
  const AvApi& av = *w->av_;
  int ret = av.avformat_alloc_output_context2(&w->oc_, nullptr, "mpegts", nullptr);
  if (ret < 0 || w->oc_ == nullptr) {
    error = "mpegts muxer: " + av.Error(ret);
    return nullptr;
  }
  auto* buffer = static_cast<unsigned char*>(av.av_malloc(kBufferSize));
  if (buffer == nullptr) {
    error = "out of memory";
    return nullptr;
  }
  w->pb_ = av.avio_alloc_context(buffer, kBufferSize, 1, w.get(), nullptr, &TsWriter::writeCallback, nullptr);
  if (w->pb_ == nullptr) {
    // Close reaches the buffer only through pb_, so without a context it has to be freed here.
    av.av_free(buffer);
    error = "out of memory";
    return nullptr;
  }
  w->oc_->pb = w->pb_;
  w->oc_->flags |= AVFMT_FLAG_CUSTOM_IO;
  AVStream* st = av.avformat_new_stream(w->oc_, nullptr);
  w->pkt_ = av.av_packet_alloc();
  if (st == nullptr || w->pkt_ == nullptr) {
    error = "out of memory";
    return nullptr;
  }
  st->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
  st->codecpar->codec_id = codec == VideoCodec::kH265 ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264;
  st->time_base = AVRational{1, 90000};
  ret = av.avformat_write_header(w->oc_, nullptr);
  if (ret < 0) {
    error = "mpegts header: " + av.Error(ret);
    return nullptr;
  }
  // Lets Close write the trailer, which libavformat allows only after a successful header.
  w->header_written_ = true;
  return w;
}

std::string TsWriter::Write(std::string_view access_unit, int64_t pts, int64_t dts, bool random_access) {
  if (write_failed_) {
    return "write: " + write_error_;
  }
  AVPacket* pkt = pkt_;
  av_->av_packet_unref(pkt);
  // The muxer only reads the data; pointing the packet at our buffer saves a copy.
  pkt->data = reinterpret_cast<uint8_t*>(const_cast<char*>(access_unit.data()));
  pkt->size = static_cast<int>(access_unit.size());
  pkt->stream_index = 0;
  // Read back from the stream because avformat_write_header may replace the time base that Create
  // asked for.
  const AVRational tb = oc_->streams[0]->time_base;
  pkt->pts = av_->av_rescale_q(pts, AVRational{1, 90000}, tb);
  pkt->dts = av_->av_rescale_q(dts, AVRational{1, 90000}, tb);
  pkt->flags = random_access ? AV_PKT_FLAG_KEY : 0;
  const int ret = av_->av_write_frame(oc_, pkt);
  // The bytes belong to the caller, so the reused packet must not keep pointing at them after the
  // return.
  pkt->data = nullptr;
  pkt->size = 0;
  if (ret < 0) {
    return write_failed_ ? "write: " + write_error_ : av_->Error(ret);
  }
  ++packets_;
  return "";
}

// May be called again, as the destructor does: what is released is reset, and a recorded write
// error is returned each time.
std::string TsWriter::Close() {
  std::string err;
  if (oc_ != nullptr) {
    if (header_written_) {
      const int ret = av_->av_write_trailer(oc_);
      if (ret < 0 && err.empty()) {
        err = av_->Error(ret);
      }
      header_written_ = false;
    }
    av_->avformat_free_context(oc_);
    oc_ = nullptr;
  }
  if (pb_ != nullptr) {
    // Pushes the last partial buffer through writeCallback, so it must come after the trailer and
    // before the descriptor is closed.
    av_->avio_flush(pb_);
    // Freed through pb_ because libavformat may have swapped the buffer allocated in Create.
    av_->av_freep(&pb_->buffer);
    av_->avio_context_free(&pb_);
  }
  if (pkt_ != nullptr) {
    av_->av_packet_free(&pkt_);
  }
  if (fd_.valid() && fd_.Close() != 0 && !write_failed_) {
    write_failed_ = true;
    write_error_ = std::strerror(errno);
  }
  // A write error takes precedence over the trailer's, since it names the cause.
  if (write_failed_) {
    return "write: " + write_error_;
  }
  return err;
}

TsWriter::~TsWriter() { Close(); }

}  // namespace rtspclient
