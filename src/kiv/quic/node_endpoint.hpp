// The node's endpoint operations: binding with the node key and ALPN labels, dialing with a label, taking
// incoming attempts, and converting ids and addresses into node identities and JSON. Every operation may be
// awaited from any task of the runtime.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "kiv/proto/identity.hpp"
#include "kiv/quic/quic.hpp"

namespace kiv::quic {

struct EndpointError {
  enum class Kind { Bind, Connect };
  Kind kind = Kind::Connect;
  std::string text;  // the QUIC layer's own text
  // "endpoint bind failed: {}" / "connect failed: {}"
  std::string to_string() const;
};

// Keep-alive 15 s, idle timeout 60 s.
TransportConfig transport_config();

Task<std::expected<Endpoint, EndpointError>> bind_endpoint(runtime::Executor ex, BindOptions options);
Task<std::expected<Connection, EndpointError>> connect_endpoint(Endpoint ep, EndpointAddr addr, std::string alpn);
// nullopt once the endpoint is closed.
Task<std::optional<Incoming>> accept_incoming(Endpoint ep);
// Every incoming connection waiting, once there is one; empty once the endpoint is closed.
Task<std::vector<Incoming>> accept_incoming_all(Endpoint ep);

// An endpoint id as a node identity; an id that is not a valid key is a broken invariant.
proto::NodeIdentity endpoint_identity(const EndpointId& id);
std::string endpoint_id_hex(const Endpoint& ep);
EndpointAddr endpoint_addr(const Endpoint& ep);
// The remote id and the address of the connection's path.
EndpointAddr remote_endpoint_addr(const Connection& conn);

}  // namespace kiv::quic
