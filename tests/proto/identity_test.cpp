/*
 * Checks Ed25519 node keys and identities: deriving the public key from a seed, generating keys,
 * parsing bytes and hex, the error texts, and wiping the seed. A NodeKey is built from a 32-byte
 * seed and yields its NodeIdentity, which can also be parsed from outside data and may then be
 * rejected. The RFC 8032 pair below ties the derivation to a known answer.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <new>

#include "kiv/base/hex.hpp"
#include "kiv/proto/identity.hpp"

namespace kiv::proto {
namespace {

// For the constants of these tests: the text must be valid hex of at least 64 digits, because the
// decoded value is used without a check and 32 bytes are copied from it.
std::array<uint8_t, 32> unhex32(std::string_view text) {
  auto v = *hex_decode(text);
  std::array<uint8_t, 32> a{};
  std::copy_n(v.begin(), 32, a.begin());
  return a;
}

// This seed and the public key below belong together, so neither can be changed alone.
constexpr std::string_view kRfcSeed = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
constexpr std::string_view kRfcPublic = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

TEST(NodeKey, Rfc8032Test1) {
  NodeKey key = NodeKey::from_seed(unhex32(kRfcSeed));
  EXPECT_EQ(key.identity().to_hex(), kRfcPublic);
  EXPECT_EQ(bytes_to_hex(key.seed_bytes()), kRfcSeed);
  EXPECT_EQ(NodeKey::from_seed(key.seed_bytes()).identity(), key.identity());
}

TEST(NodeKey, GeneratedKeysDifferAndRoundTripTheirSeed) {
  NodeKey a = NodeKey::generate();
  NodeKey b = NodeKey::generate();
  // Two random 32-byte seeds coincide with negligible probability, so equal keys would mean the
  // generator repeats itself.
  EXPECT_NE(a.identity(), b.identity());
  EXPECT_NE(a.seed_bytes(), b.seed_bytes());
  EXPECT_EQ(NodeKey::from_seed(a.seed_bytes()).identity(), a.identity());
  EXPECT_EQ(NodeIdentity::from_bytes(a.identity().to_bytes()), a.identity());
  EXPECT_EQ(a.identity().to_hex().size(), 64u);
}

// The storage a key occupied holds no trace of its seed after the destructor ran, for the original and for
// copies made by construction and by assignment.
TEST(NodeKey, EveryCopyWipesItsSeedOnDestruction) {
  const auto seed = unhex32(kRfcSeed);
  const NodeKey original = NodeKey::from_seed(seed);
  // Looks for the seed at every offset of the object's bytes, so the check does not depend on how
  // NodeKey lays out its members.
  auto holds_seed = [&](const unsigned char* storage) {
    return std::search(storage, storage + sizeof(NodeKey), seed.begin(), seed.end()) != storage + sizeof(NodeKey);
  };
  for (int how = 0; how < 3; ++how) {
    // The key lives in a buffer that outlasts it, so the bytes can still be examined after the
    // destructor, which has to be called by hand for placement new.
    alignas(NodeKey) unsigned char storage[sizeof(NodeKey)];
    NodeKey* key = nullptr;
    if (how == 0) key = new (storage) NodeKey(NodeKey::from_seed(seed));
    if (how == 1) key = new (storage) NodeKey(original);
    if (how == 2) {
      // The target starts with a different random seed, so finding the expected one shows that the
      // assignment replaced it.
      key = new (storage) NodeKey(NodeKey::generate());
      *key = original;
    }
    // Shows that the search finds the seed while the key is alive; without this, the check after
    // the destructor could pass for a key that never held it there.
    ASSERT_TRUE(holds_seed(storage)) << how;
    EXPECT_EQ(key->identity().to_hex(), kRfcPublic);
    key->~NodeKey();
    EXPECT_FALSE(holds_seed(storage)) << how;
  }
}

TEST(NodeIdentity, FromBytes) {
  // The bytes are y in little-endian order, with the sign of x in the top bit of the last byte.
  // Rejection is for a y that has no matching x, such as 2; small-order and non-canonical
  // encodings are accepted.
  struct Case {
    const char* name;
    const char* bytes;
    bool accepted;
  } cases[] = {
      {"RFC 8032 key", "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", true},
      {"y = 2, no x", "0200000000000000000000000000000000000000000000000000000000000000", false},
      {"identity point (small order)", "0100000000000000000000000000000000000000000000000000000000000000", true},
      {"y = p + 1 (non-canonical)", "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", true},
      {"x = 0 with sign bit", "0100000000000000000000000000000000000000000000000000000000000080", true},
  };
  for (const auto& c : cases) {
    auto id = NodeIdentity::from_bytes(unhex32(c.bytes));
    ASSERT_EQ(id.has_value(), c.accepted) << c.name;
    if (id) {
      // Accepted bytes are kept as given: y = p + 1 equals 1 modulo p, yet it prints as eeff...7f
      // and not as 0100...00.
      EXPECT_EQ(id->to_hex(), c.bytes) << c.name;
    } else {
      EXPECT_EQ(id.error(), IdentityError::bad_public_key());
      EXPECT_EQ(id.error().to_string(), "invalid ed25519 public key");
    }
  }
}

TEST(NodeIdentity, FromHexAndFromSlice) {
  // The hex is decoded first, then the length is checked in bytes, then the key. So 62 digits
  // report 31 bytes, while 63 digits are bad hex because the last byte is incomplete.
  struct Case {
    std::string text;
    std::optional<IdentityError> error;
  } cases[] = {
      {std::string(kRfcPublic), std::nullopt},
      {"D75A980182B10AB7D54BFED3C964073A0EE172F3DAA62325AF021A68F707511A", std::nullopt},
      {std::string(kRfcPublic.substr(0, 62)), IdentityError::bad_length(32, 31)},
      {std::string(kRfcPublic) + "00", IdentityError::bad_length(32, 33)},
      {std::string(kRfcPublic.substr(0, 63)) + "g", IdentityError::bad_hex()},
      {std::string(kRfcPublic.substr(0, 63)), IdentityError::bad_hex()},
      {"02" + std::string(62, '0'), IdentityError::bad_public_key()},
  };
  for (const auto& c : cases) {
    auto id = NodeIdentity::from_hex(c.text);
    if (c.error) {
      ASSERT_FALSE(id.has_value()) << c.text;
      EXPECT_EQ(id.error(), *c.error) << c.text;
    } else {
      ASSERT_TRUE(id.has_value()) << c.text;
      // Upper-case input is accepted but prints in lower case, so both spellings compare with the
      // same constant.
      EXPECT_EQ(id->to_hex(), kRfcPublic);
    }
  }
  EXPECT_EQ(NodeIdentity::from_slice({}).error(), IdentityError::bad_length(32, 0));
}

TEST(IdentityError, DisplayAndDebugTexts) {
  // bad_length takes the expected size first and the actual one second, and both texts show them
  // in that order.
  struct Case {
    IdentityError error;
    const char* display;
    const char* debug;
  } cases[] = {
      {IdentityError::bad_hex(), "invalid hex", "BadHex"},
      {IdentityError::bad_length(32, 31), "bad length: expected 32 bytes, got 31",
       "BadLength { expected: 32, got: 31 }"},
      {IdentityError::bad_public_key(), "invalid ed25519 public key", "BadPublicKey"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.to_string(), c.display);
    EXPECT_EQ(c.error.debug_string(), c.debug);
  }
}

TEST(BytesToHex, LowercaseHighHalfFirst) {
  // 0x0f shows that the leading zero is kept, and 0xa0 would read "0a" if the halves were swapped.
  const uint8_t bytes[] = {0x00, 0x0f, 0xa0, 0xff};
  EXPECT_EQ(bytes_to_hex(bytes), "000fa0ff");
  EXPECT_EQ(bytes_to_hex({}), "");
}

}  // namespace
}  // namespace kiv::proto
