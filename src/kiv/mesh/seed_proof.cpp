/*
 * Derives a key from the seed and MACs one exchange's identities and nonces with it. A verifier
 * recomputes the peer's proof with the same function, so field order and labels must change on
 * both nodes together.
 */
#include "kiv/mesh/seed_proof.hpp"

#include <vector>

#include "kiv/crypto/hash.hpp"
#include "kiv/crypto/secret.hpp"
#include "kiv/base/byte_codec.hpp"

namespace kiv::mesh {

std::string_view role_text(ProofRole role) {
  return role == ProofRole::Dialer ? kDialerRoleText : kAcceptorRoleText;
}

MeshKey mesh_key(std::span<const uint8_t> seed, std::string_view subnet, uint64_t epoch) {
  std::vector<uint8_t> info;
  put_raw(info, kMeshKeyLabel);
  append_field(info, subnet);
  put_u64(info, epoch);
  // The seed enters as key material under an empty salt; subnet and epoch enter through `info`
  // alone, so each pair gives its own key.
  auto prk = crypto::hkdf_sha256_extract({}, seed);
  auto okm = crypto::hkdf_sha256_expand(prk, info, 32);
  crypto::wipe(prk);
  MeshKey key;
  std::copy(okm.begin(), okm.end(), key.begin());
  crypto::wipe(okm);
  return key;
}

Proof seed_proof(const ProofInput& input, const MeshKey& key, ProofRole role) {
  std::vector<uint8_t> msg;
  put_raw(msg, kSeedProofLabel);
  // The role text makes the two sides' proofs differ over one input, so a proof echoed to its
  // maker fails.
  put_raw(msg, role_text(role));
  append_field(msg, input.subnet);
  put_u64(msg, input.epoch);
  put_raw(msg, input.dialer_id.to_bytes());
  put_raw(msg, input.acceptor_id.to_bytes());
  put_raw(msg, input.dialer_nonce);
  put_raw(msg, input.acceptor_nonce);
  return crypto::hmac_sha256(key, msg);
}

bool verify_seed_proof(const ProofInput& input, const MeshKey& key, ProofRole role,
                       std::span<const uint8_t> received) {
  const Proof expected = seed_proof(input, key, role);
  return crypto::constant_time_equal(expected, received);
}

}  // namespace kiv::mesh
