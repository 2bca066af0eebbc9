// Ed25519 keys (RFC 8032): the public key of a 32-byte secret seed, and the check that 32 bytes decompress
// to a curve point. The check is deliberately loose: small-order points, y >= p and x = 0 with the sign bit
// set all pass, because node ids must accept exactly what decompression accepts and nothing less.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace kiv::crypto {

using Ed25519Seed = std::array<uint8_t, 32>;
using Ed25519PublicKey = std::array<uint8_t, 32>;

// RFC 8032 section 5.1.5 key derivation (libsodium).
Ed25519PublicKey ed25519_public_from_seed(std::span<const uint8_t, 32> seed);

// RFC 8032 section 5.1.3 decoding of the low 255 bits as y modulo p with a matching x on the curve; the
// top bit only picks the sign of x. No canonicity, small-order or subgroup check.
bool ed25519_point_decompresses(std::span<const uint8_t, 32> encoded);

}  // namespace kiv::crypto
