/*
 * Checks the seed-proof message codec against wire bytes put together by hand from the helpers in
 * pipe_halves.hpp. One table is run in both directions, encoding to the exact bytes and decoding
 * back to an equal message; the other holds malformed bodies that decoding must refuse. Bodies
 * appear here without the length prefix that frames them on a stream.
 */
#include <gtest/gtest.h>

#include "kiv/mesh/seed_proof_msg.hpp"

#include "pipe_halves.hpp"

namespace kiv::mesh {
namespace {

using testing::be32;
using testing::be64;
using testing::bytes;
using testing::cat;
using testing::filled;
using testing::text_bytes;

// Serves both Bytes0 and Bytes1, whose bodies differ in the tag alone, so the template argument
// decides which tag is expected.
template <class T>
T with_value(uint8_t b) {
  T out;
  out.value.fill(b);
  return out;
}

Nonce nonce_of(uint8_t b) {
  Nonce n;
  n.fill(b);
  return n;
}

Proof proof_of(uint8_t b) {
  Proof p;
  p.fill(b);
  return p;
}

TEST(SeedProofMsg, EncodesEachKindByteForByte) {
  struct Case {
    const char* what;
    SeedProofMsg msg;
    std::vector<uint8_t> wire;
  };
  // Lengths count bytes, not characters: the third name has three characters but five bytes, hence
  // be32(5). The empty name still takes its four length bytes. Proofs entries keep the order
  // given, here epoch 6 before 5.
  const Case cases[] = {
      {"Bytes0", with_value<Bytes0>(0x11), cat({{0x00}, filled(32, 0x11)})},
      {"Bytes1", with_value<Bytes1>(0x22), cat({{0x01}, filled(32, 0x22)})},
      {"Offer", Offer{nonce_of(0x33), {"alpha", "", "\xc3\xa9t\xc3\xa9"}},
       cat({{0x02}, filled(32, 0x33), be32(3), be32(5), text_bytes("alpha"), be32(0), be32(5),
            bytes({0xc3, 0xa9, 't', 0xc3, 0xa9})})},
      {"Offer without subnets", Offer{nonce_of(0x34), {}}, cat({{0x02}, filled(32, 0x34), be32(0)})},
      {"Proofs", Proofs{{{6, proof_of(0x44)}, {5, proof_of(0x55)}}},
       cat({{0x03}, be32(2), be64(6), filled(32, 0x44), be64(5), filled(32, 0x55)})},
      {"Proofs without entries", Proofs{}, cat({{0x03}, be32(0)})},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode_seed_proof_msg(c.msg), c.wire) << c.what;
    // Decoding starts from the table's bytes, not the encoder's output, so an error made alike in
    // both directions cannot cancel out.
    auto back = decode_seed_proof_msg(c.wire);
    ASSERT_TRUE(back) << c.what;
    EXPECT_EQ(*back, c.msg) << c.what;
  }
}

TEST(SeedProofMsg, RefusesEveryMalformedBody) {
  // The head is the tag and nonce, 33 bytes, and leaves the count to each case; an entry is an
  // 8-byte epoch and a 32-byte proof, 40 bytes.
  const auto offer_head = cat({{0x02}, filled(32, 0)});
  const auto entry = cat({be64(1), filled(32, 0)});
  struct Case {
    const char* what;
    std::vector<uint8_t> body;
  };
  // Bodies are otherwise well formed where possible, so that the named defect is what gets
  // refused. The count of 3 comes with three complete entries, which makes the count itself the
  // reason, and the bad UTF-8 sits in the second name, so checking just the first would not pass.
  const Case cases[] = {
      {"empty", {}},
      {"Bytes0 with 31 bytes", cat({{0x00}, filled(31, 0)})},
      {"Bytes0 with 33 bytes", cat({{0x00}, filled(33, 0)})},
      {"Bytes1 with 31 bytes", cat({{0x01}, filled(31, 0)})},
      {"Offer shorter than nonce and count", cat({offer_head, bytes({0, 0, 0})})},
      {"Offer with a trailing byte", cat({offer_head, be32(0), {0x00}})},
      {"Offer whose count runs past the end", cat({offer_head, be32(2), be32(1), text_bytes("a")})},
      {"Offer with a short length field", cat({offer_head, be32(1), bytes({0, 0})})},
      {"Offer whose name runs past the end", cat({offer_head, be32(1), be32(4), text_bytes("abc")})},
      {"Offer whose second name is not UTF-8",
       cat({offer_head, be32(2), be32(1), text_bytes("a"), be32(2), bytes({'b', 0xff})})},
      {"Offer with a huge count", cat({offer_head, be32(0xffffffff)})},
      {"Proofs without a count", cat({{0x03}, bytes({0, 0, 0})})},
      {"Proofs with a count of 3", cat({{0x03}, be32(3), entry, entry, entry})},
      {"Proofs with a short entry", cat({{0x03}, be32(1), be64(1), filled(31, 0)})},
      {"Proofs with a trailing byte", cat({{0x03}, be32(1), entry, {0x00}})},
      {"tag 4", cat({{0x04}, filled(32, 0)})},
      {"tag 255", {0xff}},
  };
  for (const auto& c : cases) EXPECT_FALSE(decode_seed_proof_msg(c.body)) << c.what;
}

}  // namespace
}  // namespace kiv::mesh
