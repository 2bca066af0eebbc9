/*
 * Wraps the digest, MAC and HKDF calls of two libraries so that callers pass spans and get the
 * result by value. The libsodium functions run ensure_sodium before anything else, while the
 * GnuTLS ones turn a nonzero return code into a broken invariant. HKDF takes two calls: the 32
 * bytes from the extract step are the prk for the expand step.
 */
#include "kiv/crypto/hash.hpp"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <sodium.h>

#include "kiv/base/invariant.hpp"
#include "kiv/crypto/sodium.hpp"

namespace kiv::crypto {
namespace {

// GnuTLS and libsodium may read the pointer of an empty input; give them a valid one.
const uint8_t* nonnull(std::span<const uint8_t> s) {
  // Static, so its address is still valid after the return; the length passed along with it is 0.
  static const uint8_t empty = 0;
  return s.empty() ? &empty : s.data();
}

// The cast is needed because gnutls_datum_t has a non-const pointer. The datum borrows the bytes,
// so the span's storage must outlive the call it is passed to.
gnutls_datum_t datum(std::span<const uint8_t> s) {
  return {const_cast<uint8_t*>(nonnull(s)), static_cast<unsigned>(s.size())};
}

}  // namespace

Sha1Digest sha1(std::span<const uint8_t> data) {
  Sha1Digest out;
  if (gnutls_hash_fast(GNUTLS_DIG_SHA1, nonnull(data), data.size(), out.data()) != 0)
    broken_invariant("sha1 digest failed");
  return out;
}

Sha256Digest sha256(std::span<const uint8_t> data) {
  ensure_sodium();
  Sha256Digest out;
  crypto_hash_sha256(out.data(), nonnull(data), data.size());
  return out;
}

Sha512Digest sha512(std::span<const uint8_t> data) {
  ensure_sodium();
  Sha512Digest out;
  crypto_hash_sha512(out.data(), nonnull(data), data.size());
  return out;
}

Sha256Digest hmac_sha256(std::span<const uint8_t> key, std::span<const uint8_t> data) {
  ensure_sodium();
  // The streaming form takes keys of any length (the one-shot form wants exactly 32 bytes).
  crypto_auth_hmacsha256_state state;
  crypto_auth_hmacsha256_init(&state, nonnull(key), key.size());
  crypto_auth_hmacsha256_update(&state, nonnull(data), data.size());
  Sha256Digest out;
  crypto_auth_hmacsha256_final(&state, out.data());
  // The state is derived from the key, so it is cleared from the stack once the digest has been
  // written out.
  sodium_memzero(&state, sizeof state);
  return out;
}

Sha1Digest hmac_sha1(std::span<const uint8_t> key, std::span<const uint8_t> data) {
  Sha1Digest out;
  if (gnutls_hmac_fast(GNUTLS_MAC_SHA1, nonnull(key), key.size(), nonnull(data), data.size(), out.data()) != 0)
    broken_invariant("hmac-sha1 failed");
  return out;
}

Sha256Digest hkdf_sha256_extract(std::span<const uint8_t> salt, std::span<const uint8_t> ikm) {
  // HMAC pads its key with zeros, so an empty salt already equals the RFC's 32 zero bytes.
  gnutls_datum_t key = datum(ikm);
  // GnuTLS takes the input keying material as the key and the salt as a separate datum.
  gnutls_datum_t salt_datum = datum(salt);
  Sha256Digest out;
  if (gnutls_hkdf_extract(GNUTLS_MAC_SHA256, &key, &salt_datum, out.data()) != 0)
    broken_invariant("hkdf-sha256 extract failed");
  return out;
}

std::vector<uint8_t> hkdf_sha256_expand(std::span<const uint8_t> prk, std::span<const uint8_t> info, size_t length) {
  // HKDF numbers its 32-byte blocks with a single byte, hence 255 blocks: 8160 passes, 8161 does
  // not. Checked before the buffer is allocated.
  if (length > 255 * 32) broken_invariant("hkdf-sha256 expand length above 8160 bytes");
  std::vector<uint8_t> out(length);
  if (length == 0) return out;
  gnutls_datum_t key = datum(prk);
  gnutls_datum_t info_datum = datum(info);
  if (gnutls_hkdf_expand(GNUTLS_MAC_SHA256, &key, &info_datum, out.data(), length) != 0)
    broken_invariant("hkdf-sha256 expand failed");
  return out;
}

}  // namespace kiv::crypto
