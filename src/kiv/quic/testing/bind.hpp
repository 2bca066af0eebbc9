// Endpoints bound with what only tests give a bind: a path of the test's for the outgoing datagrams (e.g. an
// Impairer, impair.hpp), or one IPv4 loopback address alone (127.0.0.x standing for a source of its own).
#pragma once

#include <utility>

#include "kiv/quic/bind_seams.hpp"
#include "kiv/quic/quic.hpp"

namespace kiv::quic::testing {

using detail::BindSeams;

inline Task<Result<Endpoint>> bind_with_seams(runtime::Executor ex, BindOptions options, TransportConfig transport,
                                              BindSeams seams) {
  return detail::bind(std::move(ex), std::move(options), std::move(transport), std::move(seams));
}

}  // namespace kiv::quic::testing
