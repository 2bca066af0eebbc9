// A network host whose endpoint sends its datagrams through `sender` in place of the socket's own send (e.g.
// quic::testing::Impairer, an impaired path).
#pragma once

#include <expected>
#include <memory>
#include <utility>

#include "kiv/net/host_start.hpp"
#include "kiv/net/net_host.hpp"
#include "kiv/quic/datagram_sender.hpp"
#include "kiv/quic/node_endpoint.hpp"
#include "kiv/quic/testing/bind.hpp"

namespace kiv::net::testing {

// quic::bind_endpoint with the endpoint's datagrams going to `sender`.
inline runtime::Task<std::expected<quic::Endpoint, quic::EndpointError>> bind_endpoint_sending(
    runtime::Executor ex, quic::BindOptions options, std::shared_ptr<quic::DatagramSender> sender) {
  // Bound outside the co_await: GCC 12 mishandles an argument's temporaries that live across the suspension.
  auto bind = quic::testing::bind_with_seams(std::move(ex), std::move(options), quic::transport_config(),
                                             {.sender = std::move(sender)});
  auto ep = co_await std::move(bind);
  if (!ep) co_return std::unexpected(quic::EndpointError{quic::EndpointError::Kind::Bind, ep.error().message});
  co_return *ep;
}

inline IoResult<NetHostPtr> start_net_host_sending(NetHostConfig config, std::shared_ptr<quic::DatagramSender> sender) {
  return detail::HostStart::start(std::move(config), [sender](runtime::Executor ex, quic::BindOptions options) {
    return bind_endpoint_sending(std::move(ex), std::move(options), sender);
  });
}

}  // namespace kiv::net::testing
