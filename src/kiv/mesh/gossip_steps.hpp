// The two steps after the seed proof, run on the proof stream by a side that holds a proof context: roster
// gossip, then the seed push. The dialer writes its frames of both steps at once, since neither depends on
// what the acceptor answers, and then reads the acceptor's two; the acceptor, in each step, reads and then
// writes, so it also serves a dialer that waits for the gossip before it pushes. Nothing here changes the
// exchange's result: a failed write makes the dialer skip its reads, a missing or refused payload delivers
// nothing, the acceptor ignores its writes.
//
// What a peer sends reaches the callbacks only where it proved membership on this connection: gossip only
// for the subnets in `proven`, a seed only for a proven subnet, only at this node's epoch + 1 and only of the
// 20 bytes a subnet record holds. Our own gossip, likewise, carries only the subnets the peer proved.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "kiv/json/value.hpp"
#include "kiv/mesh/gossip.hpp"
#include "kiv/mesh/membership.hpp"
#include "kiv/mesh/proof_frame.hpp"

namespace kiv::mesh {

using ProvenSet = std::set<std::string>;

// The members and tombstones of `gossip` whose subnet is in `proven`, in order.
RosterGossip proven_gossip(RosterGossip gossip, const ProvenSet& proven);
// The entries of `push` of 20 bytes for a proven subnet whose epoch is the map's epoch + 1, in order.
SeedPush accepted_seeds(SeedPush push, const ProvenSet& proven, const SnapshotMap& map);

// Both steps of the dialer: its gossip and its seed push in one write, then the acceptor's gossip and push.
Task<void> gossip_steps_dialer(SendHalf& send, RecvHalf& recv, const ProofContext& ctx, const ProvenSet& proven,
                               const std::vector<std::string>& behind, const json::Value& own_addr,
                               const SnapshotMap& map);

// Both steps of the acceptor, each reading before it writes: its gossip and its push go in one write when
// the dialer's push was read ahead with the dialer's gossip, else each after the dialer's frame of its step.
Task<void> gossip_steps_acceptor(SendHalf& send, RecvHalf& recv, const ProofContext& ctx, const ProvenSet& proven,
                                 const std::vector<std::string>& behind, const json::Value& own_addr,
                                 const SnapshotMap& map);

}  // namespace kiv::mesh
