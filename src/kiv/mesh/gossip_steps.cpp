/*
 * After the proofs, the two sides trade roster gossip and then seeds for subnets where the peer is
 * behind. Outgoing gossip is filtered by the proven set before encoding, and incoming gossip and
 * seeds pass a filter between decoding and the context's callbacks. Both roles write one gossip
 * frame and one push frame in that order, even when these are empty, because the frames carry no
 * kind and the reader tells them apart by position.
 */
#include "kiv/mesh/gossip_steps.hpp"

#include <algorithm>
#include <limits>

#include "kiv/store/subnet.hpp"

namespace kiv::mesh {

namespace {

// Without a roster source an empty gossip is still encoded, so the peer gets the frame it waits
// for. The filter runs on the source's answer too, so a source that returns extra subnets cannot
// leak them.
std::vector<uint8_t> own_gossip(const ProofContext& ctx, const ProvenSet& proven, const json::Value& own_addr) {
  RosterGossip g = ctx.roster_source ? ctx.roster_source(proven, own_addr) : RosterGossip{};
  g = proven_gossip(std::move(g), proven);
  return encode_roster_gossip(g.members, g.tombstones);
}

void deliver_gossip(const ProofContext& ctx, const std::optional<std::vector<uint8_t>>& body,
                    const ProvenSet& proven) {
  if (!body) return;
  auto g = decode_roster_gossip(*body);
  if (!g || !ctx.roster_sink) return;
  g = proven_gossip(std::move(*g), proven);
  ctx.roster_sink(std::move(g->members), std::move(g->tombstones));
}

void deliver_seeds(const ProofContext& ctx, const std::optional<std::vector<uint8_t>>& body,
                   const ProvenSet& proven, const SnapshotMap& map) {
  if (!body) return;
  auto push = decode_seed_push(*body);
  // The caller has already read the frame, so a missing sink drops the payload without putting the
  // stream out of step.
  if (!push || !ctx.seed_sink) return;
  for (auto& e : accepted_seeds(std::move(*push), proven, map)) ctx.seed_sink(e.subnet, std::move(e.seed), e.epoch);
}

// The dialer's gossip, then its seed push.
std::vector<std::vector<uint8_t>> dialer_frames(const ProofContext& ctx, const ProvenSet& proven,
                                                const std::vector<std::string>& behind, const json::Value& own_addr,
                                                const SnapshotMap& map) {
  std::vector<std::vector<uint8_t>> out;
  out.push_back(own_gossip(ctx, proven, own_addr));
  out.push_back(encode_seed_push(seed_push_entries(behind, map)));
  return out;
}

}  // namespace

RosterGossip proven_gossip(RosterGossip gossip, const ProvenSet& proven) {
  std::erase_if(gossip.members, [&](const store::RosterEntry& m) { return !proven.contains(m.subnet); });
  std::erase_if(gossip.tombstones, [&](const store::Tombstone& t) { return !proven.contains(t.subnet); });
  return gossip;
}

SeedPush accepted_seeds(SeedPush push, const ProvenSet& proven, const SnapshotMap& map) {
  std::erase_if(push, [&](const SeedPushEntry& e) {
    auto own = map.find(e.subnet);
    // A seed a subnet record cannot hold is refused: an empty one would make a mesh key anyone can compute.
    if (e.seed.size() != store::kSeedLen || !proven.contains(e.subnet) || own == map.end()) return true;
    const uint64_t epoch = own->second.epoch;
    // The maximum is tested first because adding one to it would wrap to 0 and accept an entry of
    // epoch 0. With an own epoch of 4, only 5 passes; 4 and 6 are dropped.
    return epoch == std::numeric_limits<uint64_t>::max() || e.epoch != epoch + 1;
  });
  return push;
}

Task<void> gossip_steps_dialer(SendHalf& send, RecvHalf& recv, const ProofContext& ctx, const ProvenSet& proven,
                               const std::vector<std::string>& behind, const json::Value& own_addr,
                               const SnapshotMap& map) {
  const std::vector<std::vector<uint8_t>> mine = dialer_frames(ctx, proven, behind, own_addr, map);
  // After a failed write the acceptor may never answer, so the reads are skipped.
  if (!co_await write_proof_frames(send, mine)) co_return;
  const std::optional<std::vector<uint8_t>> gossip = co_await read_proof_frame(recv);
  deliver_gossip(ctx, gossip, proven);
  const std::optional<std::vector<uint8_t>> seeds = co_await read_proof_frame(recv);
  deliver_seeds(ctx, seeds, proven, map);
}

Task<void> gossip_steps_acceptor(SendHalf& send, RecvHalf& recv, const ProofContext& ctx, const ProvenSet& proven,
                                 const std::vector<std::string>& behind, const json::Value& own_addr,
                                 const SnapshotMap& map) {
  const std::optional<std::vector<uint8_t>> gossip = co_await read_proof_frame(recv);
  deliver_gossip(ctx, gossip, proven);
  std::vector<std::vector<uint8_t>> mine;
  mine.push_back(own_gossip(ctx, proven, own_addr));
  // The test has to come before the next read, which would wait for the push. A frame held only in
  // part counts as absent, and gossip then goes out at once.
  if (!recv.holds_frame()) {
    // The dialer's push is not here (yet): it may wait for our gossip before it pushes.
    (void)co_await write_proof_frame(send, mine.front());
    // The gossip has gone out, so it is removed; otherwise the joint write at the end would send
    // it a second time.
    mine.clear();
  }
  const std::optional<std::vector<uint8_t>> seeds = co_await read_proof_frame(recv);
  deliver_seeds(ctx, seeds, proven, map);
  mine.push_back(encode_seed_push(seed_push_entries(behind, map)));
  (void)co_await write_proof_frames(send, mine);
}

}  // namespace kiv::mesh
