// What local-network discovery took from packets its ids' keys signed: per id, the freshness of the newest one and the
// addresses it listed (an answer's, already filtered to the link it came on; none after a goodbye). A packet is fresh
// for the receiver when it is newer than what is kept of its id, or, while nothing is kept of the id (never heard, or
// its entry lapsed), when it answers one of the receiver's own recent queries; a fresh packet replaces the entry whole
// and any other changes nothing. So only the key's holder moves what is known of an id, and a replay, however old and
// whatever query it answers, moves nothing. An id is kept for kLanHintAge after its newest packet, at most kLanHintIds
// of them (the longest unheard gives way). Pure (the caller gives the time); strand only (its discovery's).
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "kiv/quic/event.hpp"
#include "kiv/quic/quic.hpp"

namespace kiv::quic::detail {

inline constexpr size_t kLanHintIds = 256;
inline constexpr std::chrono::seconds kLanHintAge{120};

class LanHints {
 public:
  // Whether anything of `id` is kept.
  bool has(const EndpointId& id, Clock::time_point now) const;
  // Whether a packet of `id` with freshness `fresh` would be taken; `ours`: it answers our own recent query
  // (which counts only while nothing is kept of `id`).
  bool fresh(const EndpointId& id, uint64_t fresh, bool ours, Clock::time_point now) const;
  // Takes a verified packet of `id` if fresh(): an answer's addresses, or a goodbye's none.
  void take(const EndpointId& id, uint64_t fresh, bool ours, std::vector<SocketAddr> addrs, Clock::time_point now);
  // The addresses known for `id`, in the order its answer listed them.
  std::vector<SocketAddr> known(const EndpointId& id, Clock::time_point now) const;
  // Drops one address of `id` (it proved another key); the freshness stays.
  void forget(const EndpointId& id, const SocketAddr& addr);

 private:
  struct Entry {
    uint64_t fresh = 0;
    std::vector<SocketAddr> addrs;
    Clock::time_point seen;
  };
  const Entry* live(const EndpointId& id, Clock::time_point now) const;
  std::map<EndpointId, Entry> ids_;
};

}  // namespace kiv::quic::detail
