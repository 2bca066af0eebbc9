#include "kiv/quic/lan_pacer.hpp"

#include <algorithm>

namespace kiv::quic::detail {

void LanPacer::make_room(Clock::time_point now) {
  if (now - swept_ >= std::chrono::seconds(1)) {
    swept_ = now;
    std::erase_if(queriers_, [&](const auto& q) { return now - q.second.filled > std::chrono::seconds(1); });
  }
  if (queriers_.size() < kLanQueriersKept) return;
  auto oldest = std::ranges::min_element(queriers_, {}, [](const auto& q) { return q.second.filled; });
  queriers_.erase(oldest);
}

bool LanPacer::answer(unsigned iface, const asio::ip::address& from, const LanNonce& nonce, Clock::time_point now) {
  if (filled_ == Clock::time_point{}) filled_ = now;
  if (now > filled_) {
    const std::chrono::duration<double> since = now - filled_;
    tokens_ = std::min(kLanAnswerBurst * kLanQueriers, tokens_ + since.count() * kLanAnswerRate);
    filled_ = now;
  }
  auto key = std::pair{iface, from};
  auto it = queriers_.find(key);
  if (it == queriers_.end()) make_room(now);
  // Its share of the whole rate over the queriers heard lately (those kept, itself among them), halved, and
  // what it may hold of it: kLanAnswerSpan's worth, at least one answer and at most kLanAnswerBurst.
  const double share = kLanAnswerRate / (2.0 * static_cast<double>(queriers_.size() + (it == queriers_.end())));
  const std::chrono::duration<double> span = kLanAnswerSpan;
  const double most = std::clamp(share * span.count(), 1.0, kLanAnswerBurst);
  if (it == queriers_.end()) {
    it = queriers_.emplace(key, Querier{most, now, {}, {}}).first;
  } else {
    Querier& q = it->second;
    const std::chrono::duration<double> since = now - q.filled;
    q.tokens = std::min(most, q.tokens + since.count() * share);
    q.filled = now;
    // The same query again (sent on several links, or repeated) within the gap has its answer.
    if (q.last == nonce && now - q.answered < kLanAnswerGap) return false;
  }
  Querier& q = it->second;
  if (q.tokens < 1 || tokens_ < 1) return false;
  q.tokens -= 1;
  tokens_ -= 1;
  q.last = nonce;
  q.answered = now;
  return true;
}

}  // namespace kiv::quic::detail
