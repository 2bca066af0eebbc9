// SPAKE2 over the prime-order group of edwards25519, with libsodium's group operations. It is the
// construction of RFC 9382 with the RFC's M and N for edwards25519 (side A, the initiator, blinds with M;
// side B, the responder, with N), but it departs from the RFC on purpose in four points and so does not
// interoperate with an RFC 9382 implementation:
//   - each message opens with a side byte;
//   - w is SHA-512 of the password reduced mod L, with no memory-hard function in front;
//   - w enters the transcript as its 32 little-endian bytes;
//   - the shared key is SHA-256 of the whole transcript, not split into the RFC's Ke and Ka.
//
//   w   = SHA-512(password) mod L
//   msg = side byte ('A' or 'B') || enc(x*G + w*M)   (side B: y*G + w*N), 33 bytes
//   K   = h*x*(pB - w*N) = h*y*(pA - w*M), h = 8
//   TT  = le64(len) || value, for idA, idB, pA, pB, K, w        key = SHA-256(TT)
//
// An inbound point must be a canonical main-subgroup point, and removing the blinding must not leave the
// identity. Scalars, the password scalar, x*G, w*M, the unblinded peer point, K, TT and its hash are wiped
// after use (x*G or the unblinded point with the public message would let anyone test every code offline);
// states wipe themselves when dropped.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace kiv::pairing {

enum class Spake2Side { A, B };

inline constexpr size_t kSpake2MsgLen = 33;

// 32 secret bytes that are wiped when the holder is dropped.
class SecretKey32 {
 public:
  SecretKey32() { bytes_.fill(0); }
  explicit SecretKey32(const std::array<uint8_t, 32>& b) : bytes_(b) {}
  SecretKey32(const SecretKey32&) = default;
  SecretKey32& operator=(const SecretKey32&) = default;
  ~SecretKey32();
  const std::array<uint8_t, 32>& bytes() const { return bytes_; }
  std::array<uint8_t, 32>& bytes() { return bytes_; }

 private:
  std::array<uint8_t, 32> bytes_;
};

class Spake2State {
 public:
  Spake2State(Spake2State&&) noexcept = default;
  Spake2State& operator=(Spake2State&&) noexcept = default;
  ~Spake2State() = default;

 private:
  friend struct Spake2Access;
  Spake2State() = default;
  Spake2Side side_ = Spake2Side::A;
  SecretKey32 scalar_;
  SecretKey32 password_;
  std::array<uint8_t, 32> own_point_{};
  std::vector<uint8_t> id_a_;
  std::vector<uint8_t> id_b_;
};

struct Spake2Start {
  Spake2State state;
  std::vector<uint8_t> msg;
};

// Where a start takes its secret scalar (little-endian, nonzero, below L).
using Spake2ScalarSource = std::function<SecretKey32()>;
// A uniformly random scalar from libsodium: what every ceremony uses.
SecretKey32 spake2_random_scalar();

// A known-answer check gives a source of fixed scalars; the message and state are made alike.
Spake2Start spake2_start(Spake2Side side, std::span<const uint8_t> password, std::span<const uint8_t> id_a,
                         std::span<const uint8_t> id_b, const Spake2ScalarSource& scalar = spake2_random_scalar);
// The shared key, or the refusal: "invalid length", "bad side" or "corrupt message".
std::expected<SecretKey32, std::string> spake2_finish(Spake2State state, std::span<const uint8_t> inbound);

}  // namespace kiv::pairing
