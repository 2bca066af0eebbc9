/*
 * Keeps one gate per subnet name and decides from the caller's clock value whether a ceremony may
 * start. An admitted start marks the gate active, and the caller must then report success or
 * failure under the same name. Success clears the gate, while failure frees it and sets a growing
 * wait.
 */
#include "kiv/pairing/ratelimit.hpp"

#include <limits>

#include <fmt/format.h>

namespace kiv::pairing {

std::string RateDecision::to_string() const {
  switch (kind) {
    case Kind::Allowed: return "allowed";
    case Kind::Busy: return "a pairing ceremony is already active for this subnet";
    case Kind::RateLimited: return fmt::format("pairing rate-limited \u2014 retry in {}s", retry_after_secs);
  }
  return {};
}

uint64_t backoff_secs(uint32_t failures) {
  if (failures == 0) return 0;
  // Keeps the shift below the width of 64 bits. Examples: 1 failure gives 1 s, 4 give 8 s, 12 give
  // 2048 s, and 13 would give 4096 s but are capped at 3600 s.
  if (failures >= 64) return kMaxBackoffSecs;
  uint64_t wait = uint64_t{1} << (failures - 1);
  return wait < kMaxBackoffSecs ? wait : kMaxBackoffSecs;
}

void record_failure(SubnetGate& gate, uint64_t now) {
  // The counter stops at its maximum, since wrapping to 0 would drop the wait to nothing.
  if (gate.failures != std::numeric_limits<uint32_t>::max()) ++gate.failures;
  uint64_t wait = backoff_secs(gate.failures);
  gate.blocked_until = now > std::numeric_limits<uint64_t>::max() - wait ? std::numeric_limits<uint64_t>::max()
                                                                          : now + wait;
}

RateDecision RateLimiter::try_begin(const std::string& subnet, uint64_t now) {
  SubnetGate& gate = gates_[subnet];
  if (gate.active) {
    // If the clock stepped back behind the start, the age counts as 0 and the gate stays busy
    // instead of the subtraction wrapping.
    uint64_t age = now >= gate.started_at ? now - gate.started_at : 0;
    if (age < kCeremonyMaxAgeSecs) return RateDecision::busy();
    // Nobody finished it: an abandoned ceremony counts as a failed one.
    gate.active = false;
    // The penalty applies to this very call: a first ceremony started at 100 and retried at 160
    // sets blocked_until to 161, so the caller is told to wait 1 s.
    record_failure(gate, now);
  }
  if (now < gate.blocked_until) return RateDecision::rate_limited(gate.blocked_until - now);
  gate.active = true;
  gate.started_at = now;
  return RateDecision::allowed();
}

void RateLimiter::finish_ok(const std::string& subnet) {
  auto it = gates_.find(subnet);
  if (it != gates_.end()) it->second = SubnetGate{};
}

void RateLimiter::finish_failed(const std::string& subnet, uint64_t now) {
  auto it = gates_.find(subnet);
  if (it == gates_.end()) return;
  it->second.active = false;
  record_failure(it->second, now);
}

}  // namespace kiv::pairing
