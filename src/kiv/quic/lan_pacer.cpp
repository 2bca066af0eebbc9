#include "kiv/quic/lan_pacer.hpp"

namespace kiv::quic::detail {

bool LanPacer::answer(unsigned iface, const asio::ip::address& from, const LanNonce& nonce, Clock::time_point now) {
  const std::chrono::duration<double> gap = kLanAnswerGap;
  auto key = std::pair{iface, from};
  auto it = queriers_.find(key);
  if (it == queriers_.end()) {
    if (queriers_.size() >= kLanQueriers) {
      std::erase_if(queriers_, [&](const auto& q) { return now - q.second.filled > std::chrono::seconds(1); });
      if (queriers_.size() >= kLanQueriers) return false;
    }
    it = queriers_.emplace(key, Querier{kLanAnswerBurst, now, {}, {}}).first;
  } else {
    Querier& q = it->second;
    const std::chrono::duration<double> since = now - q.filled;
    q.tokens = std::min(kLanAnswerBurst, q.tokens + since.count() / gap.count());
    q.filled = now;
    // The same query again (sent on several links, or repeated) within the gap has its answer.
    if (q.last == nonce && now - q.answered < kLanAnswerGap) return false;
  }
  Querier& q = it->second;
  if (q.tokens < 1) return false;
  q.tokens -= 1;
  q.last = nonce;
  q.answered = now;
  return true;
}

}  // namespace kiv::quic::detail
