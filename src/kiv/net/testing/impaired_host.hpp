// A network host whose endpoint sends its datagrams through `sender` in place of the socket's plain send (e.g.
// quic::testing::Impairer, an impaired path).
#pragma once

#include <memory>

#include "kiv/net/net_host.hpp"

namespace kiv::net::testing {

inline IoResult<NetHostPtr> start_net_host_sending(NetHostConfig config, std::shared_ptr<quic::DatagramSender> sender) {
  return detail::start_host(std::move(config), std::move(sender));
}

}  // namespace kiv::net::testing
