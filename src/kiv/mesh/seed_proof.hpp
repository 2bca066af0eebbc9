// The mesh key and the seed proof: two nodes that hold one subnet seed prove it to each other without sending
// it. The mesh key is HKDF-SHA256 of the seed under a label, the subnet and the seed's epoch; a proof is
// HMAC-SHA256 under that key over the subnet, the epoch, both identities, both nonces and the prover's role.
// The identities and nonces are ordered by role, so both sides build the same input. Pure, any thread.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "kiv/proto/identity.hpp"

namespace kiv::mesh {

// Fixed texts of every node; nodes with other texts never prove each other.
inline constexpr std::string_view kMeshKeyLabel = "kiv-core/mesh/key/0";
inline constexpr std::string_view kSeedProofLabel = "kiv-core/mesh/seed-proof/0";
inline constexpr std::string_view kDialerRoleText = "dialer";
inline constexpr std::string_view kAcceptorRoleText = "acceptor";
static_assert(kMeshKeyLabel.size() == 19 && kSeedProofLabel.size() == 26);
static_assert(kDialerRoleText.size() == 6 && kAcceptorRoleText.size() == 8);

using MeshKey = std::array<uint8_t, 32>;
using Nonce = std::array<uint8_t, 32>;
using Proof = std::array<uint8_t, 32>;

// The side of a node connection that computes a proof.
enum class ProofRole { Dialer, Acceptor };
std::string_view role_text(ProofRole role);

struct ProofInput {
  std::string subnet;
  uint64_t epoch = 0;
  proto::NodeIdentity dialer_id;
  proto::NodeIdentity acceptor_id;
  Nonce dialer_nonce{};
  Nonce acceptor_nonce{};
};

MeshKey mesh_key(std::span<const uint8_t> seed, std::string_view subnet, uint64_t epoch);
Proof seed_proof(const ProofInput& input, const MeshKey& key, ProofRole role);
// `role` is the role of the side that made `received`; anything but 32 matching bytes is false. The
// comparison takes the same time wherever the bytes differ.
bool verify_seed_proof(const ProofInput& input, const MeshKey& key, ProofRole role, std::span<const uint8_t> received);

}  // namespace kiv::mesh
