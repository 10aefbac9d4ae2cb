// Console credentials: argon2id hashes, grant tokens, setup codes and the failed-login lock-out.
#include "app/web_auth.h"

#include <sodium.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>

namespace app::web {

namespace {

// The function-local static runs `sodium_init` once, even when several threads arrive together,
// and keeps the outcome, so after a failure each later call throws as well. The test is `>= 0`
// because libsodium returns 1 when it is already initialised.
void InitSodium() {
  static const bool ready = [] { return sodium_init() >= 0; }();
  if (!ready) {
    throw std::runtime_error("libsodium cannot be initialised");
  }
}

}  // namespace

bool IsPasswordHash(std::string_view stored) { return stored.starts_with(kHashPrefix); }

std::string NewGrantToken() {
  InitSodium();
  unsigned char bytes[32];
  randombytes_buf(bytes, sizeof bytes);
  // Two digits per byte plus the terminating NUL that `sodium_bin2hex` writes: 65 chars for 32
  // bytes. The returned string leaves the NUL out.
  char hex[sizeof bytes * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, bytes, sizeof bytes);
  sodium_memzero(bytes, sizeof bytes);
  return std::string(hex, sizeof bytes * 2);
}

bool SameSecret(std::string_view a, std::string_view b) {
  InitSodium();
  // Comparing digests keeps the time independent of where the texts differ, whatever their lengths.
  unsigned char da[crypto_generichash_BYTES];
  unsigned char db[crypto_generichash_BYTES];
  crypto_generichash(da, sizeof da, reinterpret_cast<const unsigned char*>(a.data()), a.size(), nullptr, 0);
  crypto_generichash(db, sizeof db, reinterpret_cast<const unsigned char*>(b.data()), b.size(), nullptr, 0);
  return sodium_memcmp(da, db, sizeof da) == 0 && a.size() == b.size();
}

namespace {

constexpr std::string_view kSetupAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
constexpr size_t kSetupLength = 12;

}  // namespace

std::string NewSetupCode() {
  InitSodium();
  std::string code;
  for (size_t i = 0; i < kSetupLength; ++i) {
    // Puts a dash before characters 4 and 8 but not before the first, so 12 characters come out as
    // 14 with the dashes.
    if (i > 0 && i % 4 == 0) {
      code += '-';
    }
    // `randombytes_uniform` picks each index without modulo bias; with 32 symbols, each character
    // carries 5 bits.
    code += kSetupAlphabet[randombytes_uniform(static_cast<uint32_t>(kSetupAlphabet.size()))];
  }
  return code;
}

bool SetupCodeMatches(std::string_view code, std::string_view entered) {
  const auto normal = [](std::string_view text) {
    std::string out;
    for (const char c : text.substr(0, 256)) {
      if (c == '-' || c == ' ' || c == '\t') {
        continue;
      }
      out += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    }
    return out;
  };
  const std::string want = normal(code);
  // Without the test for an empty `want`, a blank code would match an entry of nothing but dashes,
  // since both normalise to "". The length limit on `entered` matters because `normal` reads just
  // the first 256 characters: a longer entry would otherwise be judged by its beginning alone.
  return !want.empty() && entered.size() <= 256 && SameSecret(want, normal(entered));
}

// Holds one of the hasher's slots for its lifetime. The destructor gives the slot back on every
// way out of `Hash` and `Verify`, so an early return cannot lose one. It must not outlive the
// hasher it refers to.
class PasswordHasher::Slot {
 public:
  explicit Slot(PasswordHasher& h) : h_(h) {
    std::unique_lock lock(h_.mu_);
    h_.cv_.wait(lock, [this] { return h_.free_ > 0; });
    --h_.free_;
  }
  ~Slot() {
    {
      std::lock_guard lock(h_.mu_);
      ++h_.free_;
    }
    h_.cv_.notify_one();
  }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;

 private:
  PasswordHasher& h_;
};

// At least one slot is kept, because with zero every `Hash` would wait forever. Initialising
// libsodium here covers the `crypto_pwhash` calls below, which do not do it themselves.
PasswordHasher::PasswordHasher(size_t slots) : free_(std::max<size_t>(slots, 1)) { InitSodium(); }

std::string PasswordHasher::Hash(std::string_view password) {
  Slot slot(*this);
  char out[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str_alg(out, password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                            crypto_pwhash_MEMLIMIT_INTERACTIVE, crypto_pwhash_ALG_ARGON2ID13) != 0) {
    return {};
  }
  return out;
}

bool PasswordHasher::Verify(std::string_view stored, std::string_view password) {
  // A plain stored password is compared directly and takes no slot, since no argon2id run is
  // needed.
  if (!IsPasswordHash(stored)) {
    return SameSecret(stored, password);
  }
  // libsodium wants the hash as a NUL-terminated text inside a buffer of crypto_pwhash_STRBYTES.
  if (stored.size() >= crypto_pwhash_STRBYTES) {
    return false;
  }
  char hash[crypto_pwhash_STRBYTES] = {};
  std::copy(stored.begin(), stored.end(), hash);
  Slot slot(*this);
  return crypto_pwhash_str_verify(hash, password.data(), password.size()) == 0;
}

std::chrono::seconds LoginThrottle::LockedFor(const std::string& address) {
  const auto now = helpers::Now();
  std::lock_guard lock(mu_);
  const auto it = records_.find(address);
  if (it == records_.end() || it->second.lockedUntil <= now) {
    return std::chrono::seconds(0);
  }
  // Rounded up, so a remaining half second reads as one second rather than none.
  return std::chrono::ceil<std::chrono::seconds>(it->second.lockedUntil - now);
}

// Takes the turn over from `other`, whose owner becomes null, so that its destructor does not end
// a turn that this object now holds.
LoginThrottle::Attempt::Attempt(Attempt&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), address_(std::move(other.address_)), allowed_(other.allowed_) {}

LoginThrottle::Attempt::~Attempt() {
  if (owner_ != nullptr) {
    owner_->EndTurn(address_);
  }
}

// Clears the failure record only; the turn stays taken until the destructor runs.
void LoginThrottle::Attempt::Succeeded() {
  if (owner_ != nullptr) {
    owner_->Success(address_);
  }
}

// The turn outlasts `mu_`: the address stays in `turns_` until the returned `Attempt` is
// destroyed, so passwords are checked without holding the lock and other addresses carry on
// meanwhile. A refused attempt holds its turn too, but adds no failure and does not lengthen the
// lock-out.
LoginThrottle::Attempt LoginThrottle::Begin(const std::string& address) {
  std::unique_lock lock(mu_);
  turnFree_.wait(lock, [&] { return !turns_.contains(address); });
  turns_.insert(address);
  const auto now = helpers::Now();
  const auto it = records_.find(address);
  if (it != records_.end() && it->second.lockedUntil > now) {
    return Attempt(this, address, false);
  }
  FailureLocked(address, now);
  return Attempt(this, address, true);
}

void LoginThrottle::EndTurn(const std::string& address) {
  {
    std::lock_guard lock(mu_);
    turns_.erase(address);
  }
  // Waiters for all addresses share one condition variable, so waking a single one could pick a
  // thread waiting for another address and leave the right one asleep.
  turnFree_.notify_all();
}

void LoginThrottle::Failure(const std::string& address) {
  const auto now = helpers::Now();
  std::lock_guard lock(mu_);
  FailureLocked(address, now);
}

void LoginThrottle::FailureLocked(const std::string& address, helpers::TimePoint now) {
  ForgetStale(now);
  // An address that already has a record needs no new room, so nothing is evicted for it.
  if (records_.size() >= kMaxAddresses && !records_.contains(address)) {
    // A flood of addresses: drop the oldest record rather than grow without bound.
    auto oldest = std::min_element(records_.begin(), records_.end(), [](const auto& a, const auto& b) {
      return a.second.lastFailure < b.second.lastFailure;
    });
    records_.erase(oldest);
  }
  Record& r = records_[address];
  r.failures++;
  r.lastFailure = now;
  if (r.failures > kFreeFailures) {
    // With five free failures, the sixth gives 0 doublings and 15 s, the seventh 30 s, the eighth
    // 60 s, and from the ninth on 120 s. Capping the doublings at 16 keeps the shift in range
    // however high the count climbs.
    const int doublings = std::min(r.failures - kFreeFailures - 1, 16);
    const auto lock_time = std::min<std::chrono::seconds>(kFirstLock * (1LL << doublings), kMaxLock);
    r.lockedUntil = now + lock_time;
  }
}

void LoginThrottle::Success(const std::string& address) {
  std::lock_guard lock(mu_);
  records_.erase(address);
}

// Leaves `turns_` alone, since attempts in progress still end their own turns.
void LoginThrottle::Clear() {
  std::lock_guard lock(mu_);
  records_.clear();
}

// A record goes only when its lock-out is over and its last failure is old enough. Until then the
// count survives an expired lock-out, so the next failure brings a longer one.
void LoginThrottle::ForgetStale(helpers::TimePoint now) {
  std::erase_if(records_, [now](const auto& item) {
    return item.second.lockedUntil <= now && now - item.second.lastFailure > kForgetAfter;
  });
}

}  // namespace app::web
