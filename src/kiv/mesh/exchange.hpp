// The seed-proof exchange on a node connection, run before the connection is registered. On the
// connection's first bidirectional stream (opened by the dialer):
//
//   step  dialer                                   acceptor
//   1     Offer {nonce, every claimed subnet}      reads it
//   2     reads it                                 Offer {nonce, common list: sorted, de-duplicated}
//   3     N Proofs, one per common subnet          reads N
//   4     reads N                                  N Proofs
//   5-6   with a proof context: roster gossip, then seed push (the dialer writes first)
//
// Each side writes its N Proofs in one write, and its gossip with its seed push in one: the dialer as neither
// waits on what the acceptor answers, the acceptor when the dialer's push came with the dialer's gossip.
//   7     finishes its send half                   finishes its send half
//
// Each Proofs message holds the proof with the current seed and, when held, the previous one. The result is
// the set of subnets the peer proved with this node's current seed, or nullopt when it proved none, not even
// with the previous seed: the caller then refuses the connection. Any fault of the peer (a bad frame or
// message, a stream that ends, a stall past the time limit) is nullopt, never a crash or a hang.
#pragma once

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kiv/crypto/secret.hpp"
#include "kiv/json/value.hpp"
#include "kiv/mesh/gossip_steps.hpp"
#include "kiv/mesh/membership.hpp"
#include "kiv/mesh/proof_frame.hpp"
#include "kiv/mesh/seed_proof.hpp"
#include "kiv/mesh/seed_proof_msg.hpp"
#include "kiv/proto/identity.hpp"
#include "kiv/quic/quic.hpp"

namespace kiv::mesh {

// The acceptor's exchange gives up after this long (the dialer's runs inside its bounded dial).
inline constexpr std::chrono::milliseconds kAcceptorExchangeLimit{10000};

// A mesh key proves membership to anyone who holds it: every copy wipes it when dropped.
struct EpochKey {
  ProofInput input;
  MeshKey mesh_key{};
  ~EpochKey() { crypto::wipe(mesh_key); }
};

struct SubnetCheck {
  std::string subnet;
  EpochKey current;
  std::optional<EpochKey> previous;
};

enum class SubnetVerdict { Proven, Behind, NotProven };

struct Classification {
  std::vector<std::string> behind;  // in check order
  ProvenSet proven;
};

// One side's view of its exchange.
struct ExchangeSide {
  proto::NodeIdentity own_id;
  proto::NodeIdentity peer_id;
  std::vector<MembershipEntry> snapshot;
  std::optional<ProofContext> context;
  json::Value own_addr;  // handed to roster_source only
};

// 32 bytes from the system's random source.
Nonce new_nonce();

// nullopt when a name is not in the map.
std::optional<std::vector<SubnetCheck>> build_subnet_checks(const std::vector<std::string>& names,
                                                            const SnapshotMap& map,
                                                            const proto::NodeIdentity& dialer_id,
                                                            const proto::NodeIdentity& acceptor_id,
                                                            const Nonce& dialer_nonce, const Nonce& acceptor_nonce);
// The proof with the current seed, then the one with the previous seed when the check has it.
std::vector<ProofEntry> own_proofs(const SubnetCheck& check, ProofRole role);
SubnetVerdict subnet_verdict(std::optional<PeerStatus> status, bool current_proven, bool previous_proven);
// Pairs check i with received[i]; asks peer_status once per pair when there is a context.
Classification classify_peer_proofs(const std::vector<SubnetCheck>& checks, const std::vector<Proofs>& received,
                                    ProofRole peer_role, const std::string& peer_hex,
                                    const std::optional<ProofContext>& context);
std::optional<ProvenSet> exchange_result(const std::vector<std::string>& behind, const ProvenSet& proven);

Task<std::optional<ProvenSet>> seed_proof_dialer(SendHalf& send, RecvHalf& recv, const ExchangeSide& side);
Task<std::optional<ProvenSet>> seed_proof_acceptor(SendHalf& send, RecvHalf& recv, const ExchangeSide& side);

// The whole exchange on `conn`: the dialer opens the proof stream, the acceptor takes the first one the peer
// opens. With a limit, an exchange still running when it passes is nullopt.
Task<std::optional<ProvenSet>> exchange_seed_proof(quic::Connection conn, proto::NodeIdentity own_id,
                                                   ProofRole role, std::vector<MembershipEntry> snapshot,
                                                   std::optional<ProofContext> context, json::Value own_addr,
                                                   std::optional<std::chrono::milliseconds> limit = std::nullopt);

}  // namespace kiv::mesh
