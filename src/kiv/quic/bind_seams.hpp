// The one bind path, with what only the testing library hands a bind (kiv/quic/testing/bind.hpp):
// Endpoint::bind is this with none. Internal: the module and its testing library include it, nothing else.
#pragma once

#include <memory>
#include <string>

#include "kiv/quic/datagram_sender.hpp"
#include "kiv/quic/quic.hpp"

namespace kiv::quic::detail {

struct BindSeams {
  // Where outgoing datagrams go in place of the socket's own send (null: the socket's).
  std::shared_ptr<DatagramSender> sender;
  // Loopback binds only: this IPv4 loopback address alone, where 127.0.0.x stands for a distinct source (empty:
  // both loopback addresses).
  std::string loopback_v4;
};

Task<Result<Endpoint>> bind(runtime::Executor ex, BindOptions options, TransportConfig transport, BindSeams seams);

}  // namespace kiv::quic::detail
