/*
 * Forwards bind, accept and connect to the platform's local sockets, and builds and checks the
 * hello frame, turning each refusal into an invalid-data error.
 */
#include "kiv/ipc/transport.hpp"

#include <fmt/format.h>

#include "kiv/base/diag.hpp"

namespace kiv::ipc {

IoResult<Listener> bind_local(std::string_view name) { return Listener::bind(name); }

IoResult<Stream> accept_client(Listener& listener) { return listener.accept(); }

IoResult<Stream> connect_local(std::string_view name) { return platform::local_connect(name); }

Envelope hello_envelope(Role role) { return envelope_new(kind::Hello, json::to_value(hello_new(role))); }

IoResult<Hello> check_hello_frame(const Envelope& first, Role expected) {
  // Tested before the payload is parsed, so a client that opens with "resize" is refused for its
  // kind and not for a malformed hello.
  if (first.kind != kind::Hello)
    return std::unexpected(IoError::invalid_data(fmt::format("expected hello frame, got kind {}", debug_quote(first.kind))));
  auto hello = json::from_value<Hello>(first.payload);
  if (!hello) return std::unexpected(IoError::invalid_data(std::move(hello.error())));
  if (auto ok = check_hello(*hello, expected); !ok) return std::unexpected(IoError::invalid_data(ok.error().to_string()));
  return *hello;
}

}  // namespace kiv::ipc
