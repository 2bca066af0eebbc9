// Digests, MACs and HKDF: SHA-256/512 and HMAC-SHA256 from libsodium; SHA-1, HMAC-SHA1 and HKDF-SHA256 from
// GnuTLS. All functions are pure and thread-safe; a library failure is a broken invariant.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace kiv::crypto {

using Sha1Digest = std::array<uint8_t, 20>;
using Sha256Digest = std::array<uint8_t, 32>;
using Sha512Digest = std::array<uint8_t, 64>;

Sha1Digest sha1(std::span<const uint8_t> data);
Sha256Digest sha256(std::span<const uint8_t> data);
Sha512Digest sha512(std::span<const uint8_t> data);

Sha256Digest hmac_sha256(std::span<const uint8_t> key, std::span<const uint8_t> data);
Sha1Digest hmac_sha1(std::span<const uint8_t> key, std::span<const uint8_t> data);

// RFC 5869. An empty salt stands for 32 zero bytes, as the RFC says.
Sha256Digest hkdf_sha256_extract(std::span<const uint8_t> salt, std::span<const uint8_t> ikm);
// `length` must not exceed 255 * 32; a longer request is a caller bug (broken invariant).
std::vector<uint8_t> hkdf_sha256_expand(std::span<const uint8_t> prk, std::span<const uint8_t> info, size_t length);

}  // namespace kiv::crypto
