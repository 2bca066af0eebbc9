#include "kiv/quic/lan_hints.hpp"

#include <algorithm>

namespace kiv::quic::detail {

const LanHints::Entry* LanHints::live(const EndpointId& id, Clock::time_point now) const {
  auto it = ids_.find(id);
  if (it == ids_.end() || now - it->second.seen > kLanHintAge) return nullptr;
  return &it->second;
}

bool LanHints::has(const EndpointId& id, Clock::time_point now) const { return live(id, now) != nullptr; }

bool LanHints::fresh(const EndpointId& id, uint64_t fresh, bool ours, Clock::time_point now) const {
  // An answer to our own query is of now only in that its key's holder spoke after we asked; what it says may
  // still be older than what the holder said since, and a replay of it must not undo that.
  const Entry* e = live(id, now);
  return e ? fresh > e->fresh : ours;
}

void LanHints::take(const EndpointId& id, uint64_t fresh, bool ours, std::vector<SocketAddr> addrs, Clock::time_point now) {
  if (!this->fresh(id, fresh, ours, now)) return;
  if (!ids_.contains(id)) {
    std::erase_if(ids_, [&](const auto& e) { return now - e.second.seen > kLanHintAge; });
    if (ids_.size() >= kLanHintIds) ids_.erase(std::ranges::min_element(ids_, {}, [](const auto& e) { return e.second.seen; }));
  }
  ids_[id] = Entry{fresh, std::move(addrs), now};
}

std::vector<SocketAddr> LanHints::known(const EndpointId& id, Clock::time_point now) const {
  const Entry* e = live(id, now);
  return e ? e->addrs : std::vector<SocketAddr>{};
}

void LanHints::forget(const EndpointId& id, const SocketAddr& addr) {
  auto it = ids_.find(id);
  if (it != ids_.end()) std::erase(it->second.addrs, addr);
}

}  // namespace kiv::quic::detail
