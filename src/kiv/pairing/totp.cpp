/*
 * Derives pairing codes and rendezvous tokens from a step number. Codes need the secret seed,
 * while tokens are a plain hash of label, subnet and step, so whoever knows the subnet name can
 * compute them.
 */
#include "kiv/pairing/totp.hpp"

#include <vector>

#include <fmt/format.h>

#include "kiv/base/byte_codec.hpp"
#include "kiv/base/invariant.hpp"
#include "kiv/crypto/bytes.hpp"
#include "kiv/crypto/hash.hpp"
#include "kiv/pairing/labels.hpp"

namespace kiv::pairing {
uint64_t totp_step(uint64_t unix_secs) { return unix_secs / kTotpStepSecs; }

bool within_step_window(uint64_t a, uint64_t b) { return (a > b ? a - b : b - a) <= 1; }

uint32_t hotp(std::span<const uint8_t, TOTP_SEED_LEN> key, uint64_t counter, uint32_t digits) {
  if (digits < 1 || digits > 9) broken_invariant(fmt::format("hotp digits {} outside 1..9", digits));
  std::vector<uint8_t> msg;
  put_u64(msg, counter);
  crypto::Sha1Digest mac = crypto::hmac_sha1(key, msg);
  // The low four bits give an offset of 0 to 15, so the four bytes read end at index 18 at the
  // latest, inside the 20-byte MAC.
  size_t offset = mac[19] & 0x0f;
  uint32_t value = u32_of(std::span(mac).subspan(offset).first<4>()) & 0x7fffffff;
  // Nine digits give 1000000000, which fits in 32 bits; ten would overflow.
  uint32_t modulus = 1;
  for (uint32_t i = 0; i < digits; ++i) modulus *= 10;
  return value % modulus;
}

std::string pairing_code_for_step(std::span<const uint8_t, TOTP_SEED_LEN> seed, uint64_t step) {
  return fmt::format("{:06}", hotp(seed, step, kPairingCodeDigits));
}

RendezvousToken rendezvous_token(std::string_view subnet, uint64_t step) {
  std::vector<uint8_t> input;
  put_raw(input, kRendezvousTokenLabel);
  append_field(input, subnet);
  put_u64(input, step);
  return crypto::sha256(input);
}

std::array<RendezvousToken, 3> rendezvous_window(std::string_view subnet, uint64_t step) {
  // Avoids wrapping below zero: step 5 gives 4, and step 0 gives 0, so the first two tokens are
  // then equal.
  uint64_t prev = (step < 1 ? 1 : step) - 1;
  return {rendezvous_token(subnet, prev), rendezvous_token(subnet, step), rendezvous_token(subnet, step + 1)};
}

}  // namespace kiv::pairing
