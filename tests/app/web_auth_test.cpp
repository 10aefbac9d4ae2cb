// Console credentials: argon2id hashes, plain passwords of earlier setups, tokens and the failed-login lock-out.
#include "app/web_auth.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include "support/fake_clock.h"

namespace {

using namespace std::chrono_literals;
using app::web::LoginThrottle;
using app::web::PasswordHasher;

TEST(WebAuthTest, HashesAreSaltedArgon2idAndVerify) {
  PasswordHasher hasher(2);
  const std::string a = hasher.Hash("s3cret pass");
  const std::string b = hasher.Hash("s3cret pass");
  ASSERT_TRUE(a.starts_with("$argon2id$")) << a;
  EXPECT_NE(a, b);  // salted
  EXPECT_TRUE(app::web::IsPasswordHash(a));
  EXPECT_TRUE(hasher.Verify(a, "s3cret pass"));
  EXPECT_TRUE(hasher.Verify(b, "s3cret pass"));
  EXPECT_FALSE(hasher.Verify(a, "s3cret pasS"));
  EXPECT_FALSE(hasher.Verify(a, ""));
  EXPECT_FALSE(hasher.Verify(a + std::string(200, 'x'), "s3cret pass"));
}

TEST(WebAuthTest, AStoredValueNotInHashFormIsThePlainPassword) {
  PasswordHasher hasher(1);
  EXPECT_FALSE(app::web::IsPasswordHash("hunter2"));
  EXPECT_FALSE(app::web::IsPasswordHash("$argon2i$v=19$m=4096,t=3,p=1$c2FsdA$aGFzaA"));
  EXPECT_TRUE(hasher.Verify("hunter2", "hunter2"));
  EXPECT_FALSE(hasher.Verify("hunter2", "hunter"));
  EXPECT_FALSE(hasher.Verify("hunter2", "hunter22"));
}

TEST(WebAuthTest, TokensAre32RandomBytes) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const std::string t = app::web::NewGrantToken();
    ASSERT_EQ(t.size(), 64u);
    ASSERT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos);
    seen.insert(t);
  }
  EXPECT_EQ(seen.size(), 50u);
  EXPECT_TRUE(app::web::SameSecret("abc", "abc"));
  EXPECT_FALSE(app::web::SameSecret("abc", "abd"));
  EXPECT_FALSE(app::web::SameSecret("abc", "abcd"));
}

TEST(WebAuthTest, LockOutGrowsAndStaysShort) {
  support::ScopedFakeClock clock(support::LocalTime(2024, 5, 2, 10, 0, 0));
  LoginThrottle throttle;
  const std::string a = "192.0.2.10";
  for (int i = 0; i < LoginThrottle::kFreeFailures; ++i) {
    throttle.Failure(a);
    EXPECT_EQ(throttle.LockedFor(a), 0s) << "failure " << i + 1;
  }
  // Each further failure, once the previous lock has passed, locks for twice as long, never over the cap.
  const std::chrono::seconds want[] = {15s, 30s, 60s, 120s, 120s, 120s};
  for (const auto w : want) {
    throttle.Failure(a);
    EXPECT_EQ(throttle.LockedFor(a), w);
    EXPECT_EQ(throttle.LockedFor("192.0.2.11"), 0s);  // other addresses are not affected
    clock->Advance(w - 1s);
    EXPECT_EQ(throttle.LockedFor(a), 1s);
    clock->Advance(1s);
    EXPECT_EQ(throttle.LockedFor(a), 0s);
  }
  throttle.Success(a);
  throttle.Failure(a);
  EXPECT_EQ(throttle.LockedFor(a), 0s);  // a success starts the count again

  // Failures spread over a long time are forgotten.
  LoginThrottle slow;
  for (int i = 0; i < 20; ++i) {
    slow.Failure(a);
    clock->Advance(LoginThrottle::kForgetAfter + 1s);
  }
  EXPECT_EQ(slow.LockedFor(a), 0s);
}

// Simultaneous attempts of one address take turns, and each is counted before it is checked: after a lock-out has
// run out, a burst of wrong passwords gets exactly one check before the address is locked again. Other addresses
// are not held up.
TEST(WebAuthTest, ABurstOfAttemptsIsCheckedOneAtATime) {
  support::ScopedFakeClock clock(support::LocalTime(2024, 5, 2, 10, 0, 0));
  LoginThrottle throttle;
  const std::string a = "192.0.2.10";
  for (int i = 0; i <= LoginThrottle::kFreeFailures; ++i) {
    throttle.Failure(a);
  }
  clock->Advance(LoginThrottle::kFirstLock);
  ASSERT_EQ(throttle.LockedFor(a), 0s);

  std::atomic<int> checked{0};
  std::atomic<int> inside{0};
  std::atomic<int> overlap{0};
  std::vector<std::thread> burst;
  for (int i = 0; i < 17; ++i) {
    burst.emplace_back([&] {
      auto attempt = throttle.Begin(a);
      if (!attempt.allowed()) {
        return;
      }
      overlap += inside++ > 0 ? 1 : 0;
      ++checked;
      std::this_thread::sleep_for(20ms);  // a password check takes a while
      --inside;
    });
  }
  for (auto& t : burst) {
    t.join();
  }
  EXPECT_EQ(checked, 1);
  EXPECT_EQ(overlap, 0);
  EXPECT_EQ(throttle.LockedFor(a), 2 * LoginThrottle::kFirstLock);

  // A right password clears the record even though its attempt was counted first; another address is free.
  clock->Advance(2 * LoginThrottle::kFirstLock);
  {
    auto attempt = throttle.Begin(a);
    ASSERT_TRUE(attempt.allowed());
    attempt.Succeeded();
  }
  for (int i = 0; i < LoginThrottle::kFreeFailures; ++i) {
    EXPECT_TRUE(throttle.Begin(a).allowed()) << i;
  }
  auto held = throttle.Begin(a);
  EXPECT_TRUE(throttle.Begin("192.0.2.11").allowed());
}

}  // namespace
