// Ed25519 keys (RFC 8032): the public key of a 32-byte secret seed, signatures by it and their check, and the
// check that 32 bytes decompress to a curve point. The check is deliberately loose: small-order points, y >= p and x = 0 with the sign bit
// set all pass, because node ids must accept exactly what decompression accepts and nothing less.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace kiv::crypto {

using Ed25519Seed = std::array<uint8_t, 32>;
using Ed25519PublicKey = std::array<uint8_t, 32>;
using Ed25519Signature = std::array<uint8_t, 64>;

// RFC 8032 section 5.1.5 key derivation (libsodium).
Ed25519PublicKey ed25519_public_from_seed(std::span<const uint8_t, 32> seed);

// Signs with a seed's key, expanded once (the expanded key is wiped with the signer).
class Ed25519Signer {
 public:
  explicit Ed25519Signer(std::span<const uint8_t, 32> seed);
  ~Ed25519Signer();
  Ed25519Signer(const Ed25519Signer&) = delete;
  Ed25519Signer& operator=(const Ed25519Signer&) = delete;
  const Ed25519PublicKey& public_key() const { return public_; }
  Ed25519Signature sign(std::span<const uint8_t> message) const;

 private:
  std::array<uint8_t, 64> expanded_{};
  Ed25519PublicKey public_{};
};

// Whether `signature` is `key`'s over `message` (libsodium's strict check: canonical encodings, no
// small-order key).
bool ed25519_verify(std::span<const uint8_t, 32> key, std::span<const uint8_t> message,
                    std::span<const uint8_t, 64> signature);

// RFC 8032 section 5.1.3 decoding of the low 255 bits as y modulo p with a matching x on the curve; the
// top bit only picks the sign of x. No canonicity, small-order or subgroup check.
bool ed25519_point_decompresses(std::span<const uint8_t, 32> encoded);

}  // namespace kiv::crypto
