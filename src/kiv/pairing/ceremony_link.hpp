// What the ceremonies need of a connection: one bidirectional stream (opened by the initiator, accepted by
// the responder) and the peer's authenticated 32-byte key. Two implementations: a QUIC connection
// (quic_link.hpp) and, for the tests, an in-memory duplex pipe (testing/memory_link.hpp). Every wait honours
// cancellation. A stream is used by one task at a time.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "kiv/pairing/error.hpp"
#include "kiv/runtime/runtime.hpp"

namespace kiv::pairing {

using runtime::Task;

// A failure of the connection or stream: the transport's own text, and, when the peer closed the connection
// to turn the ceremony away, the refusal that close stands for.
struct LinkError {
  std::string text;
  std::optional<PairingError> refusal;
};

template <class T>
using LinkResult = std::expected<T, LinkError>;

class PairingStream {
 public:
  virtual ~PairingStream() = default;
  // Exactly buf.size() bytes; an early end of the peer's data is an error.
  virtual Task<LinkResult<void>> read_exact(std::span<uint8_t> buf) = 0;
  virtual Task<LinkResult<void>> write_all(std::span<const uint8_t> data) = 0;
  // Ends this side's sending half.
  virtual Task<LinkResult<void>> finish() = 0;
};

class PairingConn {
 public:
  virtual ~PairingConn() = default;
  virtual Task<LinkResult<std::unique_ptr<PairingStream>>> open_bi() = 0;
  virtual Task<LinkResult<std::unique_ptr<PairingStream>>> accept_bi() = 0;
  // The peer's public key as the transport authenticated it (not yet checked as an Ed25519 point).
  virtual std::array<uint8_t, 32> remote_key() const = 0;
};

// The error a failed stream or connection operation gives the ceremony: the peer's refusal when the link
// carried one, else Io with `prefix` before the transport's text ("read len: ", "open_bi: ", ...).
inline PairingError link_failure(const char* prefix, const LinkError& e) {
  if (e.refusal) return *e.refusal;
  return PairingError::io(std::string(prefix) + e.text);
}

}  // namespace kiv::pairing
