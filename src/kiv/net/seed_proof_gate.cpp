/*
 * Copies the inputs of a connection's proof out under the gate's lock, then runs the proof as a
 * coroutine on those copies alone, so no lock is held while it waits for the peer.
 */
#include "kiv/net/seed_proof_gate.hpp"

#include <utility>
#include <vector>

#include "kiv/mesh/exchange.hpp"

namespace kiv::net {

void SeedProofGate::set_context(std::optional<mesh::ProofContext> context) {
  std::lock_guard lock(mu_);
  context_ = std::move(context);
}

SeedProofInputs SeedProofGate::inputs(json::Value own_addr) const {
  std::optional<mesh::ProofContext> context;
  {
    // Only context_ ever changes; the other members read below are const and need no lock.
    std::lock_guard lock(mu_);
    context = context_;
  }
  return SeedProofInputs{membership_, std::move(context), own_id_, std::move(own_addr)};
}

runtime::Task<std::optional<std::set<std::string>>> pass_seed_proof(quic::Connection conn, mesh::ProofRole role,
                                                                    SeedProofInputs inputs,
                                                                    std::optional<std::chrono::milliseconds> limit) {
  if (!inputs.membership) co_return std::set<std::string>{};
  // The source is asked here, when the proof starts, not when the inputs were taken.
  std::vector<mesh::MembershipEntry> snapshot = (*inputs.membership)();
  auto proven = co_await mesh::exchange_seed_proof(conn, inputs.own_id, role, std::move(snapshot),
                                                   std::move(inputs.context), std::move(inputs.own_addr), limit);
  if (!proven) conn.close(0, "seed-proof failed");
  co_return proven;
}

}  // namespace kiv::net
