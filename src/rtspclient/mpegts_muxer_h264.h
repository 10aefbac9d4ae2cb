// The H.264 muxer of one reader session: filters and prefixes each access unit (delimiter in front, parameter
// sets in front of IDR units, nothing before the first IDR), derives its decode time and writes it unchanged into
// the MPEG-TS file.
//
// Used only by the reader's packet loop (one thread); not thread-safe.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rtspclient/dts_extractor.h"
#include "rtspclient/param_sets.h"
#include "rtspclient/ts_writer.h"

namespace rtspclient {

class MpegtsMuxerH264 {
 public:
  // The muxer over its writer; `sps` and `pps` are those of the session description (may be empty).
  static std::unique_ptr<MpegtsMuxerH264> Create(std::unique_ptr<TsWriter> w, std::string_view sps,
                                                 std::string_view pps);

  // One access unit (its NAL units without start codes) with its presentation time in 90 kHz units.
  // "" when written or left out on purpose; else the error.
  std::string Encode(const std::vector<std::string_view>& au, int64_t pts);
  // Flushes and closes the file; "" or the error.
  std::string Close() { return w_->Close(); }
  bool wrote_any() const { return w_->wrote_any(); }
  bool write_failed() const { return w_->write_failed(); }
  int64_t bytes_written() const { return w_->bytes_written(); }

 private:
  explicit MpegtsMuxerH264(std::unique_ptr<TsWriter> w) : w_(std::move(w)) {}
  void storeSps(std::string_view nal);

  Bytes sps_;  // last sequence parameter set seen
  Bytes pps_;  // last picture parameter set seen
  std::unique_ptr<TsWriter> w_;
  std::optional<DtsExtractor> dts_extractor_;  // absent until the first IDR
};

}  // namespace rtspclient
