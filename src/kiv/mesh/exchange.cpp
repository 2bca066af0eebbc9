/*
 * Two nodes prove to each other over one QUIC stream which subnets they share, and the code runs
 * either role of that exchange. Control enters at exchange_seed_proof, which takes the peer's
 * identity from the connection, gets the stream and hands it to the dialer or acceptor coroutine.
 * Both roles turn the agreed names into SubnetCheck values, whose order decides which Proofs frame
 * answers which subnet. Received frames are then judged as proven or behind, which feeds the
 * optional gossip steps and the result. The roles read and write in opposite order, so a step
 * moved in one must be matched in the other.
 */
#include "kiv/mesh/exchange.hpp"

#include <algorithm>

#include "kiv/base/invariant.hpp"
#include "kiv/crypto/random.hpp"
#include "kiv/runtime/time.hpp"

namespace kiv::mesh {

namespace {

// GCC 12 mishandles temporaries with destructors inside co_await expressions and braced lists inside
// coroutines, so the coroutines below build their values through plain functions into named locals.

std::vector<uint8_t> offer_body(const Nonce& nonce, std::vector<std::string> subnets) {
  return encode_seed_proof_msg(Offer{nonce, std::move(subnets)});
}

std::vector<uint8_t> proofs_body(const SubnetCheck& check, ProofRole role) {
  return encode_seed_proof_msg(Proofs{own_proofs(check, role)});
}

std::vector<std::string> claimed_names(const std::vector<MembershipEntry>& snapshot) {
  std::vector<std::string> out;
  for (const auto& e : snapshot) out.push_back(e.subnet);
  return out;
}

ExchangeSide make_side(proto::NodeIdentity own_id, proto::NodeIdentity peer_id,
                       std::vector<MembershipEntry> snapshot, std::optional<ProofContext> context,
                       json::Value own_addr) {
  return ExchangeSide{own_id, peer_id, std::move(snapshot), std::move(context), std::move(own_addr)};
}

// The next message when it is a T; nullopt for a missing frame, a bad message or another kind.
template <class T>
std::optional<T> decode_as(const std::optional<std::vector<uint8_t>>& body) {
  if (!body) return std::nullopt;
  auto msg = decode_seed_proof_msg(*body);
  if (!msg || !std::holds_alternative<T>(*msg)) return std::nullopt;
  return std::get<T>(std::move(*msg));
}

template <class T>
Task<std::optional<T>> recv_msg(RecvHalf& recv) {
  std::optional<std::vector<uint8_t>> body = co_await read_proof_frame(recv);
  std::optional<T> msg = decode_as<T>(body);
  co_return msg;
}

// Identities and nonces go in by role, not as own and peer, so both sides build the same
// ProofInput and one side can check what the other made. Swapping a pair at one call site would
// make the two inputs differ.
EpochKey epoch_key(const std::string& subnet, std::span<const uint8_t> seed, uint64_t epoch,
                   const proto::NodeIdentity& dialer_id, const proto::NodeIdentity& acceptor_id,
                   const Nonce& dialer_nonce, const Nonce& acceptor_nonce) {
  return EpochKey{ProofInput{subnet, epoch, dialer_id, acceptor_id, dialer_nonce, acceptor_nonce},
                  mesh_key(seed, subnet, epoch)};
}

// One valid entry is enough, wherever it stands in the list. The epoch is compared first: for a
// key of epoch 7 and entries of epochs 7 and 6, only the first is verified.
bool proven_with(const EpochKey& key, const Proofs& received, ProofRole peer_role) {
  return std::ranges::any_of(received.entries, [&](const ProofEntry& e) {
    return e.epoch == key.input.epoch && verify_seed_proof(key.input, key.mesh_key, peer_role, e.proof);
  });
}

// The flag turns true only after the n-th frame, so the caller can tell a complete list from the
// partial one returned when a frame is missing, malformed or of another kind.
Task<std::vector<Proofs>> recv_all_proofs(RecvHalf& recv, size_t n, bool& ok) {
  std::vector<Proofs> out;
  ok = false;
  for (size_t i = 0; i < n; ++i) {
    auto p = co_await recv_msg<Proofs>(recv);
    if (!p) co_return out;
    out.push_back(std::move(*p));
  }
  ok = true;
  co_return out;
}

std::vector<std::vector<uint8_t>> proofs_bodies(const std::vector<SubnetCheck>& checks, ProofRole role) {
  std::vector<std::vector<uint8_t>> out;
  out.reserve(checks.size());
  for (const auto& check : checks) out.push_back(proofs_body(check, role));
  return out;
}

// Every Proofs frame of a side in one write.
Task<bool> send_all_proofs(SendHalf& send, const std::vector<SubnetCheck>& checks, ProofRole role) {
  const std::vector<std::vector<uint8_t>> bodies = proofs_bodies(checks, role);
  co_return co_await write_proof_frames(send, bodies);
}

std::vector<std::string> common_list(const std::vector<std::string>& offered, const SnapshotMap& map) {
  std::vector<std::string> out;
  for (const auto& name : offered)
    if (map.contains(name)) out.push_back(name);
  // unique drops only neighbouring duplicates, so the sort must come first. Offered b, a, b, x
  // against a snapshot of a and b ends as a, b.
  std::ranges::sort(out);
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// The acceptor's checks: common_list keeps only names of the snapshot, so each has its check.
std::vector<SubnetCheck> common_checks(const std::vector<std::string>& common, const SnapshotMap& map,
                                       const proto::NodeIdentity& dialer_id, const proto::NodeIdentity& acceptor_id,
                                       const Nonce& dialer_nonce, const Nonce& acceptor_nonce) {
  auto checks = build_subnet_checks(common, map, dialer_id, acceptor_id, dialer_nonce, acceptor_nonce);
  if (!checks) broken_invariant("seed proof: a subnet both sides hold is missing from the snapshot");
  return std::move(*checks);
}

Task<std::optional<ProvenSet>> run_side(quic::Stream stream, ProofRole role, ExchangeSide side) {
  // The role coroutines take the halves by reference, so the object lives in this frame until the
  // awaited role has ended. It serves as both the send and the receive half.
  QuicHalves halves(std::move(stream));
  if (role == ProofRole::Dialer) co_return co_await seed_proof_dialer(halves, halves, side);
  co_return co_await seed_proof_acceptor(halves, halves, side);
}

Task<std::optional<ProvenSet>> exchange_on(quic::Connection conn, ProofRole role, ExchangeSide side) {
  // The result needs some value before the role's branch assigns the real one; an error is the
  // value that could not pass for a stream.
  quic::Result<quic::Stream> stream = std::unexpected(quic::QuicError{});
  if (role == ProofRole::Dialer)
    stream = co_await conn.open_stream();
  else
    stream = co_await conn.accept_stream();
  if (!stream) co_return std::nullopt;
  co_return co_await run_side(std::move(*stream), role, std::move(side));
}

}  // namespace

SnapshotMap snapshot_map(const std::vector<MembershipEntry>& snapshot) {
  SnapshotMap map;
  for (const auto& e : snapshot) map.insert_or_assign(e.subnet, e);
  return map;
}

// The random seed a fresh node key would be made from, without deriving the key: that costs a scalar
// multiplication on each side's way to its Offer, for a key that would be thrown away.
Nonce new_nonce() { return crypto::random_array<32>(); }

// Check i belongs to names[i], which is what lets proofs be paired by position later. Names may
// come from the peer, but seeds and epochs are read from this node's own map, and a single unknown
// name discards the whole list.
std::optional<std::vector<SubnetCheck>> build_subnet_checks(const std::vector<std::string>& names,
                                                            const SnapshotMap& map,
                                                            const proto::NodeIdentity& dialer_id,
                                                            const proto::NodeIdentity& acceptor_id,
                                                            const Nonce& dialer_nonce, const Nonce& acceptor_nonce) {
  std::vector<SubnetCheck> checks;
  checks.reserve(names.size());
  for (const auto& name : names) {
    auto it = map.find(name);
    if (it == map.end()) return std::nullopt;
    const MembershipEntry& e = it->second;
    SubnetCheck check{name, epoch_key(name, e.seed, e.epoch, dialer_id, acceptor_id, dialer_nonce, acceptor_nonce),
                      std::nullopt};
    if (e.previous)
      check.previous = epoch_key(name, e.previous->seed, e.previous->epoch, dialer_id, acceptor_id, dialer_nonce,
                                 acceptor_nonce);
    checks.push_back(std::move(check));
  }
  return checks;
}

std::vector<ProofEntry> own_proofs(const SubnetCheck& check, ProofRole role) {
  std::vector<ProofEntry> out;
  // The epoch travels with the proof because the receiver uses it to match the entry to its
  // current or previous key.
  out.push_back({check.current.input.epoch, seed_proof(check.current.input, check.current.mesh_key, role)});
  if (check.previous)
    out.push_back({check.previous->input.epoch, seed_proof(check.previous->input, check.previous->mesh_key, role)});
  return out;
}

// Deny overrides any proof, and CurrentOnly ignores a proof with the previous seed. With only the
// previous seed proven, the verdict is Behind under AllowPrevious or no status, but NotProven
// under CurrentOnly. When both are proven, the current seed decides.
SubnetVerdict subnet_verdict(std::optional<PeerStatus> status, bool current_proven, bool previous_proven) {
  switch (status.value_or(PeerStatus::AllowPrevious)) {
    case PeerStatus::Deny: return SubnetVerdict::NotProven;
    case PeerStatus::CurrentOnly: return current_proven ? SubnetVerdict::Proven : SubnetVerdict::NotProven;
    case PeerStatus::AllowPrevious: break;
  }
  if (current_proven) return SubnetVerdict::Proven;
  return previous_proven ? SubnetVerdict::Behind : SubnetVerdict::NotProven;
}

Classification classify_peer_proofs(const std::vector<SubnetCheck>& checks, const std::vector<Proofs>& received,
                                    ProofRole peer_role, const std::string& peer_hex,
                                    const std::optional<ProofContext>& context) {
  Classification out;
  // Both roles pass lists of equal length, having read one frame per check; the minimum keeps the
  // indexing in range for other callers.
  const size_t n = std::min(checks.size(), received.size());
  for (size_t i = 0; i < n; ++i) {
    const SubnetCheck& check = checks[i];
    const bool c = proven_with(check.current, received[i], peer_role);
    const bool p = check.previous && proven_with(*check.previous, received[i], peer_role);
    std::optional<PeerStatus> status;
    if (context && context->peer_status) status = context->peer_status(check.subnet, peer_hex);
    switch (subnet_verdict(status, c, p)) {
      case SubnetVerdict::Proven: out.proven.insert(check.subnet); break;
      case SubnetVerdict::Behind: out.behind.push_back(check.subnet); break;
      // Such a subnet enters neither list, so it gets no gossip and no seed push and cannot keep
      // the connection alive by itself.
      case SubnetVerdict::NotProven: break;
    }
  }
  return out;
}

// A peer that is only behind gives an empty set, not nullopt: behind {a} with nothing proven
// returns {}, while two empty lists return nullopt. Callers must therefore test the optional
// itself, not whether the set has elements.
std::optional<ProvenSet> exchange_result(const std::vector<std::string>& behind, const ProvenSet& proven) {
  if (behind.empty() && proven.empty()) return std::nullopt;
  return proven;
}

Task<std::optional<ProvenSet>> seed_proof_dialer(SendHalf& send, RecvHalf& recv, const ExchangeSide& side) {
  const SnapshotMap map = snapshot_map(side.snapshot);
  const Nonce dialer_nonce = new_nonce();
  const std::vector<uint8_t> offer = offer_body(dialer_nonce, claimed_names(side.snapshot));
  if (!co_await write_proof_frame(send, offer)) co_return std::nullopt;

  std::optional<Offer> reply = co_await recv_msg<Offer>(recv);
  if (!reply) co_return std::nullopt;
  std::optional<std::vector<SubnetCheck>> checks;
  // An empty list leaves checks unset, so it takes the same exit below as a reply naming a subnet
  // this node does not hold.
  if (!reply->subnets.empty())
    checks = build_subnet_checks(reply->subnets, map, side.own_id, side.peer_id, dialer_nonce, reply->nonce);
  if (!checks) {
    // Ending the send half lets an acceptor that is still waiting for Proofs see the end of the
    // stream instead of waiting on.
    co_await send.finish();
    co_return std::nullopt;
  }
  // The dialer has to write first here: the acceptor sends its Proofs only after reading all of
  // the dialer's, so reading first would leave both sides waiting.
  if (!co_await send_all_proofs(send, *checks, ProofRole::Dialer)) co_return std::nullopt;
  bool ok = false;
  std::vector<Proofs> received = co_await recv_all_proofs(recv, checks->size(), ok);
  if (!ok) co_return std::nullopt;

  const Classification verdicts =
      classify_peer_proofs(*checks, received, ProofRole::Acceptor, side.peer_id.to_hex(), side.context);
  // Gossip still writes on this stream, so it has to run before the send half is finished. It
  // returns nothing, and the result below depends on the verdicts alone.
  if (side.context)
    co_await gossip_steps_dialer(send, recv, *side.context, verdicts.proven, verdicts.behind, side.own_addr, map);
  co_await send.finish();
  std::optional<ProvenSet> result = exchange_result(verdicts.behind, verdicts.proven);
  co_return result;
}

Task<std::optional<ProvenSet>> seed_proof_acceptor(SendHalf& send, RecvHalf& recv, const ExchangeSide& side) {
  const SnapshotMap map = snapshot_map(side.snapshot);
  std::optional<Offer> offer = co_await recv_msg<Offer>(recv);
  if (!offer) co_return std::nullopt;
  const Nonce dialer_nonce = offer->nonce;
  const Nonce acceptor_nonce = new_nonce();
  // The same list goes into the reply and into the checks, so frame i means the same subnet on
  // both sides.
  const std::vector<std::string> common = common_list(offer->subnets, map);
  const std::vector<uint8_t> reply = offer_body(acceptor_nonce, common);
  // The reply is sent even when the list is empty, which is how the dialer learns that nothing is
  // shared.
  if (!co_await write_proof_frame(send, reply)) co_return std::nullopt;
  if (common.empty()) {
    co_await send.finish();
    co_return std::nullopt;
  }
  // The peer is the dialer here, so its identity goes first, the reverse of the call in
  // seed_proof_dialer.
  const std::vector<SubnetCheck> checks =
      common_checks(common, map, side.peer_id, side.own_id, dialer_nonce, acceptor_nonce);
  bool ok = false;
  std::vector<Proofs> received = co_await recv_all_proofs(recv, checks.size(), ok);
  if (!ok) co_return std::nullopt;
  if (!co_await send_all_proofs(send, checks, ProofRole::Acceptor)) co_return std::nullopt;

  const Classification verdicts =
      classify_peer_proofs(checks, received, ProofRole::Dialer, side.peer_id.to_hex(), side.context);
  if (side.context)
    co_await gossip_steps_acceptor(send, recv, *side.context, verdicts.proven, verdicts.behind, side.own_addr, map);
  co_await send.finish();
  std::optional<ProvenSet> result = exchange_result(verdicts.behind, verdicts.proven);
  co_return result;
}

Task<std::optional<ProvenSet>> exchange_seed_proof(quic::Connection conn, proto::NodeIdentity own_id,
                                                   ProofRole role, std::vector<MembershipEntry> snapshot,
                                                   std::optional<ProofContext> context, json::Value own_addr,
                                                   std::optional<std::chrono::milliseconds> limit) {
  // The identity bound into the proofs comes from the connection, not from a message. One that
  // does not convert ends the exchange before a stream is opened or accepted.
  const auto peer_id = proto::NodeIdentity::from_bytes(conn.remote_id().bytes);
  if (!peer_id) co_return std::nullopt;
  ExchangeSide side = make_side(own_id, *peer_id, std::move(snapshot), std::move(context), std::move(own_addr));
  if (!limit) co_return co_await exchange_on(std::move(conn), role, std::move(side));
  // The limit covers getting the stream as well as the exchange. An empty outer optional means the
  // time ran out, an empty inner one that the exchange failed; both leave as nullopt.
  std::optional<std::optional<ProvenSet>> in_time =
      co_await runtime::with_timeout(*limit, exchange_on(std::move(conn), role, std::move(side)));
  std::optional<ProvenSet> result;
  if (in_time) result = std::move(*in_time);
  co_return result;
}

}  // namespace kiv::mesh
