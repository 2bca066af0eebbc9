/*
 * Turns raw bytes or hex text into checked public-key identities, and pairs secret seeds with the
 * identity derived from them. Parsing is a chain: hex text is decoded and handed to the slice
 * form, which checks the length and hands on to the 32-byte form, where the curve check sits. Keys
 * are built through from_seed, and the destructor clears the seed.
 */
#include "kiv/proto/identity.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "kiv/base/hex.hpp"
#include "kiv/crypto/ed25519.hpp"
#include "kiv/crypto/random.hpp"
#include "kiv/crypto/secret.hpp"

namespace kiv::proto {

std::string IdentityError::to_string() const {
  switch (kind) {
    case IdentityErrorKind::BadHex:
      return "invalid hex";
    case IdentityErrorKind::BadLength:
      return fmt::format("bad length: expected {} bytes, got {}", expected, got);
    case IdentityErrorKind::BadPublicKey:
      break;
  }
  return "invalid ed25519 public key";
}

std::string IdentityError::debug_string() const {
  switch (kind) {
    case IdentityErrorKind::BadHex:
      return "BadHex";
    case IdentityErrorKind::BadLength:
      // Doubled braces are fmt's escape for one literal brace.
      return fmt::format("BadLength {{ expected: {}, got: {} }}", expected, got);
    case IdentityErrorKind::BadPublicKey:
      break;
  }
  return "BadPublicKey";
}

std::string bytes_to_hex(std::span<const uint8_t> bytes) { return hex_encode(bytes); }

std::expected<NodeIdentity, IdentityError> NodeIdentity::from_bytes(std::span<const uint8_t, 32> bytes) {
  // The constructor used below checks nothing, so a bad point has to be turned away here.
  if (!crypto::ed25519_point_decompresses(bytes)) return std::unexpected(IdentityError::bad_public_key());
  std::array<uint8_t, 32> copy;
  std::copy(bytes.begin(), bytes.end(), copy.begin());
  return NodeIdentity(copy);
}

std::expected<NodeIdentity, IdentityError> NodeIdentity::from_slice(std::span<const uint8_t> bytes) {
  if (bytes.size() != 32) return std::unexpected(IdentityError::bad_length(32, bytes.size()));
  // first<32>() is undefined on a shorter span, so it relies on the length check above.
  return from_bytes(bytes.first<32>());
}

std::expected<NodeIdentity, IdentityError> NodeIdentity::from_hex(std::string_view text) {
  auto bytes = hex_decode(text);
  if (!bytes) return std::unexpected(IdentityError::bad_hex());
  // 62 valid digits decode to 31 bytes and so end as BadLength, not BadHex.
  return from_slice(*bytes);
}

NodeKey::NodeKey(std::span<const uint8_t, 32> seed, const NodeIdentity& identity) : identity_(identity) {
  std::copy(seed.begin(), seed.end(), seed_.begin());
}

NodeKey NodeKey::generate() {
  std::array<uint8_t, 32> seed;
  crypto::random_bytes(seed);
  NodeKey key = from_seed(seed);
  // The key holds its own copy by now; this clears the one left on the stack.
  crypto::wipe(seed);
  return key;
}

NodeKey NodeKey::from_seed(std::span<const uint8_t, 32> seed) {
  // A derived public key always decompresses, so no check is needed here.
  return NodeKey(seed, NodeIdentity(crypto::ed25519_public_from_seed(seed)));
}

// Declaring the copy operations leaves the class without moves, so std::move on a key copies it
// and the source keeps its seed until it is destroyed.
NodeKey::NodeKey(const NodeKey& other) : seed_(other.seed_), identity_(other.identity_) {}

NodeKey& NodeKey::operator=(const NodeKey& other) {
  seed_ = other.seed_;
  identity_ = other.identity_;
  return *this;
}

NodeKey::~NodeKey() { crypto::wipe(seed_); }

}  // namespace kiv::proto
