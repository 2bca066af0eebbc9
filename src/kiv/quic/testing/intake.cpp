#include "kiv/quic/testing/intake.hpp"

#include "kiv/quic/conn_impl.hpp"
#include "kiv/quic/endpoint_impl.hpp"

namespace kiv::quic::detail {

struct TestAccess {
  static void intake(EndpointImpl& ep, const SocketAddr& from, const std::vector<testing::Datagram>& datagrams) {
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

namespace kiv::quic::testing {

Task<void> feed_datagrams(Endpoint ep, SocketAddr from, std::vector<Datagram> datagrams) {
  auto* impl = ep.impl_for_testing();
  co_await runtime::run_on(impl->strand, [](detail::EndpointImpl* impl, SocketAddr from,
                                            std::vector<Datagram> datagrams) -> Task<void> {
    detail::TestAccess::intake(*impl, from, datagrams);
    co_return;
  }(impl, from, std::move(datagrams)));
}

}  // namespace kiv::quic::testing
