// Time-based pairing codes and rendezvous tokens. A step is 30 s of the ceremony clock (T0 = 0); the code of a
// step is HOTP (HMAC-SHA-1, six digits) keyed with the 20-byte subnet seed; a rendezvous token names the
// meeting point of one subnet at one step. All functions are pure.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace kiv::pairing {

inline constexpr size_t TOTP_SEED_LEN = 20;
inline constexpr uint64_t kTotpStepSecs = 30;
inline constexpr uint32_t kPairingCodeDigits = 6;

using RendezvousToken = std::array<uint8_t, 32>;

uint64_t totp_step(uint64_t unix_secs);
// |a - b| <= 1, without overflow at either end of the range.
bool within_step_window(uint64_t a, uint64_t b);
// RFC 4226 with `digits` from 1 to 9; another count is a caller bug (broken invariant).
uint32_t hotp(std::span<const uint8_t, TOTP_SEED_LEN> key, uint64_t counter, uint32_t digits);
// Six digits with leading zeros.
std::string pairing_code_for_step(std::span<const uint8_t, TOTP_SEED_LEN> seed, uint64_t step);

RendezvousToken rendezvous_token(std::string_view subnet, uint64_t step);
// Tokens at max(step, 1) - 1, step and step + 1, in this order.
std::array<RendezvousToken, 3> rendezvous_window(std::string_view subnet, uint64_t step);

}  // namespace kiv::pairing
