/*
 * Drives the pairing rate limiter with hand-picked times in seconds, so no test has to sleep.
 * try_begin opens a ceremony for a subnet, finish_failed or finish_ok closes it, and the answer of
 * the next try_begin shows what was recorded. State is kept per subnet name inside one
 * RateLimiter, so the order of calls within a test matters.
 */
#include <gtest/gtest.h>

#include "kiv/pairing/ratelimit.hpp"

namespace kiv::pairing {
namespace {

TEST(RateLimiter, BusyThenDoublingWaits) {
  RateLimiter rl;
  EXPECT_EQ(rl.try_begin("s", 1000), RateDecision::allowed());
  EXPECT_EQ(rl.try_begin("s", 1030), RateDecision::busy());
  rl.finish_failed("s", 1000);
  EXPECT_EQ(rl.try_begin("s", 1000), RateDecision::rate_limited(1));
  EXPECT_EQ(rl.try_begin("s", 1001), RateDecision::allowed());
  rl.finish_failed("s", 1001);
  EXPECT_EQ(rl.try_begin("s", 1001), RateDecision::rate_limited(2));
  EXPECT_EQ(rl.try_begin("s", 1003), RateDecision::allowed());
  rl.finish_failed("s", 1003);
  // The third failure in a row waits 4 seconds, after 1 and 2; an attempt let through does not
  // reset the count by itself.
  EXPECT_EQ(rl.try_begin("s", 1003), RateDecision::rate_limited(4));
  EXPECT_EQ(rl.try_begin("other", 1003), RateDecision::allowed());
}

TEST(RateLimiter, AbandonedCeremonyCountsAsFailure) {
  RateLimiter rl;
  EXPECT_EQ(rl.try_begin("s", 1000), RateDecision::allowed());
  // At age 60 the open ceremony is taken as abandoned. That is a first failure recorded at 1060,
  // hence a wait of 1; at age 30, in the test above, it was still busy.
  EXPECT_EQ(rl.try_begin("s", 1060), RateDecision::rate_limited(1));
  // A clock that went backwards makes the age 0: still busy.
  RateLimiter back;
  back.try_begin("s", 1000);
  EXPECT_EQ(back.try_begin("s", 10), RateDecision::busy());
}

TEST(RateLimiter, SuccessClearsFailuresAndUnknownSubnetsAreIgnored) {
  RateLimiter rl;
  rl.finish_ok("never");
  rl.finish_failed("never", 5);
  EXPECT_EQ(rl.try_begin("never", 5), RateDecision::allowed());
  uint64_t now = 100;
  for (int i = 0; i < 5; ++i) {
    rl.finish_failed("never", now);
    now += 10000;
  }
  rl.finish_ok("never");
  EXPECT_EQ(rl.try_begin("never", now), RateDecision::allowed());
  rl.finish_failed("never", now);
  // This answer proves the clearing: had finish_ok kept an earlier failure, the wait would be
  // longer than 1.
  EXPECT_EQ(rl.try_begin("never", now), RateDecision::rate_limited(1));
}

TEST(RateLimiter, BackoffTable) {
  struct Case {
    uint32_t failures;
    uint64_t secs;
  } cases[] = {{0, 0}, {1, 1}, {2, 2}, {12, 2048}, {13, 3600}, {14, 3600}, {63, 3600}, {64, 3600}, {UINT32_MAX, 3600}};
  // The wait is 2^(failures - 1) capped at 3600: 12 failures give 2048, while 13 would give 4096.
  // Counts of 64 and more must not overflow the shift.
  for (const auto& c : cases) EXPECT_EQ(backoff_secs(c.failures), c.secs) << c.failures;
  SubnetGate gate{false, 0, 0, UINT32_MAX};
  // Both fields saturate: one more failure would wrap the count to 0, and adding 3600 to the time
  // would wrap it into the past and lift the block.
  record_failure(gate, UINT64_MAX - 1);
  EXPECT_EQ(gate.failures, UINT32_MAX);
  EXPECT_EQ(gate.blocked_until, UINT64_MAX);
}

TEST(RateDecision, DisplayTexts) {
  EXPECT_EQ(RateDecision::busy().to_string(), "a pairing ceremony is already active for this subnet");
  EXPECT_EQ(RateDecision::rate_limited(8).to_string(), "pairing rate-limited \u2014 retry in 8s");
}

}  // namespace
}  // namespace kiv::pairing
