/*
 * Runs an endpoint's intake on its own strand.
 */
#include "kiv/quic/testing/intake.hpp"

#include "kiv/quic/testing/access.hpp"

namespace kiv::quic::testing {

Task<void> feed_datagrams(Endpoint ep, SocketAddr from, std::vector<Datagram> datagrams) {
  auto* impl = detail::TestAccess::impl(ep);
  // Passed as parameters, not captures: the coroutine frame keeps them once the lambda itself is
  // gone.
  co_await runtime::run_on(impl->strand, [](detail::EndpointImpl* impl, SocketAddr from,
                                            std::vector<Datagram> datagrams) -> Task<void> {
    detail::TestAccess::intake(*impl, from, datagrams);
    co_return;
  }(impl, from, std::move(datagrams)));
}

}  // namespace kiv::quic::testing
