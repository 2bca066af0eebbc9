// The order in which a dial tries a peer's transport addresses, and how far apart the attempts start.
#pragma once

#include <chrono>
#include <vector>

#include "kiv/quic/quic.hpp"

namespace kiv::quic::detail {

// A peer reports every interface address it is bound on (its loopback too, which only a peer on the same
// host can use), so a dial races them: each attempt starts this long after the previous one, or at once
// when every earlier attempt has failed.
inline constexpr std::chrono::milliseconds kDialStagger{100};

// The candidates in the order they are tried: the list's own order within each family, the families
// taking turns from the first address's on, each address once.
std::vector<SocketAddr> dial_order(const std::vector<SocketAddr>& addrs);

}  // namespace kiv::quic::detail
