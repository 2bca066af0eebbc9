/*
 * Builds the link's plain values and judges a peer's hello. A refusal comes back as a
 * HandshakeError value, which its two text methods render as a sentence or as a dump of the
 * struct.
 */
#include "kiv/ipc/frame.hpp"

#include <fmt/format.h>

namespace kiv::ipc {

std::string_view role_display(Role role) { return role == Role::Broker ? "Broker" : "Brain"; }

Envelope envelope_new(std::string_view kind, json::Value payload) {
  return Envelope{PROTOCOL_VERSION, std::string(kind), std::move(payload)};
}

Hello hello_new(Role role) { return Hello{PROTOCOL_VERSION, role}; }

std::string HandshakeError::to_string() const {
  if (const auto* v = std::get_if<IncompatibleVersion>(&error))
    return fmt::format("peer protocol version {} below minimum supported {}", v->peer, v->min_supported);
  // The variant has just two alternatives, so once get_if has returned null this get cannot throw.
  const auto& r = std::get<UnexpectedRole>(error);
  return fmt::format("expected peer role {}, got {}", role_display(r.expected), role_display(r.got));
}

std::string HandshakeError::debug_string() const {
  if (const auto* v = std::get_if<IncompatibleVersion>(&error))
    return fmt::format("IncompatibleVersion {{ peer: {}, min_supported: {} }}", v->peer, v->min_supported);
  const auto& r = std::get<UnexpectedRole>(error);
  return fmt::format("UnexpectedRole {{ expected: {}, got: {} }}", role_display(r.expected), role_display(r.got));
}

std::expected<void, HandshakeError> check_hello(const Hello& hello, Role expected) {
  // With the minimum at 1, version 0 is refused and 7 passes; a hello wrong in both version and
  // role reports only the version.
  if (hello.protocol_version < MIN_PROTOCOL_VERSION)
    return std::unexpected(HandshakeError{IncompatibleVersion{hello.protocol_version, MIN_PROTOCOL_VERSION}});
  if (hello.role != expected) return std::unexpected(HandshakeError{UnexpectedRole{expected, hello.role}});
  return {};
}

}  // namespace kiv::ipc
