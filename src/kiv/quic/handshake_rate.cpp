/*
 * admit() trims the table, finds or makes the source's bucket, refills it for the time passed and
 * takes one token. order_ and buckets_ hold the same keys, and each bucket stores its list
 * position so that a touch can move it to the back.
 */
#include "kiv/quic/handshake_rate.hpp"

#include <algorithm>

namespace kiv::quic::detail {
namespace {

// The key of the bucket newcomers share once the table is full: no source key is empty.
const std::string kNewcomers;

}  // namespace

double HandshakeRate::share() const {
  const double n = static_cast<double>(std::max<size_t>(buckets_.size(), 1));
  // With per_source 5, host 100 and 50 buckets, the share is 100 / 50 = 2.
  return std::min(limits_.per_source, limits_.host / n);
}

void HandshakeRate::refill(Bucket& b, uint64_t now) const {
  if (now > b.ts) {
    b.tokens = std::min(static_cast<double>(limits_.burst), b.tokens + static_cast<double>(now - b.ts) * 1e-9 * share());
  }
  b.ts = std::max(b.ts, now);
}

void HandshakeRate::trim(uint64_t now) {
  // Two go per call while admit() adds at most one, so refilled buckets cannot pile up.
  for (int i = 0; i < 2 && !order_.empty(); ++i) {
    auto it = buckets_.find(order_.front());
    refill(it->second, now);
    if (it->second.tokens < static_cast<double>(limits_.burst)) return;
    order_.pop_front();
    buckets_.erase(it);
  }
}

HandshakeRate::Verdict HandshakeRate::admit(const std::string& source, bool validated, uint64_t now) {
  trim(now);
  auto it = buckets_.find(source);
  const std::string* key = &source;
  if (it == buckets_.end() && buckets_.size() - (buckets_.contains(kNewcomers) ? 1 : 0) >= kMaxSources) {
    if (!validated) return Verdict::Retry;
    key = &kNewcomers;
    it = buckets_.find(kNewcomers);
  }
  if (it == buckets_.end()) {
    order_.push_back(*key);
    it = buckets_.emplace(*key, Bucket{static_cast<double>(limits_.burst), now, std::prev(order_.end())}).first;
  } else {
    refill(it->second, now);
    order_.splice(order_.end(), order_, it->second.order);
  }
  if (it->second.tokens < 1) return Verdict::Drop;
  it->second.tokens -= 1;
  return Verdict::Admit;
}

}  // namespace kiv::quic::detail
