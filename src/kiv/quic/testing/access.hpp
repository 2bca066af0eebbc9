// How the testing library reaches inside an endpoint: through the module's own way to the state behind a
// handle (handles.hpp).
#pragma once

#include <vector>

#include "kiv/quic/conn_impl.hpp"
#include "kiv/quic/endpoint_impl.hpp"
#include "kiv/quic/handles.hpp"
#include "kiv/quic/quic.hpp"

namespace kiv::quic::detail {

struct TestAccess {
  static EndpointImpl* impl(const Endpoint& ep) { return EndpointAccess::impl(ep); }

  // Datagrams through the endpoint's intake as if its socket had read them from `from`.
  static void intake(EndpointImpl& ep, const SocketAddr& from, const std::vector<std::vector<uint8_t>>& datagrams) {
    Socket* s = ep.socket_for(from);
    if (!s) return;
    std::vector<ConnImpl*> touched;
    const ngtcp2_tstamp ts = now_ts();
    for (const auto& d : datagrams) {
      if (d.empty()) continue;
      ep.on_datagram(*s, reinterpret_cast<const sockaddr*>(from.data()), static_cast<socklen_t>(from.size()),
                     d.data(), d.size(), ts, touched);
    }
    ep.write_touched(touched);
  }
};

}  // namespace kiv::quic::detail
