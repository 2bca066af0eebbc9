// Node identity: a node is named by its Ed25519 public key (`NodeIdentity`), written as 64 lowercase hex
// characters; `NodeKey` is the 32-byte secret seed with the identity derived once from it. Values are
// immutable and may be shared between threads. Every NodeKey object wipes its seed when it is destroyed.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace kiv::proto {

enum class IdentityErrorKind { BadHex, BadLength, BadPublicKey };

struct IdentityError {
  IdentityErrorKind kind = IdentityErrorKind::BadPublicKey;
  size_t expected = 0;  // BadLength only
  size_t got = 0;       // BadLength only

  static IdentityError bad_hex() { return {IdentityErrorKind::BadHex}; }
  static IdentityError bad_length(size_t expected, size_t got) { return {IdentityErrorKind::BadLength, expected, got}; }
  static IdentityError bad_public_key() { return {IdentityErrorKind::BadPublicKey}; }

  // "invalid hex", "bad length: expected 32 bytes, got 31", "invalid ed25519 public key".
  std::string to_string() const;
  // The variant and its fields, for broken-invariant messages: "BadLength { expected: 32, got: 31 }".
  std::string debug_string() const;

  bool operator==(const IdentityError&) const = default;
};

// Two lowercase hex digits per byte, high half first.
std::string bytes_to_hex(std::span<const uint8_t> bytes);

class NodeKey;

class NodeIdentity {
 public:
  // Accepts every 32 bytes that decompress to a curve point (see kiv/crypto/ed25519.hpp); else BadPublicKey.
  static std::expected<NodeIdentity, IdentityError> from_bytes(std::span<const uint8_t, 32> bytes);
  // As from_bytes for a slice of any length: a length other than 32 is BadLength.
  static std::expected<NodeIdentity, IdentityError> from_slice(std::span<const uint8_t> bytes);
  // 64 hex digits (either case): BadHex for a non-hex or odd text, BadLength for another byte count.
  static std::expected<NodeIdentity, IdentityError> from_hex(std::string_view text);

  const std::array<uint8_t, 32>& to_bytes() const { return bytes_; }
  std::string to_hex() const { return bytes_to_hex(bytes_); }

  auto operator<=>(const NodeIdentity&) const = default;
  bool operator==(const NodeIdentity&) const = default;

 private:
  friend class NodeKey;
  explicit NodeIdentity(const std::array<uint8_t, 32>& bytes) : bytes_(bytes) {}

  std::array<uint8_t, 32> bytes_;
};

class NodeKey {
 public:
  // A fresh seed from the kernel's random source; a failing source is a broken invariant.
  static NodeKey generate();
  static NodeKey from_seed(std::span<const uint8_t, 32> seed);

  NodeKey(const NodeKey& other);
  NodeKey& operator=(const NodeKey& other);
  ~NodeKey();

  // The secret seed itself; callers that copy it are responsible for wiping their copy.
  const std::array<uint8_t, 32>& seed_bytes() const { return seed_; }
  const NodeIdentity& identity() const { return identity_; }

 private:
  NodeKey(std::span<const uint8_t, 32> seed, const NodeIdentity& identity);

  std::array<uint8_t, 32> seed_;
  NodeIdentity identity_;
};

}  // namespace kiv::proto

template <>
struct std::hash<kiv::proto::NodeIdentity> {
  size_t operator()(const kiv::proto::NodeIdentity& id) const noexcept {
    // The bytes are a curve point chosen by hashing a seed: any 8 of them spread well.
    size_t h = 0;
    for (size_t i = 0; i < sizeof h; ++i) h = h << 8 | id.to_bytes()[i];
    return h;
  }
};
