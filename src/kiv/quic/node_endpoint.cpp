/*
 * Wraps the QUIC layer's endpoint calls for the node: binding applies the node's fixed timeouts,
 * and failures of bind or connect become an EndpointError that keeps the layer's message and
 * records which step failed. Accepting passes straight through, and the remaining functions
 * convert ids and addresses without suspending.
 */
#include "kiv/quic/node_endpoint.hpp"

#include <fmt/format.h>

#include "kiv/base/invariant.hpp"

namespace kiv::quic {

std::string EndpointError::to_string() const {
  return kind == Kind::Bind ? fmt::format("endpoint bind failed: {}", text) : fmt::format("connect failed: {}", text);
}

TransportConfig transport_config() {
  TransportConfig t;
  // A quarter of the idle timeout, so a quiet connection gets several keep-alives in before it
  // would expire, and losing one does not end it.
  t.keep_alive = std::chrono::milliseconds(15000);
  t.idle_timeout = std::chrono::milliseconds(60000);
  if (t.idle_timeout.count() <= 0) broken_invariant("60s is a valid QUIC idle timeout");
  return t;
}

Task<std::expected<Endpoint, EndpointError>> bind_endpoint(runtime::Executor ex, BindOptions options) {
  auto ep = co_await Endpoint::bind(ex, std::move(options), transport_config());
  if (!ep) co_return std::unexpected(EndpointError{EndpointError::Kind::Bind, ep.error().message});
  co_return *ep;
}

// The arguments are taken by value so that they live in the coroutine's frame across the
// suspension, whatever the caller does with its own.
Task<std::expected<Connection, EndpointError>> connect_endpoint(Endpoint ep, EndpointAddr addr, std::string alpn) {
  auto c = co_await ep.connect(std::move(addr), std::move(alpn));
  if (!c) co_return std::unexpected(EndpointError{EndpointError::Kind::Connect, c.error().message});
  co_return *c;
}

Task<std::optional<Incoming>> accept_incoming(Endpoint ep) { co_return co_await ep.accept(); }
Task<std::vector<Incoming>> accept_incoming_all(Endpoint ep) { co_return co_await ep.accept_all(); }

proto::NodeIdentity endpoint_identity(const EndpointId& id) {
  auto node = proto::NodeIdentity::from_bytes(id.bytes);
  // There is no error to return here, so ids from outside must have been validated as keys before
  // they reach this call.
  if (!node) broken_invariant("endpoint id is a valid ed25519 public key");
  return *node;
}

std::string endpoint_id_hex(const Endpoint& ep) { return endpoint_identity(ep.id()).to_hex(); }

EndpointAddr endpoint_addr(const Endpoint& ep) { return ep.addr(); }

EndpointAddr remote_endpoint_addr(const Connection& conn) { return {conn.remote_id(), {conn.remote_address()}}; }

}  // namespace kiv::quic
