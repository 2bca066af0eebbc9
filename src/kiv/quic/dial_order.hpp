// The order in which a dial tries a peer's transport addresses, how far apart the attempts start, how long it
// waits for them to answer, and how many addresses the local network may add to one dial.
#pragma once

#include <chrono>
#include <cstddef>
#include <vector>

#include "kiv/quic/quic.hpp"

namespace kiv::quic::detail {

// A peer reports every interface address it is bound on (its loopback too, which only a peer on the same
// host can use), so a dial races them: each attempt starts this long after the previous one, or at once
// when every earlier attempt has failed.
inline constexpr std::chrono::milliseconds kDialStagger{100};

// How long a dial waits for its addresses to answer: no new attempt starts after it, and attempts that heard
// nothing by then are given up while another goes on, so a silent address costs a dial by a list no more than
// a dial by id, whose window for the local network's answers ends no later. An attempt that was answered goes
// on to its handshake's end, and so does the last one left, answered or not: only the caller's deadline ends it.
inline constexpr std::chrono::milliseconds kDialAnswerBound{3000};

// What the local network answers for one id is signed by the id's key, but it is still only where the key's
// holder says it is: a dial takes this many such addresses at most, however many answers come.
inline constexpr size_t kMaxHintedTargets = 16;

// Whether a dial may go to `a`: a unicast address. The unspecified address, a multicast group or the
// broadcast address would only cost a dial its whole handshake timeout (no answer can come from them), so a
// dial given one is refused at once.
bool unicast_target(const SocketAddr& a);

// The candidates in the order they are tried: the list's own order within each family, the families taking
// turns from the first address's on, each address once. Unless `peer_here` (this host's records hold the
// peer), the loopback addresses come after every other one, in that order among themselves: they are the
// peer's own, and from another host each would only cost a stagger before the addresses that reach it.
std::vector<SocketAddr> dial_order(const std::vector<SocketAddr>& addrs, bool peer_here);

}  // namespace kiv::quic::detail
