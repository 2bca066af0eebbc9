/*
 * Checks the password-authenticated pairing exchange, first against fixed vectors, then as whole
 * runs in memory, then with bad input. Data moves in a fixed order: the initiator's start gives
 * m1, the responder answers with m2 and its tag, the initiator checks that tag before it hands out
 * its own, and the responder checks the initiator's tag last. The initiator's state is moved into
 * its finishing call, so each attempt needs a new start. Both sides build their own context, and
 * nothing but equal contexts and codes lets the tags verify.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <string>
#include <vector>

#include "kiv/crypto/bytes.hpp"
#include "kiv/pairing/spake2.hpp"
#include "kiv/pairing/transcript.hpp"
#include "pairing_fixture.hpp"

namespace kiv::pairing {
namespace {

using testing::hex_bytes;

// Repeats one byte over the whole 32-byte seed, so the key is the same in every run; fills 1 and 2
// give the two public ids that KnownAnswerVector asserts.
proto::NodeIdentity identity_of_seed(uint8_t fill) {
  std::array<uint8_t, 32> seed;
  seed.fill(fill);
  return proto::NodeKey::from_seed(seed).identity();
}

PairingContext kat_context() {
  return PairingContext{"lab", 7, 0x038367a8, identity_of_seed(1), identity_of_seed(2)};
}

std::string hex(std::span<const uint8_t> b) { return proto::bytes_to_hex(b); }

// A source that gives the scalar of `hex_text` (32 bytes).
Spake2ScalarSource fixed_scalar(std::string_view hex_text) {
  const auto bytes = hex_bytes(hex_text);
  EXPECT_EQ(bytes.size(), 32u);
  std::array<uint8_t, 32> scalar{};
  // EXPECT_EQ does not stop the function, so the copy is capped at 32 bytes even after a wrong
  // length; a shorter input leaves zeros at the end.
  std::copy_n(bytes.begin(), std::min<size_t>(bytes.size(), 32), scalar.begin());
  // The closure owns its copy of the key, so it outlives the local array and gives the same scalar
  // on every call.
  return [key = SecretKey32(scalar)] { return key; };
}

// Computed by tests/pairing/fixtures/spake2_kat.py, an independent pure-Python implementation of the group
// arithmetic, the transcript and the tags.
TEST(Spake2, KnownAnswerVector) {
  PairingContext ctx = kat_context();
  ASSERT_EQ(ctx.initiator.to_hex(), "8a88e3dd7409f195fd52db2d3cba5d72ca6709bf1d94121bf3748801b40f6f5c");
  ASSERT_EQ(ctx.responder.to_hex(), "8139770ea87d175f56a35466c34c7ecccb8d8a91b4ee37a25df60f5b8fc9b394");
  auto id_a = spake_identity(ctx, PairingRole::Initiator);
  auto id_b = spake_identity(ctx, PairingRole::Responder);
  // The identity is a 22-byte label followed by six fields, each behind a four-byte big-endian
  // length: role, subnet, epoch, step, initiator, responder. Without the subnet that is 22 + 24 +
  // 9 + 8 + 8 + 32 + 32 = 135 bytes, and "lab" adds 3.
  EXPECT_EQ(id_a.size(), 135u + 3);
  EXPECT_EQ(hex(id_a),
            "6b69762d636f72652f706169722f7370616b652d696400000009696e69746961746f72000000036c61620000000800000000"
            "000000070000000800000000038367a8000000208a88e3dd7409f195fd52db2d3cba5d72ca6709bf1d94121bf3748801b40f"
            "6f5c000000208139770ea87d175f56a35466c34c7ecccb8d8a91b4ee37a25df60f5b8fc9b394");
  auto code = crypto::bytes_of("042817");
  Spake2Start a = spake2_start(Spake2Side::A, code, id_a, id_b,
                               fixed_scalar("d31f83f9ef1824ab2d26c487916e24667efee7489de6a47b4eda19bd9272b309"));
  // Side B passes the identities in the same order as side A, initiator first, not its own first.
  Spake2Start b = spake2_start(Spake2Side::B, code, id_a, id_b,
                               fixed_scalar("605b8849aa8f7b75a8b9fd48ff5593d8418dac801014d18f01ed6195afdded02"));
  // A message is 33 bytes: a side byte, 0x41 for A or 0x42 for B, and a 32-byte point.
  EXPECT_EQ(hex(a.msg), "415808d20c9185731b8f2e588ea7382385058487815f3fe90693c457ef718d52de");
  EXPECT_EQ(hex(b.msg), "42626f0a9d3622b9d0ee343f016a45039c78dc2714c0216c242f806eaea4b9cdde");
  std::vector<uint8_t> m1 = a.msg, m2 = b.msg;
  auto key_a = spake2_finish(std::move(a.state), m2);
  auto key_b = spake2_finish(std::move(b.state), m1);
  ASSERT_TRUE(key_a.has_value()) << key_a.error();
  ASSERT_TRUE(key_b.has_value()) << key_b.error();
  const char* kKey = "8eb6f8fca0562f3339991ac5966668ff467cbdbe19cd548923fc125077ffb94c";
  EXPECT_EQ(hex(key_a->bytes()), kKey);
  EXPECT_EQ(hex(key_b->bytes()), kKey);
  // The two tags share the key and the messages, always m1 before m2, and differ only by role.
  EXPECT_EQ(hex(confirm_tag(ctx, *key_a, PairingRole::Responder, m1, m2)),
            "065c5b156b8463a4e1ecc0dda94131f93243db619553613aade9e11ac381f26e");
  EXPECT_EQ(hex(confirm_tag(ctx, *key_a, PairingRole::Initiator, m1, m2)),
            "bbd49dedd140e5a7a018ae54faad589d4ce4d052b7810a33c9aad33809390f64");
}

// Both fields empty means both tags verified. At most one is set, because exchange stops at the
// first error; a refusal of m1 by responder_exchange also lands in `responder`.
struct Outcome {
  std::optional<SpakeError> initiator;  // error of initiator_finish
  std::optional<SpakeError> responder;  // error of responder_verify (when the initiator got that far)
};

// One whole exchange in memory; the responder's context and code may differ from the initiator's.
Outcome exchange(const PairingContext& ictx, std::string_view icode, const PairingContext& rctx,
                 std::string_view rcode) {
  InitiatorStart i = initiator_start(ictx, icode);
  auto r = responder_exchange(rctx, rcode, i.m1);
  if (!r) return {std::nullopt, r.error()};
  auto fin = initiator_finish(std::move(i.state), r->m2, r->responder_tag);
  if (!fin) return {fin.error(), std::nullopt};
  auto ver = responder_verify(r->state, fin->initiator_tag);
  if (!ver) return {std::nullopt, ver.error()};
  EXPECT_EQ(fin->key.bytes(), ver->key.bytes());
  // Each side's view of its peer is compared with the other side's context, so a side that merely
  // repeated a wrong context of its own would show.
  EXPECT_EQ(fin->responder, rctx.responder);
  EXPECT_EQ(ver->initiator, ictx.initiator);
  return {};
}

TEST(Spake2, RightCodeAndContextAgree) {
  PairingContext ctx = kat_context();
  Outcome o = exchange(ctx, "042817", ctx, "042817");
  EXPECT_FALSE(o.initiator.has_value());
  EXPECT_FALSE(o.responder.has_value());
  // Fresh scalars each run: two exchanges give different messages.
  EXPECT_NE(initiator_start(ctx, "042817").m1, initiator_start(ctx, "042817").m1);
}

// A mismatch cannot be seen in the messages themselves: both sides still derive keys, only
// different ones. It first shows when the initiator checks the responder's tag, so the initiator's
// own tag is never given out.
TEST(Spake2, AnyDifferenceFailsTheResponderTagFirst) {
  PairingContext base = kat_context();
  struct Case {
    const char* what;
    std::function<void(PairingContext&)> change;  // applied to the responder's context
    // The code counts as text, not as a number: "42817" and "042817" have the same value but must
    // not pair.
    const char* rcode;
  };
  const Case cases[] = {
      {"wrong code", [](PairingContext&) {}, "042818"},
      {"code without its leading zero", [](PairingContext&) {}, "42817"},
      {"another epoch", [](PairingContext& c) { c.epoch = 8; }, "042817"},
      {"another step", [](PairingContext& c) { c.step += 1; }, "042817"},
      {"subnet differing in one byte", [](PairingContext& c) { c.subnet = "lac"; }, "042817"},
      {"identities swapped", [](PairingContext& c) { std::swap(c.initiator, c.responder); }, "042817"},
  };
  for (const Case& c : cases) {
    PairingContext rctx = base;
    c.change(rctx);
    Outcome o = exchange(base, "042817", rctx, c.rcode);
    // An error here also proves that the responder accepted m1, since a refusal there would leave
    // this field empty.
    ASSERT_TRUE(o.initiator.has_value()) << c.what;
    EXPECT_EQ(o.initiator->to_string(), "key confirmation failed \u2014 pairing aborted") << c.what;
  }
}

TEST(Spake2, EchoedOrShortTagsNeverVerify) {
  PairingContext ctx = kat_context();
  InitiatorStart i = initiator_start(ctx, "042817");
  auto r = responder_exchange(ctx, "042817", i.m1);
  ASSERT_TRUE(r.has_value());
  // The responder's own tag sent back as the initiator's.
  EXPECT_EQ(responder_verify(r->state, r->responder_tag).error(), SpakeError::confirm_failed());
  // The remaining bytes are all correct, so a comparison over just the length received would
  // wrongly accept this tag.
  std::vector<uint8_t> short_tag(r->responder_tag.begin(), r->responder_tag.end() - 1);
  EXPECT_EQ(initiator_finish(std::move(i.state), r->m2, short_tag).error(), SpakeError::confirm_failed());
  EXPECT_FALSE(verify_confirm_tag(r->responder_tag, {}));
}

TEST(Spake2, MalformedMessagesAreRefused) {
  PairingContext ctx = kat_context();
  // The point of side B's message in KnownAnswerVector without its side byte, so the length and
  // side cases fail for that reason alone.
  const std::string valid = "626f0a9d3622b9d0ee343f016a45039c78dc2714c0216c242f806eaea4b9cdde";
  struct Case {
    const char* what;
    const char* to_initiator;  // side byte of the message given to the initiator
    const char* to_responder;  // and of the one given to the responder
    std::string point;
    const char* why;
  };
  // Points are little-endian. The non-canonical one is 2^255 - 1, not below the field prime 2^255
  // - 19; the one of order 2 is that prime less one, which stands for y = -1.
  const Case cases[] = {
      {"empty", "", "", "", "invalid length"},
      {"32 bytes", "", "", valid, "invalid length"},
      {"34 bytes", "42", "41", valid + "00", "invalid length"},
      {"the receiver's own side", "41", "42", valid, "bad side"},
      {"an unknown side", "43", "43", valid, "bad side"},
      {"not on the curve", "42", "41", "02" + std::string(62, '0'), "corrupt message"},
      {"non-canonical", "42", "41", std::string(62, 'f') + "7f", "corrupt message"},
      {"the identity", "42", "41", "01" + std::string(62, '0'), "corrupt message"},
      {"of order 2", "42", "41", "ec" + std::string(60, 'f') + "7f", "corrupt message"},
      {"outside the prime-order subgroup", "42", "41", "95" + std::string(62, '9'), "corrupt message"},
  };
  for (const Case& c : cases) {
    InitiatorStart i = initiator_start(ctx, "042817");
    // The tag's content does not matter: the expected errors are handshake errors, not a failed
    // confirmation, so the message must be refused before the tag is judged.
    Tag tag{};
    auto got = initiator_finish(std::move(i.state), hex_bytes(c.to_initiator + c.point), tag);
    ASSERT_FALSE(got.has_value()) << c.what;
    EXPECT_EQ(got.error().to_string(), std::string("SPAKE2 handshake failed: ") + c.why) << c.what;
    auto r = responder_exchange(ctx, "042817", hex_bytes(c.to_responder + c.point));
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error(), SpakeError::handshake(c.why)) << c.what;
  }
}

// A peer that sends exactly w*M (or w*N) leaves the identity after unblinding: refused, never a key.
TEST(Spake2, BlindingAloneIsRefused) {
  PairingContext ctx = kat_context();
  // This value belongs to the code "042817" and starts with side byte 0x41. Under another code the
  // unblinding would not cancel it, and the test would no longer reach the identity check.
  auto w_m = hex_bytes("41800fad39d347e745c2beb336e1e54fb6afce2c7abde1a5976fc92a2bb00f25b1");
  auto r = responder_exchange(ctx, "042817", w_m);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), SpakeError::handshake("corrupt message"));
}

}  // namespace
}  // namespace kiv::pairing
