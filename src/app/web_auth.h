// Console credentials and guessing limits: argon2id password hashes (libsodium), the random grant token, a bound
// on concurrent hashing, and the lock-out after repeated failed logins.
// Threads: the web server's request tasks. PasswordHasher and LoginThrottle each guard their state with their own
// lock; the free functions are thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "helpers/clock.h"

namespace app::web {

// Prefix of the stored hash form; any other stored value is a plain password left by an earlier setup.
inline constexpr std::string_view kHashPrefix = "$argon2id$";

bool IsPasswordHash(std::string_view stored);

// 32 random bytes from libsodium as 64 lower-case hexadecimal digits.
std::string NewGrantToken();

// Constant-time comparison of two texts (different lengths never match).
bool SameSecret(std::string_view a, std::string_view b);

// Hashing and verification bounded to `slots` at a time: each argon2id run takes about 64 MiB and 80 ms, so a
// burst of logins must not exhaust the board's memory. Callers beyond the bound wait for a free slot.
class PasswordHasher {
 public:
  explicit PasswordHasher(size_t slots);
  // The "$argon2id$..." form of `password`; "" when libsodium cannot allocate its memory.
  std::string Hash(std::string_view password);
  // Whether `password` matches `stored`, which is either a hash or a plain password.
  bool Verify(std::string_view stored, std::string_view password);

 private:
  class Slot;
  std::mutex mu_;
  std::condition_variable cv_;
  size_t free_;  // guarded by mu_
};

// Lock-out of a client address after repeated failed logins: the first kFreeFailures failures in a row cost
// nothing; each further one locks the address out for kFirstLock, doubling up to kMaxLock. A success, or
// kForgetAfter without a failure, clears the address. The technician is never locked out for more than kMaxLock.
class LoginThrottle {
 public:
  static constexpr int kFreeFailures = 5;
  static constexpr std::chrono::seconds kFirstLock{15};
  static constexpr std::chrono::seconds kMaxLock{120};
  static constexpr std::chrono::minutes kForgetAfter{15};
  static constexpr size_t kMaxAddresses = 1024;

  // The time left on the address's lock-out (zero when it may try).
  std::chrono::seconds LockedFor(const std::string& address);
  void Failure(const std::string& address);
  void Success(const std::string& address);
  void Clear();

 private:
  struct Record {
    int failures = 0;
    helpers::TimePoint lastFailure{};
    helpers::TimePoint lockedUntil{};
  };
  void ForgetStale(helpers::TimePoint now);  // mu_ held

  std::mutex mu_;
  std::map<std::string, Record> records_;  // guarded by mu_
};

}  // namespace app::web
