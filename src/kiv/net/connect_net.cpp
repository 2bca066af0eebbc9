/*
 * Dials a peer for node traffic by returning connect_endpoint's own task, with no coroutine frame
 * added here.
 */
#include "kiv/net/connect_net.hpp"

#include <string>
#include <utility>

namespace kiv::net {

runtime::Task<std::expected<quic::Connection, quic::EndpointError>> connect_net(quic::Endpoint ep,
                                                                                quic::EndpointAddr addr) {
  return quic::connect_endpoint(std::move(ep), std::move(addr), std::string(kNetAlpn));
}

}  // namespace kiv::net
