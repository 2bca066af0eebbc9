/*
 * Binds the SPAKE2 exchange to its pairing context and proves that both sides hold the same key.
 * The initiator starts and sends m1; the responder answers with m2 and its tag; the initiator
 * checks that tag and returns its own, which the responder verifies last. Both sides must hold
 * equal contexts and codes, since a difference in either changes the key or the tags.
 */
#include "kiv/pairing/transcript.hpp"

#include "kiv/base/byte_codec.hpp"
#include "kiv/crypto/bytes.hpp"
#include "kiv/crypto/hash.hpp"
#include "kiv/crypto/secret.hpp"
#include "kiv/pairing/labels.hpp"

namespace kiv::pairing {
namespace {

std::vector<uint8_t> be64(uint64_t v) {
  std::vector<uint8_t> out;
  put_u64(out, v);
  return out;
}

}  // namespace

std::string_view role_name(PairingRole role) {
  return role == PairingRole::Initiator ? kInitiatorRoleName : kResponderRoleName;
}

// The role is the party described, not the caller: each side builds both identities, and they must
// match byte for byte.
std::vector<uint8_t> spake_identity(const PairingContext& ctx, PairingRole role) {
  std::vector<uint8_t> out;
  out.reserve(135 + ctx.subnet.size());
  put_raw(out, kSpakeIdentityLabel);
  append_field(out, role_name(role));
  append_field(out, ctx.subnet);
  append_field(out, be64(ctx.epoch));
  append_field(out, be64(ctx.step));
  append_field(out, ctx.initiator.to_bytes());
  append_field(out, ctx.responder.to_bytes());
  return out;
}

// The sender's role name is part of the input, so the responder's tag cannot be sent back as the
// initiator's. m1 is the initiator's message and m2 the responder's, whichever side computes.
Tag confirm_tag(const PairingContext& ctx, const SecretKey32& key, PairingRole sender, std::span<const uint8_t> m1,
                std::span<const uint8_t> m2) {
  std::vector<uint8_t> msg;
  msg.reserve(kConfirmTagLabel.size() + 9 + 12 + m1.size() + m2.size() + ctx.subnet.size() + 16 + 64);
  put_raw(msg, kConfirmTagLabel);
  put_raw(msg, role_name(sender));
  append_field(msg, m1);
  append_field(msg, m2);
  append_field(msg, ctx.subnet);
  put_u64(msg, ctx.epoch);
  put_u64(msg, ctx.step);
  put_raw(msg, ctx.initiator.to_bytes());
  put_raw(msg, ctx.responder.to_bytes());
  // The library's HMAC takes a key of any length, so this cannot fail.
  return crypto::hmac_sha256(key.bytes(), msg);
}

bool verify_confirm_tag(const Tag& expected, std::span<const uint8_t> received) {
  // Constant time, so that the duration of a refusal does not tell how much of a guessed tag was
  // right.
  return crypto::constant_time_equal(expected, received);
}

InitiatorStart initiator_start(const PairingContext& ctx, std::string_view code) {
  auto id_a = spake_identity(ctx, PairingRole::Initiator);
  auto id_b = spake_identity(ctx, PairingRole::Responder);
  Spake2Start s = spake2_start(Spake2Side::A, crypto::bytes_of(code), id_a, id_b);
  // The message is needed twice: the caller sends it, and the state keeps it for the tags.
  std::vector<uint8_t> m1 = s.msg;
  return InitiatorStart{InitiatorState{ctx, std::move(s.state), s.msg}, std::move(m1)};
}

std::expected<InitiatorFinish, SpakeError> initiator_finish(InitiatorState state, std::span<const uint8_t> m2,
                                                            std::span<const uint8_t> responder_tag) {
  auto key = spake2_finish(std::move(state.spake), m2);
  // A malformed message ends here as a handshake error; a wrong code passes this point and shows
  // up as a tag mismatch below.
  if (!key) return std::unexpected(SpakeError::handshake(key.error()));
  Tag want = confirm_tag(state.ctx, *key, PairingRole::Responder, state.m1, m2);
  if (!verify_confirm_tag(want, responder_tag)) return std::unexpected(SpakeError::confirm_failed());
  // Made only after the responder's tag has matched, so a peer with the wrong code receives no
  // initiator tag.
  Tag mine = confirm_tag(state.ctx, *key, PairingRole::Initiator, state.m1, m2);
  return InitiatorFinish{state.ctx.responder, *key, mine};
}

std::expected<ResponderExchange, SpakeError> responder_exchange(const PairingContext& ctx, std::string_view code,
                                                                std::span<const uint8_t> m1) {
  auto id_a = spake_identity(ctx, PairingRole::Initiator);
  auto id_b = spake_identity(ctx, PairingRole::Responder);
  Spake2Start s = spake2_start(Spake2Side::B, crypto::bytes_of(code), id_a, id_b);
  std::vector<uint8_t> m2 = s.msg;
  // The responder already has m1, so it starts and finishes SPAKE2 in one call and keeps only the
  // key and both messages.
  auto key = spake2_finish(std::move(s.state), m1);
  if (!key) return std::unexpected(SpakeError::handshake(key.error()));
  Tag tag = confirm_tag(ctx, *key, PairingRole::Responder, m1, m2);
  // The initiator is still unproven at this point: the key in the state must not be relied on
  // until responder_verify succeeds.
  return ResponderExchange{ResponderState{ctx, *key, std::vector<uint8_t>(m1.begin(), m1.end()), m2}, m2, tag};
}

std::expected<ResponderVerified, SpakeError> responder_verify(const ResponderState& state,
                                                              std::span<const uint8_t> initiator_tag) {
  Tag want = confirm_tag(state.ctx, state.key, PairingRole::Initiator, state.m1, state.m2);
  if (!verify_confirm_tag(want, initiator_tag)) return std::unexpected(SpakeError::confirm_failed());
  // The key and the initiator's identity are handed out only after the tag has matched.
  return ResponderVerified{state.key, state.ctx.initiator};
}

}  // namespace kiv::pairing
