// The one way a network host starts, with its endpoint bound by `bind`: NetHost::start gives the QUIC layer's
// own (quic::bind_endpoint), the testing library (kiv/net/testing) one whose datagrams take a path of the
// test's. Internal: net_host.cpp and the testing library include it, nothing else.
#pragma once

#include <expected>
#include <functional>
#include <memory>

#include "kiv/net/net_host.hpp"
#include "kiv/quic/node_endpoint.hpp"

namespace kiv::net::detail {

using BindEndpoint = std::function<runtime::Task<std::expected<quic::Endpoint, quic::EndpointError>>(
    runtime::Executor, quic::BindOptions)>;

struct HostStart {
  static IoResult<std::shared_ptr<NetHost>> start(NetHostConfig config, const BindEndpoint& bind);
};

}  // namespace kiv::net::detail
