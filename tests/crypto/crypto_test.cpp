/*
 * Checks the crypto functions against published vectors where there are some, and otherwise
 * against properties that must hold for random or derived input. Expected values are written as
 * hex, and the helpers below turn hex into the byte forms the functions take. The tests share no
 * state and can run in any order. The point tests build on the hash: they feed SHA-256 digests to
 * the decompression, so a broken hash shows up there as well.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kiv/base/hex.hpp"
#include "kiv/crypto/bytes.hpp"
#include "kiv/crypto/ed25519.hpp"
#include "kiv/crypto/hash.hpp"
#include "kiv/crypto/random.hpp"
#include "kiv/crypto/secret.hpp"

namespace kiv::crypto {
namespace {

// Dereferences the decoder's result unchecked, so it is meant for the valid hex literals of this
// file. An empty text gives an empty vector.
std::vector<uint8_t> unhex(std::string_view text) { return *hex_decode(text); }

// A wrong length is reported without stopping the test, since the fatal form of the check cannot
// be used in a function that returns a value. The copy is therefore capped at 32 bytes, and a
// short input leaves zeros at the end.
std::array<uint8_t, 32> unhex32(std::string_view text) {
  auto v = unhex(text);
  EXPECT_EQ(v.size(), 32u);
  std::array<uint8_t, 32> a{};
  std::copy_n(v.begin(), std::min<size_t>(v.size(), 32), a.begin());
  return a;
}

// The parentheses pick the count-and-value constructor; braces would ask for a list of two
// elements.
std::vector<uint8_t> repeat(uint8_t byte, size_t n) { return std::vector<uint8_t>(n, byte); }

TEST(Hash, KnownAnswers) {
  // FIPS 180 examples ("abc", the empty text, and the two-block 448-bit message).
  const std::string two_block = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  // The long message has 56 bytes. With the marker byte and the 8-byte length that makes 65, one
  // more than a 64-byte block, so for SHA-1 and SHA-256 the padding spills into a second block.
  struct Case {
    std::string input;
    const char* sha1;
    const char* sha256;
  } cases[] = {
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d",
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709",
       "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {two_block, "84983e441c3bd26ebaae4aa1f95129e5e54670f1",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hex_encode(sha1(bytes_of(c.input))), c.sha1) << c.input;
    EXPECT_EQ(hex_encode(sha256(bytes_of(c.input))), c.sha256) << c.input;
  }
  EXPECT_EQ(hex_encode(sha512(bytes_of("abc"))),
            "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
            "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f");
  // Empty input still hashes one block of padding, so the result is a fixed digest and not an
  // error.
  EXPECT_EQ(hex_encode(sha512({})),
            "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce"
            "47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e");
}

TEST(Hmac, Rfc4231AndRfc2202) {
  // A null digest means that the vector applies to the other hash only and the check is skipped.
  // The two long keys, 131 and 80 bytes, both exceed the 64-byte block of SHA-1 and SHA-256.
  struct Case {
    std::vector<uint8_t> key;
    std::string data;
    const char* sha256;
    const char* sha1;
  } cases[] = {
      {repeat(0x0b, 20), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7",
       "b617318655057264e28bc0b6fb378c8ef146be00"},
      {{'J', 'e', 'f', 'e'}, "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843", "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
      // Keys longer than the block are hashed first.
      {repeat(0xaa, 131), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54", nullptr},
      {repeat(0xaa, 80), "Test Using Larger Than Block-Size Key - Hash Key First", nullptr,
       "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
  };
  for (const auto& c : cases) {
    if (c.sha256) {
      EXPECT_EQ(hex_encode(hmac_sha256(c.key, bytes_of(c.data))), c.sha256) << c.data;
    }
    if (c.sha1) {
      EXPECT_EQ(hex_encode(hmac_sha1(c.key, bytes_of(c.data))), c.sha1) << c.data;
    }
  }
}

// Extract and expand are checked separately, so a failure shows which half is wrong. The 42 bytes
// asked for are one 32-byte block and 10 bytes of a second, which covers both the chaining of
// blocks and the cut at the end.
TEST(Hkdf, Rfc5869) {
  struct Case {
    std::vector<uint8_t> ikm, salt, info;
    size_t length;
    const char* prk;
    const char* okm;
  } cases[] = {
      {repeat(0x0b, 22), unhex("000102030405060708090a0b0c"), unhex("f0f1f2f3f4f5f6f7f8f9"), 42,
       "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5",
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      // Empty salt and info.
      {repeat(0x0b, 22), {}, {}, 42, "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04",
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& c : cases) {
    auto prk = hkdf_sha256_extract(c.salt, c.ikm);
    EXPECT_EQ(hex_encode(prk), c.prk);
    EXPECT_EQ(hex_encode(hkdf_sha256_expand(prk, c.info, c.length)), c.okm);
  }
  // The expansion is a stream: a shorter output is a prefix of a longer one.
  auto prk = hkdf_sha256_extract({}, repeat(1, 16));
  // 100 bytes take four blocks, the last cut to 4 bytes, and 33 bytes take two, the last cut to 1.
  // The requested length must not enter the computation, or the prefixes would differ. A length of
  // zero is allowed and gives nothing.
  auto longer = hkdf_sha256_expand(prk, {}, 100);
  auto shorter = hkdf_sha256_expand(prk, {}, 33);
  EXPECT_TRUE(std::equal(shorter.begin(), shorter.end(), longer.begin()));
  EXPECT_TRUE(hkdf_sha256_expand(prk, {}, 0).empty());
}

// Covers the public key alone, so an error in deriving it is seen apart from one in signing.
TEST(Ed25519, Rfc8032KeyDerivation) {
  struct Case {
    const char* seed;
    const char* pk;
  } cases[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c"},
  };
  for (const auto& c : cases) EXPECT_EQ(hex_encode(ed25519_public_from_seed(unhex32(c.seed))), c.pk);
}

// RFC 8032 section 7.1, tests 1 and 2: the signer gives the published signatures, they verify under their key,
// and not under the other key nor over another message.
TEST(Ed25519, Rfc8032Signatures) {
  // Messages are hex as well: "72" is the single byte 0x72, and the empty text is a message of no
  // bytes.
  struct Case {
    const char* seed;
    const char* message;
    const char* signature;
  } cases[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
  };
  // The loop is tied to exactly two cases, because `1 - i` picks the other one as the wrong key. A
  // third case needs another way of choosing it.
  for (size_t i = 0; i < 2; ++i) {
    const auto& c = cases[i];
    const Ed25519Signer key(unhex32(c.seed));
    const auto message = unhex(c.message);
    const auto sig = key.sign(message);
    // Ed25519 signatures are deterministic, with no random part, so the bytes can be compared
    // exactly.
    EXPECT_EQ(hex_encode(sig), c.signature);
    EXPECT_TRUE(ed25519_verify(key.public_key(), message, sig));
    const Ed25519Signer other(unhex32(cases[1 - i].seed));
    EXPECT_FALSE(ed25519_verify(other.public_key(), message, sig));
    auto longer = message;
    // The signed message is a prefix of this one, so the check fails if the verifier ignores the
    // message's length.
    longer.push_back(0);
    EXPECT_FALSE(ed25519_verify(key.public_key(), longer, sig));
  }
}

// The 32 bytes hold y in little-endian order, with the sign of x in the top bit. Values from p =
// 2^255 - 19 upwards are accepted and reduced: p counts as 0, p + 1 as 1, p + 2 as 2, which is no
// point, and 2^255 - 1 as 18. Only y^2 enters the test, so p - 2 gets the same verdict as 2. For y
// = 1, x is 0 and the sign bit changes nothing.
TEST(Ed25519, DecompressionAcceptsExactlyTheCurvePoints) {
  // Verdicts from an independent big-integer evaluation of (y^2 - 1) / (d y^2 + 1) being a square mod p.
  struct Case {
    const char* name;
    const char* bytes;
    bool point;
  } cases[] = {
      {"y = 0", "0000000000000000000000000000000000000000000000000000000000000000", true},
      {"identity point", "0100000000000000000000000000000000000000000000000000000000000000", true},
      {"identity with sign bit", "0100000000000000000000000000000000000000000000000000000000000080", true},
      {"y = 2", "0200000000000000000000000000000000000000000000000000000000000000", false},
      {"y = 2 with sign bit", "0200000000000000000000000000000000000000000000000000000000000080", false},
      {"y = 3", "0300000000000000000000000000000000000000000000000000000000000000", true},
      {"y = 7", "0700000000000000000000000000000000000000000000000000000000000000", false},
      {"y = p - 2", "ebffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false},
      {"y = p - 1 (order 2)", "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", true},
      {"y = p", "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", true},
      {"y = p + 1", "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", true},
      {"y = p + 2", "efffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false},
      {"y = 2^255 - 1", "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", true},
      {"RFC 8032 test 1 key", "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", true},
  };
  for (const auto& c : cases) EXPECT_EQ(ed25519_point_decompresses(unhex32(c.bytes)), c.point) << c.name;
}

TEST(Ed25519, DecompressionMatchesReferenceOnHashedInputs) {
  // Bit i: whether sha256("point-i") decompresses, from the same independent evaluation; about half do,
  // so wrong field arithmetic cannot pass by chance.
  const uint64_t expected = 0xe401d5b4925abb79;
  for (int i = 0; i < 64; ++i) {
    auto digest = sha256(bytes_of("point-" + std::to_string(i)));
    EXPECT_EQ(ed25519_point_decompresses(digest), (expected >> i & 1) != 0) << i;
  }
}

// Seeds are random on each run, so the key is printed on failure to make the case repeatable.
TEST(Ed25519, DerivedKeysAlwaysDecompress) {
  for (int i = 0; i < 32; ++i) {
    auto pk = ed25519_public_from_seed(random_array<32>());
    EXPECT_TRUE(ed25519_point_decompresses(pk)) << hex_encode(pk);
    // The top bit of the last byte holds the sign of x. Flipping it leaves y alone, so whether a
    // point exists cannot change.
    pk[31] ^= 0x80;  // the negated point
    EXPECT_TRUE(ed25519_point_decompresses(pk)) << hex_encode(pk);
  }
}

TEST(Random, FillsWholeBuffersDifferently) {
  // Large enough for getrandom to return short reads.
  std::vector<uint8_t> a(100000), b(100000);
  // Both vectors start as zeros. If a short read were taken for a full one, the tail would stay
  // zero while the fronts still differed, so the comparison alone would not notice; the check of
  // the end does.
  random_bytes(a);
  random_bytes(b);
  EXPECT_NE(a, b);
  // The last kilobyte is filled too, not left zero.
  EXPECT_TRUE(std::any_of(a.end() - 1024, a.end(), [](uint8_t x) { return x != 0; }));
}

TEST(Secret, WipeAndConstantTimeEqual) {
  std::vector<uint8_t> secret = repeat(0x5a, 48);
  // Overwrites the contents in place: the vector keeps its 48 bytes, now zero. An empty range is
  // accepted too.
  wipe(secret);
  EXPECT_EQ(secret, repeat(0, 48));
  wipe({});

  // The unequal pairs differ in the last byte, in the first byte or in length, so a comparison
  // that skips either end, or stops at the shorter input, is caught. Two empty inputs are equal.
  // Only results are checked here, not timing.
  struct Case {
    std::vector<uint8_t> a, b;
    bool equal;
  } cases[] = {
      {{1, 2, 3}, {1, 2, 3}, true}, {{1, 2, 3}, {1, 2, 4}, false}, {{9, 2, 3}, {1, 2, 3}, false},
      {{1, 2}, {1, 2, 3}, false},   {{}, {}, true},                 {{}, {0}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(constant_time_equal(c.a, c.b), c.equal);
}

}  // namespace
}  // namespace kiv::crypto
