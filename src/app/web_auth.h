// Console credentials and guessing limits: argon2id password hashes (libsodium), the random grant token, the
// one-time setup code, a bound on concurrent hashing, and the lock-out after repeated failed logins.
// Threads: the web server's request tasks. PasswordHasher and LoginThrottle each guard their state with their own
// lock; the free functions are thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "helpers/clock.h"

namespace app::web {

// Prefix of the stored hash form; any other stored value is a plain password left by an earlier setup.
inline constexpr std::string_view kHashPrefix = "$argon2id$";

bool IsPasswordHash(std::string_view stored);

// 32 random bytes from libsodium as 64 lower-case hexadecimal digits.
std::string NewGrantToken();

// Constant-time comparison of two texts (different lengths never match).
bool SameSecret(std::string_view a, std::string_view b);

// The one-time code that first-time setup asks for, so that a stranger who reaches the console before the
// technician cannot claim it: 12 random characters from an alphabet without look-alikes (no I, L, O or U), shown in
// three groups of four ("7KQ4-XM2P-9TBW"), about 60 bits.
std::string NewSetupCode();
// Whether `entered` is `code`, ignoring case, blanks and dashes; constant time for entries of a plausible length.
bool SetupCodeMatches(std::string_view code, std::string_view entered);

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
//
// Attempts of one address are checked one at a time (Begin), and each is counted as a failure before its password
// is checked, so that a burst of simultaneous attempts costs an attacker exactly what the same attempts one after
// another would: once the lock-out begins, the rest of the burst is refused unchecked.
class LoginThrottle {
 public:
  // One login attempt; holds the address's turn until it goes out of scope.
  class Attempt {
   public:
    Attempt(Attempt&& other) noexcept;
    Attempt& operator=(Attempt&&) = delete;
    ~Attempt();
    // False while the address is locked out: the password must not be checked.
    bool allowed() const { return allowed_; }
    // The password was right: the address's failures, this attempt's included, are forgotten.
    void Succeeded();

   private:
    friend class LoginThrottle;
    Attempt(LoginThrottle* owner, std::string address, bool allowed)
        : owner_(owner), address_(std::move(address)), allowed_(allowed) {}
    LoginThrottle* owner_;
    std::string address_;
    bool allowed_;
  };

  // Waits for the address's turn, then counts the attempt as a failure unless the address is locked out.
  Attempt Begin(const std::string& address);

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
  void ForgetStale(helpers::TimePoint now);                                // mu_ held
  void FailureLocked(const std::string& address, helpers::TimePoint now);  // mu_ held
  void EndTurn(const std::string& address);

  std::mutex mu_;
  std::condition_variable turnFree_;
  std::map<std::string, Record> records_;  // guarded by mu_
  std::set<std::string> turns_;            // addresses with an attempt in progress; guarded by mu_
};

}  // namespace app::web
