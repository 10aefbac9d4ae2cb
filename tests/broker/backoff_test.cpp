// The waits between connection attempts, drawn for ten thousand sites that lost their broker together: every wait
// within its bounds, and the sites spread out instead of coming back in lockstep.
#include "broker/backoff.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <vector>

namespace {

using namespace std::chrono_literals;
using broker::Backoff;

constexpr int kSites = 10000;

double Seconds(helpers::Duration d) { return std::chrono::duration<double>(d).count(); }

// The largest number of sites whose attempt falls into one second.
size_t BusiestSecond(const std::vector<double>& times) {
  std::map<long, size_t> perSecond;
  size_t busiest = 0;
  for (const double t : times) {
    busiest = std::max(busiest, ++perSecond[static_cast<long>(t)]);
  }
  return busiest;
}

TEST(Backoff, WaitsStayWithinTheirBounds) {
  for (uint64_t seed = 0; seed < 200; ++seed) {
    Backoff b(seed);
    for (int round = 0; round < 2; ++round) {
      auto bound = helpers::Duration(2s);
      for (int n = 0; n < 16; ++n) {
        const auto w = b.Next();
        EXPECT_GE(w, broker::kReconnectMin);
        EXPECT_LE(w, bound);
        bound = std::min<helpers::Duration>(bound * 2, broker::kReconnectMax);
      }
      b.Reset();  // a connection was made: the next loss starts from the minimum again
    }
    const auto first = b.FirstRetryOffset();
    EXPECT_GE(first, 1s);
    EXPECT_LE(first, broker::kFirstConnectRetry);
  }
}

// A broker that is back after an outage of `outage` sees each site at that site's first attempt from then on.
TEST(Backoff, SitesThatLostTheBrokerTogetherComeBackSpreadOut) {
  const struct {
    std::chrono::seconds outage;
    double busiestShare;  // at most this share of the sites in one second (all of them without jitter)
  } cases[] = {{60s, 0.05}, {300s, 0.02}};
  for (const auto& c : cases) {
    std::vector<double> back;
    for (int site = 0; site < kSites; ++site) {
      Backoff b(static_cast<uint64_t>(site));
      double t = 0;
      while (t < Seconds(c.outage)) {
        t += Seconds(b.Next());
      }
      back.push_back(t);
    }
    EXPECT_LE(BusiestSecond(back), static_cast<size_t>(c.busiestShare * kSites)) << c.outage.count();
    const auto [lo, hi] = std::minmax_element(back.begin(), back.end());
    EXPECT_GT(*hi - *lo, Seconds(c.outage) / 2) << c.outage.count();
  }
}

TEST(Backoff, FirstConnectionRetriesStartAtRandomOffsets) {
  std::vector<double> second;
  for (int site = 0; site < kSites; ++site) {
    second.push_back(Seconds(Backoff(static_cast<uint64_t>(site)).FirstRetryOffset()));
  }
  // About 1/29 of the sites per second over the 30-second period.
  EXPECT_LE(BusiestSecond(second), static_cast<size_t>(0.05 * kSites));
  EXPECT_LT(*std::min_element(second.begin(), second.end()), 2.0);
  EXPECT_GT(*std::max_element(second.begin(), second.end()), 29.0);
}

}  // namespace
