// A bound loopback UDP socket that never answers: a dial towards it stays pending until its caller gives up.
#pragma once

#include <cstdint>

#include "support/loopback_udp.hpp"

namespace kiv::testing_support {

class SilentUdpPort {
 public:
  // 0 when the socket could not be bound.
  uint16_t port() const { return socket_.port(); }

 private:
  LoopbackUdpSocket socket_;
};

}  // namespace kiv::testing_support
