// Decode times from presentation times and the reorder depth.
#include "rtspclient/dts_extractor.h"

#include <algorithm>

namespace rtspclient {
namespace {

// One frame at 25 fps: only spaces the first decode times, so any plausible value is fine.
constexpr int64_t kDefaultFrameDuration = 3600;
// A bound on the heap, so a stream of broken times cannot grow it.
constexpr size_t kMaxPending = 64;

}  // namespace

DtsExtractor::DtsExtractor(int reorder_depth, int64_t frame_duration)
    : depth_(std::clamp(reorder_depth, 0, 16)), frame_duration_(frame_duration > 0 ? frame_duration : 0) {}

void DtsExtractor::SetReorderDepth(int depth) { depth_ = std::clamp(depth, 0, 16); }

std::optional<int64_t> DtsExtractor::Extract(int64_t pts, std::string& error) {
  const int64_t step = frame_duration_ > 0 ? frame_duration_ : kDefaultFrameDuration;
  if (!prev_dts_) {
    // The first picture (an IDR, shown first): it is decoded `depth` frames before it is shown.
    pending_.push(pts);
    const int64_t dts = pts - static_cast<int64_t>(depth_) * step;
    if (depth_ == 0) {
      pending_.pop();
    }
    prev_dts_ = dts;
    return dts;
  }
  if (pts <= *prev_dts_) {
    // Shown before pictures that were already decoded: more reordering than the depth allows, or a gap.
    // Times left over from pictures that never came are dropped so later pictures are not held up by them.
    while (!pending_.empty() && pending_.top() <= *prev_dts_) {
      pending_.pop();
    }
    error = "DTS extractor: presentation time " + std::to_string(pts) + " is not after the last decode time " +
            std::to_string(*prev_dts_);
    return std::nullopt;
  }
  pending_.push(pts);
  while (!pending_.empty() && pending_.top() <= *prev_dts_) {
    pending_.pop();
  }
  int64_t dts;
  if (pending_.size() <= static_cast<size_t>(depth_)) {
    // Still filling the reorder window (start, or a depth that grew): advance by one frame, never past the
    // earliest picture still to be shown.
    dts = std::min(*prev_dts_ + step, pending_.top());
    if (dts == pending_.top()) {
      pending_.pop();
    }
  } else {
    // Steady state: take the smallest waiting time; take more when the window is over-full (the depth shrank),
    // never going past this picture's own presentation time.
    int64_t taken = pending_.top();
    pending_.pop();
    while (pending_.size() > static_cast<size_t>(depth_) || pending_.size() > kMaxPending) {
      taken = pending_.top();
      pending_.pop();
    }
    dts = std::min(taken, pts);
    if (frame_duration_ == 0 && dts - *prev_dts_ > 0 && dts - *prev_dts_ < 900000) {
      // Learn the spacing from the stream for later refills of the window.
      frame_duration_ = dts - *prev_dts_;
    }
  }
  prev_dts_ = dts;
  return dts;
}

}  // namespace rtspclient
