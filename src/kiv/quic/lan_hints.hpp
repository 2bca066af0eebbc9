// What local-network discovery heard: per id, the addresses answers listed, each with the host that listed it
// and when it was last heard. An id keeps at most kLanHintsPerId addresses and one answering host at most
// kLanHintsPerHost of them; an address heard again keeps its place, a fresh one takes a free place, or the
// place of that same host's longest-unheard address once that went unheard for kLanHintReplace. So a flood
// of fresh addresses evicts nothing another host listed, and one host reaches a dial with a bounded number of
// addresses per window however fast it sends. Pure (the caller gives the time); strand only (its discovery's).
#pragma once

#include <map>
#include <vector>

#include "kiv/quic/event.hpp"
#include "kiv/quic/quic.hpp"

namespace kiv::quic::detail {

inline constexpr size_t kLanHintsPerId = 16;
inline constexpr size_t kLanHintsPerHost = 8;
inline constexpr size_t kLanHintIds = 256;
inline constexpr std::chrono::seconds kLanHintAge{120};
inline constexpr std::chrono::seconds kLanHintReplace{3};

class LanHints {
 public:
  // Takes what `host` answered for `id` (already filtered to the link).
  void heard(const EndpointId& id, const asio::ip::address& host, const std::vector<SocketAddr>& addrs,
             Clock::time_point now);
  // The addresses known for `id`, most recently heard first.
  std::vector<SocketAddr> known(const EndpointId& id, Clock::time_point now);
  void forget(const EndpointId& id, const SocketAddr& addr);
  void erase(const EndpointId& id) { ids_.erase(id); }

 private:
  struct Hint {
    SocketAddr addr;
    asio::ip::address host;
    Clock::time_point seen;
  };
  struct Entry {
    std::vector<Hint> hints;  // most recently heard first
    Clock::time_point seen;
  };
  void expire(Clock::time_point now);
  std::map<EndpointId, Entry> ids_;
};

}  // namespace kiv::quic::detail
