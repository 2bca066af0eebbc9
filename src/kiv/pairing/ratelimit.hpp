// Ceremony rate limiter: per subnet name, one ceremony at a time and a doubling wait after each failure
// (1 s up to one hour). Names the node does not hold have no gate: each is refused as unknown, as often as
// asked, and what that costs a stranger is the QUIC layer's handshake rate per source. Pure bookkeeping on a
// clock value the caller passes; no I/O and no lock of its own: its owner keeps it inside the network host's
// asynchronous mutex.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

namespace kiv::pairing {

struct SubnetGate {
  bool active = false;
  uint64_t started_at = 0;
  uint64_t blocked_until = 0;
  uint32_t failures = 0;
};

struct RateDecision {
  enum class Kind { Allowed, Busy, RateLimited };
  Kind kind = Kind::Allowed;
  uint64_t retry_after_secs = 0;  // RateLimited only

  static RateDecision allowed() { return {Kind::Allowed, 0}; }
  static RateDecision busy() { return {Kind::Busy, 0}; }
  static RateDecision rate_limited(uint64_t secs) { return {Kind::RateLimited, secs}; }
  bool operator==(const RateDecision&) const = default;
  // "a pairing ceremony is already active for this subnet", "pairing rate-limited — retry in {}s"
  std::string to_string() const;
};

inline constexpr uint64_t kCeremonyMaxAgeSecs = 60;
inline constexpr uint64_t kMaxBackoffSecs = 3600;

uint64_t backoff_secs(uint32_t failures);
void record_failure(SubnetGate& gate, uint64_t now);

class RateLimiter {
 public:
  RateDecision try_begin(const std::string& subnet, uint64_t now);
  void finish_ok(const std::string& subnet);
  void finish_failed(const std::string& subnet, uint64_t now);

 private:
  std::unordered_map<std::string, SubnetGate> gates_;
};

inline RateLimiter rate_limiter_new() { return RateLimiter{}; }

}  // namespace kiv::pairing
