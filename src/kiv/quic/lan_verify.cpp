/*
 * Spends a signature check only after two cheaper gates: a byte-for-byte match with a kept failure
 * returns false without touching the budget, then the sender's token bucket must hold a whole
 * token. Buckets refill lazily from the caller's `now`, and their size and rate shrink as more
 * sources are active. A failed check is stored for the search that opens the next call.
 */
#include "kiv/quic/lan_verify.hpp"

#include <algorithm>
#include <functional>
#include <string_view>

#include "kiv/quic/lan_packet.hpp"

namespace kiv::quic::detail {

LanVerifier::SourceKey LanVerifier::key_of(const asio::ip::address& a) {
  SourceKey k{};
  // Left unfolded, mapped IPv4 senders would all fall into the same zero /64 and share one bucket.
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return key_of(asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()));
  if (a.is_v4()) {
    k[0] = 4;
    const auto b = a.to_v4().to_bytes();
    std::copy(b.begin(), b.end(), k.begin() + 1);
  } else {
    k[0] = 6;
    const auto b = a.to_v6().to_bytes();
    std::copy_n(b.begin(), 8, k.begin() + 1);
  }
  return k;
}

LanVerifier::Source* LanVerifier::source(const SourceKey& key, Clock::time_point now) {
  std::erase_if(sources_, [&](const auto& s) { return now - s.second.filled > kLanSourceActive; });
  auto it = sources_.find(key);
  if (it != sources_.end()) return &it->second;
  if (sources_.size() >= kLanSources) return nullptr;
  // The newcomer is counted too: with 3 kept it starts with 20 / 4 = 5 tokens, with 19 or more
  // kept it starts with 1.
  const double share = std::max(1.0, kLanCheckBurst / static_cast<double>(sources_.size() + 1));
  return &sources_.emplace(key, Source{share, now}).first->second;
}

bool LanVerifier::verified(std::span<const uint8_t> data, const EndpointId& id, const asio::ip::address& from,
                           Clock::time_point now) {
  // The hash only finds candidates: a match counts only when every byte is the same.
  const size_t hash = std::hash<std::string_view>{}({reinterpret_cast<const char*>(data.data()), data.size()});
  for (const auto& f : failed_) {
    if (f.hash == hash && std::ranges::equal(f.bytes, data)) return false;
  }
  Source* s = source(key_of(from), now);
  if (!s) return false;
  const double parts = static_cast<double>(sources_.size());
  const std::chrono::duration<double> since = now - s->filled;
  // With 4 sources, 50 ms add 0.05 * 200 / 4 = 2.5 tokens, up to a cap of 5. The floor of 1 keeps
  // a check reachable beyond 20 sources.
  s->tokens = std::min(std::max(1.0, kLanCheckBurst / parts), s->tokens + since.count() * kLanChecksPerSecond / parts);
  s->filled = now;
  if (s->tokens < 1) return false;
  s->tokens -= 1;
  if (lan_verified(data, id)) return true;
  failed_[next_failed_] = {hash, {data.begin(), data.end()}};
  next_failed_ = (next_failed_ + 1) % failed_.size();
  return false;
}

}  // namespace kiv::quic::detail
