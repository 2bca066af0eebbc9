// Node traffic's ALPN label, which every node connection carries and the host's endpoint accepts beside the
// pairing label, and the dial that uses it. May be awaited from any task of the runtime.
#pragma once

#include <expected>
#include <string_view>

#include "kiv/quic/node_endpoint.hpp"
#include "kiv/runtime/runtime.hpp"

namespace kiv::net {

inline constexpr std::string_view kNetAlpn = "kiv-core/net/0";

// connect_endpoint with the node-traffic label.
runtime::Task<std::expected<quic::Connection, quic::EndpointError>> connect_net(quic::Endpoint ep,
                                                                                quic::EndpointAddr addr);

}  // namespace kiv::net
