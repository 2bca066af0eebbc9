// Datagrams handed straight to an endpoint's intake, as if its socket had read them from `from`: what the
// endpoint answers goes out of its socket to `from`.
#pragma once

#include <vector>

#include "kiv/quic/quic.hpp"
#include "kiv/quic/testing/hello_forger.hpp"

namespace kiv::quic::testing {

Task<void> feed_datagrams(Endpoint ep, SocketAddr from, std::vector<Datagram> datagrams);

}  // namespace kiv::quic::testing
