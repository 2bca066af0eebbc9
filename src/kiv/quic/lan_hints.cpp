#include "kiv/quic/lan_hints.hpp"

#include <algorithm>

namespace kiv::quic::detail {

void LanHints::heard(const EndpointId& id, const asio::ip::address& host, const std::vector<SocketAddr>& addrs,
                     Clock::time_point now) {
  if (addrs.empty()) return;
  expire(now);
  auto it = ids_.find(id);
  if (it == ids_.end()) {
    if (ids_.size() >= kLanHintIds) {
      ids_.erase(std::ranges::min_element(ids_, {}, [](const auto& e) { return e.second.seen; }));
    }
    it = ids_.emplace(id, Entry{}).first;
  }
  auto& hints = it->second.hints;
  std::vector<Hint> fresh;
  for (const auto& a : addrs) {
    auto old = std::ranges::find(hints, a, &Hint::addr);
    if (old != hints.end()) {
      old->seen = now;
      fresh.push_back(*old);
      hints.erase(old);
      continue;
    }
    if (std::ranges::find(fresh, a, &Hint::addr) != fresh.end()) continue;
    const auto of_host = [&](const Hint& h) { return h.host == host; };
    const size_t mine = static_cast<size_t>(std::ranges::count_if(hints, of_host) + std::ranges::count_if(fresh, of_host));
    if (mine >= kLanHintsPerHost || hints.size() + fresh.size() >= kLanHintsPerId) {
      // Full: only this host's own address unheard the longest, and only once it went quiet, gives way.
      auto stale = std::find_if(hints.rbegin(), hints.rend(), of_host);
      if (stale == hints.rend() || now - stale->seen < kLanHintReplace) continue;
      hints.erase(std::next(stale).base());
    }
    fresh.push_back({a, host, now});
  }
  fresh.insert(fresh.end(), hints.begin(), hints.end());
  hints = std::move(fresh);
  it->second.seen = now;
}

std::vector<SocketAddr> LanHints::known(const EndpointId& id, Clock::time_point now) {
  expire(now);
  std::vector<SocketAddr> out;
  auto it = ids_.find(id);
  if (it != ids_.end()) {
    for (const auto& h : it->second.hints) out.push_back(h.addr);
  }
  return out;
}

void LanHints::forget(const EndpointId& id, const SocketAddr& addr) {
  auto it = ids_.find(id);
  if (it == ids_.end()) return;
  std::erase_if(it->second.hints, [&](const Hint& h) { return h.addr == addr; });
  if (it->second.hints.empty()) ids_.erase(it);
}

void LanHints::expire(Clock::time_point now) {
  for (auto it = ids_.begin(); it != ids_.end();) {
    std::erase_if(it->second.hints, [&](const Hint& h) { return now - h.seen > kLanHintAge; });
    it = it->second.hints.empty() ? ids_.erase(it) : std::next(it);
  }
}

}  // namespace kiv::quic::detail
