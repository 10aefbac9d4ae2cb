// Decode times for a stream whose transport carries only presentation times (RTP), as the MPEG-TS writer needs
// them: strictly increasing, never after the presentation time, and equal to it when nothing is reordered.
//
// The encoder may hold back at most `reorder_depth` pictures (signalled in the sequence parameter set). A decoder
// working that many pictures ahead of display can then decode picture n when picture n - depth of the output order
// is shown, so the decode time of the n-th received picture is the n-th smallest presentation time, shifted by the
// depth. The extractor keeps the presentation times not yet used as decode times (depth + 1 of them at most) in a
// min-heap and hands out the smallest; the first `depth` pictures get times one frame apart before the first
// presentation time.
//
// Lost pictures and lying parameter sets are survived: a presentation time that comes too late for its turn is
// reported as an error (the caller drops that picture) and the extractor finds its footing again by itself.
//
// Used by one muxer on one thread; not thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <queue>
#include <string>
#include <vector>

namespace rtspclient {

class DtsExtractor {
 public:
  // `frame_duration` (90 kHz units) spaces the decode times of the first pictures; 0 means unknown.
  DtsExtractor(int reorder_depth, int64_t frame_duration);

  // Updates the depth when a new sequence parameter set says otherwise.
  void SetReorderDepth(int depth);
  int reorder_depth() const { return depth_; }

  // The decode time for the next picture in decoding order with presentation time `pts` (90 kHz units), or
  // nullopt with `error` set when no valid decode time exists for it.
  std::optional<int64_t> Extract(int64_t pts, std::string& error);

 private:
  int depth_;
  int64_t frame_duration_;
  std::priority_queue<int64_t, std::vector<int64_t>, std::greater<>> pending_;
  std::optional<int64_t> prev_dts_;
};

}  // namespace rtspclient
