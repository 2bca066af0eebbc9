#include <gtest/gtest.h>

#include "kiv/crypto/hash.hpp"
#include "kiv/mesh/seed_proof.hpp"

#include "pipe_halves.hpp"

namespace kiv::mesh {
namespace {

using testing::be32;
using testing::be64;
using testing::cat;
using testing::filled;
using testing::text_bytes;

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

// HKDF-SHA256 for one 32-byte block, written out from RFC 5869 with the raw HMAC: extract with 32 zero
// bytes, then T(1) = HMAC(PRK, info || 0x01).
std::vector<uint8_t> hkdf32(std::span<const uint8_t> ikm, const std::vector<uint8_t>& info) {
  auto prk = crypto::hmac_sha256(filled(32, 0), ikm);
  auto t1 = crypto::hmac_sha256(prk, cat({info, {0x01}}));
  return vec(t1);
}

TEST(MeshKey, IsHkdfOverLabelSubnetAndEpoch) {
  const auto seed = filled(20, 0x5e);
  const auto info = cat({text_bytes("kiv-core/mesh/key/0"), be32(5), text_bytes("alpha"), be64(7)});
  EXPECT_EQ(vec(mesh_key(seed, "alpha", 7)), hkdf32(seed, info));
  // An empty name is four zero length bytes, then the epoch at once; a seed of any length is used whole.
  const auto long_seed = filled(77, 0x11);
  EXPECT_EQ(vec(mesh_key(long_seed, "", 1)),
            hkdf32(long_seed, cat({text_bytes("kiv-core/mesh/key/0"), be32(0), be64(1)})));
}

TEST(MeshKey, DiffersPerSubnetAndEpoch) {
  const auto seed = filled(20, 0x5e);
  EXPECT_NE(mesh_key(seed, "alpha", 5), mesh_key(seed, "beta", 5));
  EXPECT_NE(mesh_key(seed, "alpha", 5), mesh_key(seed, "alpha", 6));
  EXPECT_NE(mesh_key(seed, "alpha", 5), mesh_key(filled(20, 0x5f), "alpha", 5));
}

TEST(SeedProof, IsHmacOverTheFieldsInRoleOrder) {
  const auto in = sample_input();
  const auto key = mesh_key(filled(20, 0x5e), "alpha", 5);
  const auto body = [&](std::string_view role) {
    return cat({text_bytes("kiv-core/mesh/seed-proof/0"), text_bytes(role), be32(5), text_bytes("alpha"), be64(5),
                vec(in.dialer_id.to_bytes()), vec(in.acceptor_id.to_bytes()), filled(32, 0xd1), filled(32, 0xa2)});
  };
  EXPECT_EQ(vec(seed_proof(in, key, ProofRole::Dialer)), vec(crypto::hmac_sha256(key, body("dialer"))));
  EXPECT_EQ(vec(seed_proof(in, key, ProofRole::Acceptor)), vec(crypto::hmac_sha256(key, body("acceptor"))));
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
