#include "kiv/crypto/ed25519.hpp"

#include <sodium.h>

#include "kiv/base/invariant.hpp"
#include "kiv/crypto/secret.hpp"
#include "kiv/crypto/sodium.hpp"

namespace kiv::crypto {
namespace {

// Arithmetic modulo p = 2^255 - 19 on five 51-bit limbs. Values are kept only weakly reduced (limbs a little
// above 2^51, the value possibly above p); `canonical` gives the unique representative for comparisons.
// Not constant time: it only ever sees public keys.
using u128 = unsigned __int128;
constexpr uint64_t kMask51 = (uint64_t{1} << 51) - 1;

struct Fe {
  uint64_t v[5];
};

Fe carry(Fe a) {
  for (int i = 0; i < 4; ++i) {
    a.v[i + 1] += a.v[i] >> 51;
    a.v[i] &= kMask51;
  }
  a.v[0] += 19 * (a.v[4] >> 51);
  a.v[4] &= kMask51;
  return a;
}

Fe fe_from_bytes(std::span<const uint8_t, 32> s) {
  uint64_t w[4] = {};
  for (int i = 0; i < 4; ++i)
    for (int b = 7; b >= 0; --b) w[i] = w[i] << 8 | s[8 * i + b];
  w[3] &= ~(uint64_t{1} << 63);
  return {{w[0] & kMask51, (w[0] >> 51 | w[1] << 13) & kMask51, (w[1] >> 38 | w[2] << 26) & kMask51,
           (w[2] >> 25 | w[3] << 39) & kMask51, w[3] >> 12}};
}

Fe fe_small(uint64_t n) { return {{n, 0, 0, 0, 0}}; }

Fe add(const Fe& a, const Fe& b) {
  Fe r;
  for (int i = 0; i < 5; ++i) r.v[i] = a.v[i] + b.v[i];
  return carry(r);
}

Fe sub(const Fe& a, const Fe& b) {
  // a + 4p - b keeps every limb positive for inputs with limbs below 2^53.
  static constexpr uint64_t four_p[5] = {(kMask51 - 18) * 4, kMask51 * 4, kMask51 * 4, kMask51 * 4, kMask51 * 4};
  Fe r;
  for (int i = 0; i < 5; ++i) r.v[i] = a.v[i] + four_p[i] - b.v[i];
  return carry(r);
}

Fe mul(const Fe& a, const Fe& b) {
  const uint64_t* x = a.v;
  const uint64_t* y = b.v;
  uint64_t y1 = 19 * y[1], y2 = 19 * y[2], y3 = 19 * y[3], y4 = 19 * y[4];
  u128 r0 = (u128)x[0] * y[0] + (u128)x[1] * y4 + (u128)x[2] * y3 + (u128)x[3] * y2 + (u128)x[4] * y1;
  u128 r1 = (u128)x[0] * y[1] + (u128)x[1] * y[0] + (u128)x[2] * y4 + (u128)x[3] * y3 + (u128)x[4] * y2;
  u128 r2 = (u128)x[0] * y[2] + (u128)x[1] * y[1] + (u128)x[2] * y[0] + (u128)x[3] * y4 + (u128)x[4] * y3;
  u128 r3 = (u128)x[0] * y[3] + (u128)x[1] * y[2] + (u128)x[2] * y[1] + (u128)x[3] * y[0] + (u128)x[4] * y4;
  u128 r4 = (u128)x[0] * y[4] + (u128)x[1] * y[3] + (u128)x[2] * y[2] + (u128)x[3] * y[1] + (u128)x[4] * y[0];
  r1 += r0 >> 51;
  r2 += r1 >> 51;
  r3 += r2 >> 51;
  r4 += r3 >> 51;
  Fe r{{(uint64_t)r0 & kMask51, (uint64_t)r1 & kMask51, (uint64_t)r2 & kMask51, (uint64_t)r3 & kMask51,
        (uint64_t)r4 & kMask51}};
  r.v[0] += 19 * (uint64_t)(r4 >> 51);
  return carry(r);
}

// The unique representative below p.
Fe canonical(Fe a) {
  a = carry(carry(a));
  // Now a < 2^255 + small; subtract p once when a >= p, i.e. when a + 19 reaches 2^255.
  uint64_t q = (a.v[0] + 19) >> 51;
  for (int i = 1; i < 5; ++i) q = (a.v[i] + q) >> 51;
  a.v[0] += 19 * q;
  for (int i = 0; i < 4; ++i) {
    a.v[i + 1] += a.v[i] >> 51;
    a.v[i] &= kMask51;
  }
  a.v[4] &= kMask51;
  return a;
}

bool equal(const Fe& a, const Fe& b) {
  Fe x = canonical(a), y = canonical(b);
  for (int i = 0; i < 5; ++i)
    if (x.v[i] != y.v[i]) return false;
  return true;
}

// a^e with e given as 32 little-endian bytes.
Fe power(const Fe& a, const std::array<uint8_t, 32>& e) {
  Fe r = fe_small(1);
  for (int bit = 255; bit >= 0; --bit) {
    r = mul(r, r);
    if (e[bit / 8] >> (bit % 8) & 1) r = mul(r, a);
  }
  return r;
}

// Exponents: 2^255 - 21 = p - 2 (inversion), 2^252 - 3 = (p - 5) / 8 (square root candidate),
// 2^253 - 5 = (p - 1) / 4 (2 to this power is a square root of -1).
constexpr std::array<uint8_t, 32> exponent(uint8_t low, uint8_t high) {
  std::array<uint8_t, 32> e{};
  for (auto& b : e) b = 0xff;
  e[0] = low;
  e[31] = high;
  return e;
}
constexpr auto kPMinus2 = exponent(0xeb, 0x7f);
constexpr auto kPMinus5Over8 = exponent(0xfd, 0x0f);

struct Constants {
  Fe d;  // -121665 / 121666
};

const Constants& constants() {
  static const Constants c = [] {
    Fe inv = power(fe_small(121666), kPMinus2);
    return Constants{sub(fe_small(0), mul(fe_small(121665), inv))};
  }();
  return c;
}

}  // namespace

Ed25519PublicKey ed25519_public_from_seed(std::span<const uint8_t, 32> seed) {
  ensure_sodium();
  Ed25519PublicKey pk;
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  if (crypto_sign_seed_keypair(pk.data(), sk, seed.data()) != 0) broken_invariant("ed25519 key derivation failed");
  wipe(sk);
  return pk;
}

Ed25519Signer::Ed25519Signer(std::span<const uint8_t, 32> seed) {
  ensure_sodium();
  if (crypto_sign_seed_keypair(public_.data(), expanded_.data(), seed.data()) != 0)
    broken_invariant("ed25519 key derivation failed");
}

Ed25519Signer::~Ed25519Signer() { wipe(expanded_); }

Ed25519Signature Ed25519Signer::sign(std::span<const uint8_t> message) const {
  Ed25519Signature sig;
  if (crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), expanded_.data()) != 0)
    broken_invariant("ed25519 signing failed");
  return sig;
}

bool ed25519_verify(std::span<const uint8_t, 32> key, std::span<const uint8_t> message,
                    std::span<const uint8_t, 64> signature) {
  ensure_sodium();
  return crypto_sign_verify_detached(signature.data(), message.data(), message.size(), key.data()) == 0;
}

bool ed25519_point_decompresses(std::span<const uint8_t, 32> encoded) {
  // RFC 8032 5.1.3: x^2 = u / v with u = y^2 - 1, v = d y^2 + 1 (v is never 0: -1/d is not a square).
  // Candidate x = u v^3 (u v^7)^((p-5)/8); a root exists when v x^2 is u or -u.
  const Fe one = fe_small(1);
  Fe y = fe_from_bytes(encoded);
  Fe yy = mul(y, y);
  Fe u = sub(yy, one);
  Fe v = add(mul(constants().d, yy), one);
  Fe v3 = mul(mul(v, v), v);
  Fe v7 = mul(mul(v3, v3), v);
  Fe x = mul(mul(u, v3), power(mul(u, v7), kPMinus5Over8));
  Fe vxx = mul(v, mul(x, x));
  return equal(vxx, u) || equal(vxx, sub(fe_small(0), u));
}

}  // namespace kiv::crypto
