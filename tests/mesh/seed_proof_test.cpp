#include <gtest/gtest.h>

#include "kiv/base/hex.hpp"
#include "kiv/mesh/seed_proof.hpp"

#include "pipe_halves.hpp"

namespace kiv::mesh {
namespace {

using testing::filled;

proto::NodeIdentity id_of(uint8_t b) {
  std::array<uint8_t, 32> seed;
  seed.fill(b);
  return proto::NodeKey::from_seed(seed).identity();
}

std::vector<uint8_t> vec(std::span<const uint8_t> s) { return {s.begin(), s.end()}; }

ProofInput sample_input() {
  Nonce dn, an;
  dn.fill(0xd1);
  an.fill(0xa2);
  return ProofInput{"alpha", 5, id_of(1), id_of(2), dn, an};
}

// The vectors below were computed once outside this code base, with Python's hashlib, hmac and the
// cryptography package's HKDF and Ed25519, from the documented inputs:
//   mesh key = HKDF-SHA256(salt: none, ikm: seed, info: "kiv-core/mesh/key/0" | u32 len, subnet | u64 epoch)
//   proof    = HMAC-SHA256(mesh key, "kiv-core/mesh/seed-proof/0" | role | u32 len, subnet | u64 epoch
//                          | dialer key | acceptor key | dialer nonce | acceptor nonce)
// with the identities the Ed25519 public keys of the seeds 32 x 0x01 (dialer) and 32 x 0x02 (acceptor).
TEST(MeshKey, MatchesFixedVectors) {
  struct Case {
    const char* what;
    std::vector<uint8_t> seed;
    std::string subnet;
    uint64_t epoch;
    const char* key_hex;
  } cases[] = {
      {"20-byte seed, alpha, epoch 7", filled(20, 0x5e), "alpha", 7,
       "be4bb423ee02b75f8d22ccfcf12d1e90512c568091622919fea4b7165da67198"},
      {"20-byte seed, alpha, epoch 5", filled(20, 0x5e), "alpha", 5,
       "bdca74e81239c511514ee5b4a9ffb1bd61ba5f7851faeaa0f3cfc9f426e5d212"},
      // An empty name is four zero length bytes, then the epoch at once; a seed of any length is used whole.
      {"77-byte seed, empty name, epoch 1", filled(77, 0x11), "", 1,
       "4bb08df7ae2442645110e6c5d2bb0ea67ab3544c11680cc43aba0e38e32509c6"},
  };
  for (const auto& c : cases) EXPECT_EQ(hex_encode(mesh_key(c.seed, c.subnet, c.epoch)), c.key_hex) << c.what;
}

TEST(MeshKey, DiffersPerSubnetAndEpoch) {
  const auto seed = filled(20, 0x5e);
  EXPECT_NE(mesh_key(seed, "alpha", 5), mesh_key(seed, "beta", 5));
  EXPECT_NE(mesh_key(seed, "alpha", 5), mesh_key(seed, "alpha", 6));
  EXPECT_NE(mesh_key(seed, "alpha", 5), mesh_key(filled(20, 0x5f), "alpha", 5));
}

TEST(SeedProof, MatchesFixedVectors) {
  const auto in = sample_input();
  ASSERT_EQ(in.dialer_id.to_hex(), "8a88e3dd7409f195fd52db2d3cba5d72ca6709bf1d94121bf3748801b40f6f5c");
  const auto key = mesh_key(filled(20, 0x5e), "alpha", 5);
  EXPECT_EQ(hex_encode(seed_proof(in, key, ProofRole::Dialer)),
            "a65d889cf0f3f4deb1d44c0009abaeb2003f3e3d7e4a66c10a0badd947b71f6b");
  EXPECT_EQ(hex_encode(seed_proof(in, key, ProofRole::Acceptor)),
            "1b63bfc8cd53e9cbb524d4c120f4f77bd7ee8bd31c4e587cef37dda49fa5a00f");
}

TEST(SeedProof, VerifiesOnlyTheExactInputKeyAndRole) {
  const auto seed = filled(20, 0x5e);
  const auto in = sample_input();
  const auto key = mesh_key(seed, "alpha", 5);
  const auto proof = seed_proof(in, key, ProofRole::Dialer);
  EXPECT_TRUE(verify_seed_proof(in, key, ProofRole::Dialer, proof));

  EXPECT_FALSE(verify_seed_proof(in, key, ProofRole::Acceptor, proof));
  EXPECT_FALSE(verify_seed_proof(in, key, ProofRole::Dialer, seed_proof(in, key, ProofRole::Acceptor)));

  struct Case {
    const char* what;
    ProofInput input;
    MeshKey key;
  };
  auto swapped_nonces = in;
  std::swap(swapped_nonces.dialer_nonce, swapped_nonces.acceptor_nonce);
  auto swapped_ids = ProofInput{in.subnet, in.epoch, in.acceptor_id, in.dialer_id, in.dialer_nonce, in.acceptor_nonce};
  auto epoch6 = in;
  epoch6.epoch = 6;
  auto other_subnet = in;
  other_subnet.subnet = "beta";
  const Case cases[] = {
      {"nonces swapped", swapped_nonces, key},
      {"identities swapped", swapped_ids, key},
      {"epoch 6 in the input", epoch6, key},
      {"the epoch-6 key", in, mesh_key(seed, "alpha", 6)},
      {"another subnet", other_subnet, key},
  };
  for (const auto& c : cases) EXPECT_FALSE(verify_seed_proof(c.input, c.key, ProofRole::Dialer, proof)) << c.what;

  auto longer = vec(proof);
  longer.push_back(0);
  EXPECT_FALSE(verify_seed_proof(in, key, ProofRole::Dialer, longer));
  EXPECT_FALSE(verify_seed_proof(in, key, ProofRole::Dialer, std::span(proof).first(31)));
  EXPECT_FALSE(verify_seed_proof(in, key, ProofRole::Dialer, {}));
}

}  // namespace
}  // namespace kiv::mesh
