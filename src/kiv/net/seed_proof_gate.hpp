// The seed-proof gate of the network host: with a membership source, every node connection, dialed or
// accepted, runs the seed proof before the host registers it, and is closed when the peer proved nothing.
// The gate is shared by the host's broker-side calls and its accept loop; the proof context its owner may
// set at any time is behind the gate's own lock, held only to copy or replace it.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "kiv/json/value.hpp"
#include "kiv/mesh/membership.hpp"
#include "kiv/mesh/seed_proof.hpp"
#include "kiv/proto/identity.hpp"
#include "kiv/quic/quic.hpp"
#include "kiv/runtime/runtime.hpp"

namespace kiv::net {

// Everything one connection's seed proof runs with, taken when the connection is dialed or accepted, so a
// context set later does not reach an exchange under way. The proof context (mesh::ProofContext, the hooks
// of roster gossip and seed push) is one of these inputs.
struct SeedProofInputs {
  std::optional<mesh::MembershipSource> membership;  // none: no seed proof runs
  std::optional<mesh::ProofContext> context;
  proto::NodeIdentity own_id;
  json::Value own_addr;
};

class SeedProofGate {
 public:
  SeedProofGate(std::optional<mesh::MembershipSource> membership, proto::NodeIdentity own_id)
      : membership_(std::move(membership)), own_id_(own_id) {}

  // The context of the proofs of connections dialed or accepted from now on.
  void set_context(std::optional<mesh::ProofContext> context);
  // The inputs of the next connection's proof, `own_addr` being the host's address as the peer sees it.
  SeedProofInputs inputs(json::Value own_addr) const;

 private:
  const std::optional<mesh::MembershipSource> membership_;
  const proto::NodeIdentity own_id_;
  mutable std::mutex mu_;
  std::optional<mesh::ProofContext> context_;
};

// The subnets the peer of `conn` proved (empty without a membership source), or nullopt when it proved
// none; `conn` is then closed with "seed-proof failed". With a limit, an exchange still running when it
// passes proved none.
runtime::Task<std::optional<std::set<std::string>>> pass_seed_proof(quic::Connection conn, mesh::ProofRole role,
                                                                    SeedProofInputs inputs,
                                                                    std::optional<std::chrono::milliseconds> limit);

}  // namespace kiv::net
