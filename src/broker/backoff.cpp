// Random waits between connection attempts.
#include "broker/backoff.h"

#include <algorithm>

namespace broker {

helpers::Duration Backoff::uniform(helpers::Duration lo, helpers::Duration hi) {
  using std::chrono::milliseconds;
  // Both ends can be drawn, and `lo` must not exceed `hi`, as the distribution requires.
  const auto a = std::chrono::duration_cast<milliseconds>(lo).count();
  const auto b = std::chrono::duration_cast<milliseconds>(hi).count();
  return milliseconds(std::uniform_int_distribution<int64_t>(a, b)(rng_));
}

helpers::Duration Backoff::Next() {
  // Doubled before the draw: after a reset the waits are 1 to 2 s, then 1 to 4 s, and the tenth
  // call reaches the cap.
  bound_ = std::min<helpers::Duration>(bound_ * 2, kReconnectMax);
  return uniform(kReconnectMin, bound_);
}

helpers::Duration Backoff::FirstRetryOffset() { return uniform(std::chrono::seconds(1), kFirstConnectRetry); }

}  // namespace broker
