// The waits between connection attempts. Thousands of sites that lost one broker together must not come back in
// lockstep, so every wait is drawn at random:
// - the first connection is tried at once, then after a random offset of 1 to 30 s, then every 30 s;
// - after a lost connection, attempt n waits a random time between the minimum (1 s) and a bound that starts at
//   twice the minimum and doubles after every failed attempt, up to 10 minutes ("full jitter").
// Not thread-safe: the link keeps one under its own lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <random>

#include "helpers/clock.h"

namespace broker {

inline constexpr std::chrono::seconds kReconnectMin{1};
inline constexpr std::chrono::minutes kReconnectMax{10};
inline constexpr std::chrono::seconds kFirstConnectRetry{30};

class Backoff {
 public:
  explicit Backoff(uint64_t seed) : rng_(seed) {}

  // The wait before the next reconnection attempt; every call doubles the bound (up to kReconnectMax).
  helpers::Duration Next();
  // The wait before the second attempt at a first connection (the later ones follow every kFirstConnectRetry).
  helpers::Duration FirstRetryOffset();
  // A connection was made: the next loss starts again from the minimum.
  void Reset() { bound_ = kReconnectMin; }

 private:
  helpers::Duration uniform(helpers::Duration lo, helpers::Duration hi);

  std::mt19937_64 rng_;
  helpers::Duration bound_ = kReconnectMin;
};

}  // namespace broker
